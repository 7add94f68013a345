// Env-file lines: reading any line or whole file never crashes, and every
// value written by quote reads back exactly, whatever its bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/envfile/line.hpp"

using bramblekey::envfile::parse_line;
using bramblekey::envfile::quote;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

// A key that `NAME=value` lines written by the program can carry.
bool plain_name(std::string_view k) {
  if (k.empty()) return false;
  for (char c : k)
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_'))
      return false;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);

  // The input as a value: written and read back unchanged.
  std::string line = "KEY=";
  line += quote(input).view();
  auto back = parse_line(line);
  check(back.has_value());
  check(back->key == "KEY");
  check(back->value.view() == input);

  // The input as a line: whatever it yields survives a rewrite.
  if (auto e = parse_line(input); e && plain_name(e->key)) {
    std::string again = e->key + "=";
    again += quote(e->value.view()).view();
    auto re = parse_line(again);
    check(re.has_value());
    check(re->key == e->key);
    check(re->value.view() == e->value.view());
  }

  // The input as a whole file: every line is read once, as a variable or as
  // part of at most one spanning value.
  bramblekey::envfile::Content content = bramblekey::envfile::parse_content(input);
  size_t bytes = 0;
  for (const bramblekey::Secret& v : content.spanning)
    bytes += v.size();
  check(bytes <= input.size());
  return 0;
}
