/*
 * Feeds literal request heads, form bodies and paths to the inbox's HTTP helpers and compares what
 * comes back. Most heads are put together by head_of; where only acceptance or refusal matters,
 * status_of folds the parser's two-way result into one number for a table to check. The test of
 * kept names and values takes the parsed Head itself, and the form and path helpers are called
 * without a head. The tests share no state, so their order does not matter.
 */
#include "cli/cmd/inbox/http_head.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace bramblekey::cli::cmd::inbox {
namespace {

// Puts CRLF before each header line and nothing after the last one, so "GET / HTTP/1.1" with
// {"Host: a"} becomes "GET / HTTP/1.1\r\nHost: a". The parser is thus handed a head without the
// blank line that ends it on the wire.
std::string head_of(std::string_view request_line, const std::vector<std::string>& lines = {}) {
  std::string h(request_line);
  for (const auto& l : lines)
    h += "\r\n" + l;
  return h;
}

// A refusal comes back from parse_head as a bare 16-bit status, and whatever else the variant
// holds counts as accepted and gives 0.
int status_of(const std::string& head) {
  auto r = parse_head(head);
  if (auto* s = std::get_if<std::uint16_t>(&r)) return *s;
  return 0;
}

TEST(HeadParser, RefusesMalformedRequestLinesAndHeaders) {
  struct Case {
    const char* what;
    std::string head;
    int status;  // 0: accepted
  };
  std::string many(1, 'x');
  // Headers are judged in the order they were sent and the first fault decides: a bad length
  // before Transfer-Encoding gives 400, the same two lines swapped give 411. Repeated lengths are
  // compared as numbers, so 7 and 007 agree while 3 and 4 do not. The largest length taken is
  // 2^64-1; one more overflows 64 bits and is refused.
  std::vector<Case> cases = {
      {"plain GET", head_of("GET / HTTP/1.1", {"Host: a"}), 0},
      {"lowercase method, HTTP/1.0", head_of("get /x?y=1 HTTP/1.0"), 0},
      {"request line only", "GET / HTTP/1.1", 0},
      {"doubled space", head_of("GET  / HTTP/1.1"), 400},
      {"trailing space", head_of("GET / HTTP/1.1 "), 400},
      {"lowercase version", head_of("GET / http/1.1"), 400},
      {"HTTP/2", head_of("GET / HTTP/2"), 400},
      {"two parts", head_of("GET /"), 400},
      {"target with two slashes", head_of("GET //evil HTTP/1.1"), 400},
      {"target with backslash", head_of("GET /a\\b HTTP/1.1"), 400},
      {"asterisk target", head_of("OPTIONS * HTTP/1.1"), 400},
      {"absolute target", head_of("GET http://x/ HTTP/1.1"), 400},
      {"method with hyphen", head_of("M-SEARCH / HTTP/1.1"), 400},
      {"empty method", head_of(" / HTTP/1.1"), 400},
      {"control byte in request line", head_of("GET /\x01 HTTP/1.1"), 400},
      {"DEL in request line", head_of("GET /\x7f HTTP/1.1"), 400},
      {"bare LF in request line", "GET / HTTP/1.1\nHost: a", 400},
      {"invalid UTF-8", head_of("GET /\xff HTTP/1.1"), 400},
      {"header starting with space", head_of("GET / HTTP/1.1", {"Host: a", " folded"}), 400},
      {"header starting with tab", head_of("GET / HTTP/1.1", {"\tX: a"}), 400},
      {"header without colon", head_of("GET / HTTP/1.1", {"NoColon"}), 400},
      {"header starting with colon", head_of("GET / HTTP/1.1", {": v"}), 400},
      {"space before colon", head_of("GET / HTTP/1.1", {"X : v"}), 400},
      {"non-ASCII name", head_of("GET / HTTP/1.1", {"X\xc3\xa9: v"}), 400},
      {"control byte in value", head_of("GET / HTTP/1.1", {"X: a\x01"}), 400},
      {"DEL in value", head_of("GET / HTTP/1.1", {"X: a\x7f"}), 400},
      {"tab inside value", head_of("GET / HTTP/1.1", {"X: a\tb"}), 0},
      {"two Host headers", head_of("GET / HTTP/1.1", {"Host: a", "HOST: a"}), 400},
      {"two Expect headers",
       head_of("GET / HTTP/1.1", {"Expect: 100-continue", "expect: 100-continue"}), 400},
      {"equal Content-Lengths",
       head_of("POST / HTTP/1.1", {"Content-Length: 3", "content-length: 3"}), 0},
      {"equal numbers, different text",
       head_of("POST / HTTP/1.1", {"Content-Length: 7", "Content-Length: 007"}), 0},
      {"different Content-Lengths",
       head_of("POST / HTTP/1.1", {"Content-Length: 3", "Content-Length: 4"}), 400},
      {"Content-Length with plus", head_of("POST / HTTP/1.1", {"Content-Length: +3"}), 400},
      {"empty Content-Length", head_of("POST / HTTP/1.1", {"Content-Length:"}), 400},
      {"Content-Length 2^64-1",
       head_of("POST / HTTP/1.1", {"Content-Length: 18446744073709551615"}), 0},
      {"Content-Length 2^64", head_of("POST / HTTP/1.1", {"Content-Length: 18446744073709551616"}),
       400},
      {"Transfer-Encoding", head_of("POST / HTTP/1.1", {"Transfer-Encoding: identity"}), 411},
      {"Transfer-Encoding, any case, empty", head_of("POST / HTTP/1.1", {"TRANSFER-ENCODING:"}),
       411},
      {"bad length before Transfer-Encoding",
       head_of("POST / HTTP/1.1", {"Content-Length: x", "Transfer-Encoding: chunked"}), 400},
      {"Transfer-Encoding before bad length",
       head_of("POST / HTTP/1.1", {"Transfer-Encoding: chunked", "Content-Length: x"}), 411},
      {"Expect 100-continue, any case", head_of("POST / HTTP/1.1", {"Expect: 100-Continue"}), 0},
      {"Expect something else", head_of("POST / HTTP/1.1", {"Expect: 100-continue, x"}), 417},
      {"Expect empty", head_of("POST / HTTP/1.1", {"Expect:"}), 417},
  };
  for (const auto& c : cases)
    EXPECT_EQ(status_of(c.head), c.status) << c.what;
}

TEST(HeadParser, HundredHeadersAreTheLimitEvenWhenTheNextIsMalformed) {
  // Lines X-0 to X-99 make exactly one hundred headers, the largest count still accepted.
  std::vector<std::string> lines;
  for (int i = 0; i < 100; ++i)
    lines.push_back("X-" + std::to_string(i) + ": v");
  EXPECT_EQ(status_of(head_of("GET / HTTP/1.1", lines)), 0);
  auto more = lines;
  more.push_back("X-100: v");
  EXPECT_EQ(status_of(head_of("GET / HTTP/1.1", more)), 431);
  // The longer list above was a copy, so this malformed line is number 101 here. The expected 431
  // instead of 400 shows that the count is checked before the line's own syntax.
  lines.push_back(" malformed");
  EXPECT_EQ(status_of(head_of("GET / HTTP/1.1", lines)), 431);
}

TEST(HeadParser, KeepsNamesAsSentAndTrimsValues) {
  auto r =
      parse_head(head_of("PoSt /a?b HTTP/1.1", {"X-Mixed:   two  words \t", "content-LENGTH: 12",
                                                "Expect: 100-continue"}));
  ASSERT_TRUE(std::holds_alternative<Head>(r));
  const Head& h = std::get<Head>(r);
  EXPECT_EQ(h.method, "PoSt");
  EXPECT_EQ(h.target, "/a?b");
  ASSERT_EQ(h.headers.size(), 3u);
  EXPECT_EQ(h.headers[0].first, "X-Mixed");
  EXPECT_EQ(h.headers[0].second, "two  words");
  EXPECT_EQ(h.content_length, 12u);
  EXPECT_TRUE(h.expect);
  // Lookup by name ignores case although the stored name keeps its own, and a header that was not
  // sent gives an empty optional.
  EXPECT_EQ(header(h.headers, "x-mixed").value_or("none"), "two  words");
  EXPECT_FALSE(header(h.headers, "host").has_value());
}

TEST(Forms, DecodeParseEncode) {
  EXPECT_EQ(form_decode("a+b%20c"), "a b c");
  EXPECT_EQ(form_decode("%2b%2B"), "++");
  EXPECT_EQ(form_decode("100%"), "100%");
  // A percent sign without two hex digits after it stays as it is. Bytes that decode to invalid
  // UTF-8, as %FF does below, empty the whole result.
  EXPECT_EQ(form_decode("%zz%4"), "%zz%4");
  EXPECT_EQ(form_decode("%C3%A9"), "\xc3\xa9");
  EXPECT_EQ(form_decode("ok%FFno"), "");

  // Empty pieces and pieces without "=" are dropped, and a later value replaces an earlier one,
  // which leaves the keys a, b, the empty name and c. The size is checked first because operator[]
  // would add a missing key.
  auto f = parse_form("a=1&&b=x%3Dy&flag&a=2&=empty&c=");
  EXPECT_EQ(f.size(), 4u);
  EXPECT_EQ(f["a"], "2");
  EXPECT_EQ(f["b"], "x=y");
  EXPECT_EQ(f[""], "empty");
  EXPECT_EQ(f["c"], "");
  EXPECT_FALSE(f.count("flag"));

  // A path passes with one leading slash that is not followed by a slash or a backslash. Browsers
  // read a backslash there as a slash, so "/\evil.example" would lead to another host just as
  // "//evil.example" does.
  EXPECT_TRUE(same_origin_path("/"));
  EXPECT_TRUE(same_origin_path("/p/a?m=x"));
  EXPECT_FALSE(same_origin_path(""));
  EXPECT_FALSE(same_origin_path("//evil.example/"));
  EXPECT_FALSE(same_origin_path("/\\evil.example"));
  EXPECT_FALSE(same_origin_path("https://evil.example/"));
}

}  // namespace
}  // namespace bramblekey::cli::cmd::inbox
