// The one reader of JSON strings holding values (the plaintext stash, a
// bundle's payload): every escape decoded, every malformed string refused
// with a text that never quotes it, and what the writer writes read back.
#include "core/json_text.hpp"

#include <gtest/gtest.h>

#include <string>

namespace bramblekey::json_text {
namespace {

struct Read {
  std::string decoded;
  const char* fault = nullptr;
  size_t pos = 0;
};

Read read(std::string_view doc) {
  Read r;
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
  EXPECT_EQ(key->data(), doc.data() + 1);
  EXPECT_EQ(doc.substr(pos), R"( : "v")");
  for (std::string_view other : {R"("x\ny")", "\"never closed", "\"ctrl\x01\"", "\"\xff\""}) {
    pos = 0;
    EXPECT_FALSE(plain_string(other, pos)) << other;
    EXPECT_EQ(pos, 0u);
  }
}

TEST(JsonString, WhatTheWriterWritesReadsBackIntoAWipingHolder) {
  std::string every;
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

}  // namespace
}  // namespace bramblekey::json_text
