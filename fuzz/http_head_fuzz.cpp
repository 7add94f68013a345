// Inbox request heads: whatever bytes arrive, the parser either refuses them
// with one of its four statuses or gives a head that keeps every promise the
// routes rely on.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <variant>

#include "cli/cmd/inbox/http_head.hpp"
#include "core/text.hpp"

namespace inbox = bramblekey::cli::cmd::inbox;
namespace text = bramblekey::text;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

bool lower_eq(std::string_view name, std::string_view lower) {
  return text::to_lower_ascii(name) == lower;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);

  // What the reader would take as the head: up to the first CR LF CR LF,
  // found within the first 16,384 bytes.
  std::string_view window = input.substr(0, inbox::kMaxHead);
  size_t end = inbox::find_head_end(window);
  check(end == input.find("\r\n\r\n") || end == std::string_view::npos);
  std::string_view head = end == std::string_view::npos ? window : window.substr(0, end);

  auto parsed = inbox::parse_head(head);
  if (auto* status = std::get_if<std::uint16_t>(&parsed)) {
    check(*status == 400 || *status == 411 || *status == 417 || *status == 431);
    check(!inbox::reason_phrase(*status).empty());
    return 0;
  }
  const inbox::Head& h = std::get<inbox::Head>(parsed);
  check(text::valid_utf8(head));

  check(!h.method.empty());
  for (char c : h.method)
    check((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'));
  check(inbox::same_origin_path(h.target));
  check(h.target.find(' ') == std::string::npos);

  check(h.headers.size() <= inbox::kMaxHeaders);
  int hosts = 0, expects = 0, lengths = 0;
  for (const auto& [name, value] : h.headers) {
    check(!name.empty());
    for (unsigned char c : name)
      check(c >= 0x21 && c <= 0x7E && c != ':');
    for (unsigned char c : value)
      check(c == '\t' || (c >= 0x20 && c != 0x7F));
    check(text::trim(value).size() == value.size());
    check(!lower_eq(name, "transfer-encoding"));
    if (lower_eq(name, "host")) ++hosts;
    if (lower_eq(name, "expect")) {
      ++expects;
      check(lower_eq(value, "100-continue"));
    }
    if (lower_eq(name, "content-length")) {
      ++lengths;
      check(std::stoull(value) == h.content_length);
    }
  }
  check(hosts <= 1 && expects <= 1);
  check(h.expect == (expects == 1));
  if (lengths == 0) check(h.content_length == 0);
  return 0;
}
