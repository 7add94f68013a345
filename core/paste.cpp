#include "paste.hpp"

#include <fmt/core.h>

#include <vector>

#include "core/text.hpp"

namespace bramblekey::paste {
namespace {

struct Kind {
  std::string_view one, many;
  size_t count = 0;
};

}  // namespace

std::string describe_white_space(std::string_view run) {
  std::vector<Kind> seen;
  auto count = [&](std::string_view one, std::string_view many) {
    for (Kind& k : seen)
      if (k.one == one) {
        ++k.count;
        return;
      }
    seen.push_back({one, many, 1});
  };
  for (size_t i = 0; i < run.size();) {
    char32_t cp = 0;
    size_t len = text::decode_at(run, i, cp);
    if (len == 0) len = 1;
    if (cp == '\r' && i + 1 < run.size() && run[i + 1] == '\n') len = 2;
    if (cp == '\n' || cp == '\r' || cp == 0x2028 || cp == 0x2029 || cp == 0x85)
      count("line break", "line breaks");
    else if (cp == ' ')
      count("space", "spaces");
    else if (cp == '\t')
      count("tab", "tabs");
    else
      count("white-space character", "white-space characters");
    i += len;
  }
  std::string out;
  for (size_t i = 0; i < seen.size(); ++i) {
    if (i > 0) out += i + 1 == seen.size() ? " and " : ", ";
    const Kind& k = seen[i];
    out += k.count == 1 ? fmt::format("a {}", k.one) : fmt::format("{} {}", k.count, k.many);
  }
  return out;
}

namespace {

// Whether every run of carriage returns in `in` is of even length, and
// there is at least one. A terminal that sends each pasted "\n" as "\r"
// turns a CRLF text into "\r\r" at every line end; a terminal that sends
// each line break as one "\r" (an LF text, or a CRLF text it folded) gives
// single ones, with a pair only at a blank line. A text whose every line
// end is a pair is the first kind: the alternative is a text blank between
// every two lines.
bool breaks_come_in_pairs(std::string_view in) {
  bool any = false;
  for (size_t i = 0; i < in.size();) {
    if (in[i] != '\r') {
      ++i;
      continue;
    }
    size_t run = 0;
    for (; i < in.size() && in[i] == '\r'; ++i)
      ++run;
    if (run % 2 != 0) return false;
    any = true;
  }
  return any;
}

}  // namespace

Secret with_lf_breaks(Secret sent) {
  std::string_view in = sent.view();
  const bool paired = in.find('\n') == std::string_view::npos && breaks_come_in_pairs(in);
  Secret out;
  out.reserve(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i] != '\r') {
      out.push_back(in[i]);
    } else if (paired) {
      out.push_back('\n');
      ++i;
    } else if (i + 1 == in.size() || in[i + 1] != '\n') {
      out.push_back('\n');
    }
  }
  return out;
}

Trimmed trim(Secret raw) {
  std::string_view all = raw.view();
  std::string_view kept = text::trim(all);
  Trimmed out;
  out.value = Secret(kept);
  // Only white space: nothing is left to store, and no trim to speak of.
  if (kept.empty()) return out;
  size_t front = static_cast<size_t>(kept.data() - all.data());
  std::string_view before = all.substr(0, front);
  std::string_view after = all.substr(front + kept.size());
  if (!before.empty() && !after.empty())
    out.removed = fmt::format("trimmed {} from its start and {} from its end",
                              describe_white_space(before), describe_white_space(after));
  else if (!before.empty())
    out.removed = fmt::format("trimmed {} from its start", describe_white_space(before));
  else if (!after.empty())
    out.removed = fmt::format("trimmed {} from its end", describe_white_space(after));
  return out;
}

}  // namespace bramblekey::paste
