/*
 * Compiles an RE2 expression once in the constructor and then searches values for it; a failed
 * compile is kept as a state to ask about, which the one-shot `matches` turns into an exception.
 */
#include "pattern.hpp"

#include <re2/re2.h>

#include "core/error.hpp"

namespace bramblekey::pattern {
namespace {

RE2::Options options() {
  RE2::Options o;
  o.set_log_errors(false);
  o.set_encoding(RE2::Options::EncodingUTF8);
  return o;
}

}  // namespace

Compiled::Compiled(std::string_view pattern)
    : re_(std::make_unique<RE2>(re2::StringPiece(pattern.data(), pattern.size()), options())) {}
// Defined here, where RE2 is a complete type, because unique_ptr has to be able to delete it.
Compiled::Compiled(Compiled&&) noexcept = default;
Compiled& Compiled::operator=(Compiled&&) noexcept = default;
Compiled::~Compiled() = default;

bool Compiled::ok() const {
  return re_->ok();
}

const std::string& Compiled::error() const {
  return re_->error();
}

bool Compiled::found_in(std::string_view value) const {
  return re_->ok() && RE2::PartialMatch(re2::StringPiece(value.data(), value.size()), *re_);
}

bool matches(std::string_view pattern, std::string_view value) {
  Compiled re(pattern);
  if (!re.ok()) throw Error(re.error());
  return re.found_in(value);
}

}  // namespace bramblekey::pattern
