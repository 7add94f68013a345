// The one reader of JSON text holding values (the plaintext stash, a
// bundle's payload): every escape decoded, every malformed string and
// document refused with where and what, never quoting it, and what the
// writer writes read back.
#include "core/json_text.hpp"

#include <gtest/gtest.h>

#include <string>

#include "support/support.hpp"

namespace bramblekey::json_text {
namespace {

// The outcome of one read_string call. A null `fault` means success, with `pos` just past the
// closing quote; otherwise `pos` is the byte offset at which the fault was reported.
struct Read {
  std::string decoded;
  const char* fault = nullptr;
  size_t pos = 0;
};

Read read(std::string_view doc) {
  Read r;
  // The decoded text may arrive in several pieces, so the callback must append; assigning would
  // keep only the last one.
  r.fault = read_string(doc, r.pos, [&](std::string_view piece) { r.decoded.append(piece); });
  return r;
}

TEST(JsonString, EscapesDecodeToTheirBytes) {
  struct Case {
    std::string_view doc;
    std::string_view want;
  } cases[] = {
      {R"("")", ""},
      {R"("plain text, then more")", "plain text, then more"},
      {R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t"},
      {R"("\u0041\u00e9\u20AC")", "A\u00e9\u20ac"},
      {R"("\ud83d\ude00")", "\U0001F600"},
      {R"("\u0000")", std::string_view("\0", 1)},
      {"\"caf\xc3\xa9 \xf0\x9f\x94\x91\"", "caf\u00e9 \U0001F511"},
      {R"("a\nbcdefghijklmnopq\u0041rstuvwxyz")", "a\nbcdefghijklmnopqArstuvwxyz"},
  };
  for (const Case& c : cases) {
    Read r = read(c.doc);
    EXPECT_EQ(r.fault, nullptr) << c.doc << ": " << r.fault;
    EXPECT_EQ(r.decoded, c.want) << c.doc;
    EXPECT_EQ(r.pos, c.doc.size()) << c.doc;
  }
}

// Offsets count bytes from the opening quote. A raw bad byte is reported at itself: the newline in
// "a\nb" is at 2. A wrong escape letter is reported just past it, so \q gives 3, and a wrong hex
// digit at the digit. A surrogate fault comes after the escape that settles it: 7 when the first
// is not followed by another escape, 13 when the second turns out to be no low surrogate.
TEST(JsonString, AMalformedStringIsRefusedWhereItGoesWrong) {
  struct Case {
    std::string_view doc;
    std::string_view fault;
    size_t at;
  } cases[] = {
      {R"("never closed)", "unterminated string", 13},
      {R"("ends in a backslash\)", "unterminated string", 21},
      {R"("\u12)", "unterminated string", 3},
      {"\"a\nb\"", "control character in a string", 2},
      {"\"tab\there\"", "control character in a string", 4},
      {R"("\q")", "invalid escape in a string", 3},
      {R"("\x41")", "invalid escape in a string", 3},
      {R"("\u12g4")", R"(invalid \u escape in a string)", 5},
      {R"("\ud83d\uzzzz")", R"(invalid \u escape in a string)", 9},
      {R"("\ud800")", "unpaired surrogate in a string", 7},
      {R"("\ud800x")", "unpaired surrogate in a string", 7},
      {R"("\ud800\u0041")", "unpaired surrogate in a string", 13},
      {R"("\udc00\ud800")", "unpaired surrogate in a string", 7},
      {"\"ok \xff\"", "invalid UTF-8 in a string", 4},
      {"\"abcdefghij\xc3\"", "invalid UTF-8 in a string", 11},
      {"\"\xed\xa0\x80\"", "invalid UTF-8 in a string", 1},  // a surrogate written out
  };
  for (const Case& c : cases) {
    Read r = read(c.doc);
    // Must stop the test here, because the next line builds a string_view from this pointer and
    // that is undefined for null.
    ASSERT_NE(r.fault, nullptr) << c.doc;
    EXPECT_EQ(std::string_view(r.fault), c.fault) << c.doc;
    EXPECT_EQ(r.pos, c.at) << c.doc;
  }
}

TEST(JsonString, APlainStringIsAViewOfTheDocumentAndAnyOtherIsLeftToTheReader) {
  std::string doc = R"("K@default" : "v")";
  size_t pos = 0;
  std::optional<std::string_view> key = plain_string(doc, pos);
  ASSERT_TRUE(key);
  EXPECT_EQ(*key, "K@default");
  // The view points into the document, one byte past the opening quote. Nothing is copied, so the
  // key is valid only while `doc` lives unchanged.
  EXPECT_EQ(key->data(), doc.data() + 1);
  EXPECT_EQ(doc.substr(pos), R"( : "v")");
  for (std::string_view other : {R"("x\ny")", "\"never closed", "\"ctrl\x01\"", "\"\xff\""}) {
    // A refusal must leave the position where it was, so that the caller can read the same string
    // again with read_string.
    pos = 0;
    EXPECT_FALSE(plain_string(other, pos)) << other;
    EXPECT_EQ(pos, 0u);
  }
}

TEST(JsonString, WhatTheWriterWritesReadsBackIntoAWipingHolder) {
  std::string every;
  // Covers the control characters, the quote and the backslash; the line after the loop adds
  // characters of two, three and four UTF-8 bytes.
  for (int c = 0; c < 0x80; ++c)
    every.push_back(static_cast<char>(c));
  every += "\u00e9\u20ac\U0001F600";
  std::string doc;
  append_string(doc, every);
  EXPECT_EQ(doc.substr(0, 9), R"("\u0000\u)");
  Secret value;
  size_t pos = 0;
  EXPECT_EQ(read_string(doc, pos, [&](std::string_view piece) { value.append(piece); }), nullptr);
  EXPECT_EQ(value.view(), every);
  EXPECT_EQ(pos, doc.size());
}

// A document is refused where it goes wrong, by line and character column,
// with what is wrong and none of its text (any string in it may be a secret).
TEST(JsonDocument, AFaultSaysWhereAndWhatAndNeverQuotesTheDocument) {
  struct Case {
    std::string doc;
    std::string says;
  } cases[] = {
      {R"({"k":"s3cr3t" "j":1})", "expected `}` at line 1 column 15"},
      {R"({"k" "s3cr3t"})", "expected `:` at line 1 column 6"},
      {R"({"k":s3cr3t})", "expected a value at line 1 column 6"},
      {R"({"k":"s3cr3t",})", "expected a key in an object at line 1 column 15"},
      {"{\n \"\u00e9\": [\"s3cr3t\", -1.5e+3, tru]}", "expected a value at line 2 column 27"},
      {R"(["s3cr3t")", "expected `]`, found the end at line 1 column 10"},
      {R"(["s3cr3t"] "s3cr3t")", "trailing characters after the document at line 1 column 12"},
      {R"([01])", "expected `]` at line 1 column 3"},
      {R"([1.])", "invalid number at line 1 column 4"},
      {"[\"s3cr3t\xff\"]", "invalid UTF-8 in a string at line 1 column 9"},
      {R"(["s3cr3t\ud800"])", "unpaired surrogate in a string at line 1 column 15"},
      {std::string(200, '[') + std::string(200, ']'), "nested too deeply at line 1 column 130"},
      {"", "expected a value, found the end at line 1 column 1"},
  };
  for (const Case& c : cases) {
    std::string err = test::error_of([&] {
      Reader r(c.doc);
      // skip() passes over one complete value and end() then insists that nothing follows it. Text
      // after a well-formed value is caught only by the second call.
      r.skip();
      r.end("the document");
    });
    EXPECT_EQ(err, c.says) << c.doc;
    EXPECT_EQ(err.find("s3cr3t"), std::string::npos) << err;
  }
}

// A reader that must still open what an older writer copied through
// unchecked passes over a string whose bytes are not UTF-8, and keeps it as
// written; every other fault stays a fault.
TEST(JsonDocument, ALiteralTellsWhetherItsBytesAreTextAndKeepsThemAsWritten) {
  const std::string doc = "{\"a\":\"x\\u0041\xff\\n\",\"b\":\"plain\"}";
  std::vector<std::pair<std::string, Reader::Literal>> got;
  Reader r(doc);
  // The callback runs with the reader standing at the key's value and has to consume it, which
  // literal() does here.
  r.object([&](std::string_view key) { got.emplace_back(std::string(key), r.literal()); });
  r.end("the document");
  ASSERT_EQ(got.size(), 2u);
  EXPECT_FALSE(got[0].second.utf8);
  // A Literal does not hold the text itself, so raw() and decode() must be given the same document
  // it was read from. raw() leaves the escapes undecoded.
  EXPECT_EQ(got[0].second.raw(doc), "x\\u0041\xff\\n");
  Secret decoded;
  Reader::decode(doc, got[0].second, decoded);
  EXPECT_EQ(decoded.view(), "xA\xff\n");
  EXPECT_TRUE(got[1].second.utf8);
  EXPECT_EQ(got[1].second.raw(doc), "plain");

  // Only bad encoding is let through. A control character, an unknown escape, a lone surrogate and
  // a missing closing quote must still throw; error_of gives "(no error)" when nothing was thrown.
  for (std::string bad : {"\"a\x01\"", "\"\\q\"", "\"\\ud800\"", "\"open"}) {
    Reader again(bad);
    EXPECT_NE(test::error_of([&] { again.literal(); }), "(no error)") << bad;
  }
}

}  // namespace
}  // namespace bramblekey::json_text
