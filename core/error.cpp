#include "error.hpp"

#include <cstring>

namespace bramblekey {

Error& Error::context(std::string message) {
  full_.insert(0, ": ");
  full_.insert(0, message);
  chain_.insert(chain_.begin(), std::move(message));
  return *this;
}

void Error::join() {
  full_.clear();
  for (size_t i = 0; i < chain_.size(); ++i) {
    if (i) full_ += ": ";
    full_ += chain_[i];
  }
}

Error sys_error(int err) {
  char buf[256];
  // GNU strerror_r returns the text, which may or may not live in buf.
  const char* text = strerror_r(err, buf, sizeof buf);
  return Error(fmt::format("{} (os error {})", text, err));
}

Error sys_error(int err, std::string context) {
  Error e = sys_error(err);
  e.context(std::move(context));
  return e;
}

}  // namespace bramblekey
