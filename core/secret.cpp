/*
 * Keeps secret bytes in a heap buffer that is zeroed over its full capacity before it is freed.
 * Growth goes through append() to reserve(), and a move hands over the buffer and leaves the
 * source empty, so one object owns it at a time.
 */
#include "secret.hpp"

#include <sodium.h>

#include <cstring>
#include <new>
#include <utility>

namespace bramblekey {

Secret::Secret(std::string_view value) {
  append(value);
}

Secret Secret::adopt(std::string&& value) {
  Secret s(value);
  wipe(value);
  return s;
}

Secret::Secret(Secret&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      cap_(std::exchange(other.cap_, 0)) {}

Secret& Secret::operator=(Secret&& other) noexcept {
  if (this != &other) {
    clear();
    delete[] data_;
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    cap_ = std::exchange(other.cap_, 0);
  }
  return *this;
}

Secret::~Secret() {
  if (data_) {
    sodium_memzero(data_, cap_);
    delete[] data_;
  }
}

void Secret::reserve(size_t n) {
  if (n <= cap_) return;
  size_t cap = cap_ ? cap_ : 32;
  while (cap < n)
    cap *= 2;
  // The new buffer is filled before the old one is wiped and freed; a realloc could release the
  // old bytes unwiped. With 30 bytes held in 32, appending 10 asks for 40 and gets 64.
  char* fresh = new char[cap];
  if (size_) std::memcpy(fresh, data_, size_);
  if (data_) {
    sodium_memzero(data_, cap_);
    delete[] data_;
  }
  data_ = fresh;
  cap_ = cap;
}

void Secret::append(std::string_view bytes) {
  if (bytes.empty()) return;
  reserve(size_ + bytes.size());
  std::memcpy(data_ + size_, bytes.data(), bytes.size());
  size_ += bytes.size();
}

void Secret::pop_back() {
  if (size_ == 0) return;
  --size_;
  data_[size_] = 0;
}

void Secret::clear() {
  if (data_) sodium_memzero(data_, cap_);
  size_ = 0;
}

bool Secret::equals(std::string_view other) const {
  if (other.size() != size_) return false;
  // An empty Secret may have a null data_, so this case is settled before the compare.
  if (size_ == 0) return true;
  return sodium_memcmp(data_, other.data(), size_) == 0;
}

void wipe(char* data, size_t size) {
  if (size) sodium_memzero(data, size);
}

void wipe(std::string& s) {
  // Wipe the whole buffer, including any spare capacity the value once used.
  s.resize(s.capacity());
  // Resizing to the capacity does not reallocate, so this zeroes the very buffer that held the
  // value.
  if (!s.empty()) sodium_memzero(s.data(), s.size());
  s.clear();
}

}  // namespace bramblekey
