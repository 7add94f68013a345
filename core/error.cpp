#include "error.hpp"

#include <cstring>

namespace bramblekey {

const std::string& Error::full() const {
  if (full_.empty()) {
    for (size_t i = 0; i < chain_.size(); ++i) {
      if (i) full_ += ": ";
      full_ += chain_[i];
    }
  }
  return full_;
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
