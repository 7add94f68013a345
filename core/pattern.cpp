#include "pattern.hpp"

#include "core/error.hpp"

namespace bramblekey::pattern {

RE2::Options options() {
  RE2::Options o;
  o.set_log_errors(false);
  o.set_encoding(RE2::Options::EncodingUTF8);
  return o;
}

bool matches(std::string_view pattern, std::string_view value) {
  RE2 re(re2::StringPiece(pattern.data(), pattern.size()), options());
  if (!re.ok()) throw Error(re.error());
  return RE2::PartialMatch(re2::StringPiece(value.data(), value.size()), re);
}

}  // namespace bramblekey::pattern
