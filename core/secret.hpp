// The holder of every secret value in memory: stash reads, env-file reads,
// pasted and generated values. Its bytes are wiped when it is released or
// replaced. It has no stream operator and no conversion to std::string, so a
// value cannot reach a log line or an error text by accident; `view()` is the
// one, explicit, way to read it.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

namespace bramblekey {

class Secret {
 public:
  Secret() = default;
  explicit Secret(std::string_view value);
  // Takes the bytes of `value` and wipes the source string.
  static Secret adopt(std::string&& value);

  Secret(const Secret&) = delete;
  Secret& operator=(const Secret&) = delete;
  Secret(Secret&& other) noexcept;
  Secret& operator=(Secret&& other) noexcept;
  ~Secret();

  // An explicit copy; copies are rare and should be visible.
  Secret clone() const { return Secret(view()); }

  std::string_view view() const { return {data_, size_}; }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

  void append(std::string_view bytes);
  void push_back(char c) { append(std::string_view(&c, 1)); }
  // Removes the last byte (a terminal's backspace); no-op when empty.
  void pop_back();
  void clear();
  // Room for `n` bytes, so appending up to that many never moves (and
  // wipes) the bytes already held.
  void reserve(size_t n);

  // Constant-time for equal lengths.
  bool equals(std::string_view other) const;
  bool operator==(const Secret& other) const { return equals(other.view()); }

 private:
  char* data_ = nullptr;
  size_t size_ = 0;
  size_t cap_ = 0;
};

// Wipes a plain string that briefly held a secret (a buffer from a library).
void wipe(std::string& s);
// Wipes `size` bytes at `data` (a scratch array), in a way the compiler
// cannot drop as a dead store.
void wipe(char* data, size_t size);

namespace detail {
template <typename T>
struct is_optional : std::false_type {};
template <typename T>
struct is_optional<std::optional<T>> : std::true_type {};
}  // namespace detail

// Wipes plain strings (one, or every one held in a container, an optional or
// a map's values: its keys are names, never secrets) or a scratch array.
template <typename T>
void wipe_all(T& held) {
  if constexpr (std::is_same_v<T, std::string>) {
    wipe(held);
  } else if constexpr (std::is_array_v<T> && std::is_trivially_copyable_v<T>) {
    wipe(reinterpret_cast<char*>(&held), sizeof held);
  } else if constexpr (detail::is_optional<T>::value) {
    if (held) wipe_all(*held);
  } else {
    for (auto& e : held) {
      if constexpr (requires { e.second; })
        wipe_all(e.second);
      else
        wipe_all(e);
    }
  }
}

// Wipes, on every way out of its scope, what briefly holds a secret where a
// Secret cannot (a buffer a library fills, a parsed form, a child's
// environment, a read buffer): whatever wipe_all takes.
template <typename T>
class WipeOnExit {
 public:
  explicit WipeOnExit(T& held) : held_(held) {}
  WipeOnExit(const WipeOnExit&) = delete;
  WipeOnExit& operator=(const WipeOnExit&) = delete;
  ~WipeOnExit() { wipe_all(held_); }

 private:
  T& held_;
};

}  // namespace bramblekey
