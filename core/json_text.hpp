// JSON text where values live: strings written straight into the caller's
// buffer and read straight out of the document into the caller's holder, so
// that a value on its way into or out of a file never passes through a copy
// the caller cannot wipe; and the one reader of the documents around them
// (the plaintext stash, a bundle's payload), whose faults tell where and
// what, never quoting the document.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "core/secret.hpp"
#include "core/text.hpp"

namespace bramblekey::json_text {

// Appends `s` as a quoted JSON string to `out` (anything with push_back(char)
// and append(std::string_view)): the two-character escapes where JSON has
// them, \u00XX for the other control characters, every other byte as it is.
template <typename Sink>
void append_string(Sink& out, std::string_view s) {
  out.push_back('"');
  size_t run = 0;  // start of the bytes not yet copied
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(s.substr(run, i - run));
    run = i + 1;
    switch (c) {
      case '"':
        out.append("\\\"");
        break;
      case '\\':
        out.append("\\\\");
        break;
      case '\n':
        out.append("\\n");
        break;
      case '\r':
        out.append("\\r");
        break;
      case '\t':
        out.append("\\t");
        break;
      case '\b':
        out.append("\\b");
        break;
      case '\f':
        out.append("\\f");
        break;
      default: {
        const char esc[6] = {'\\', 'u', '0', '0', text::kLowerHex[c >> 4], text::kLowerHex[c & 15]};
        out.append(std::string_view(esc, 6));
      }
    }
  }
  out.append(s.substr(run));
  out.push_back('"');
}

// The first quote, backslash or control character in `s` at or after `from`
// (s.size() when there is none): where a string's bytes stop standing for
// themselves.
size_t plain_end(std::string_view s, size_t from);

// The string whose opening quote is at s[pos] when it holds no escape: its
// bytes as written, a view into `s`, with `pos` moved past its closing quote.
// None, `pos` unchanged, for any other string; read_string reads it, or says
// what is wrong with it.
std::optional<std::string_view> plain_string(std::string_view s, size_t& pos);

// The \uXXXX escape whose "u" is at s[pos - 1], with the low half that must
// follow a high surrogate: its code point, `pos` moved past it. On a fault,
// its text, `pos` where it was found.
const char* unicode_escape(std::string_view s, size_t& pos, char32_t& cp);

// Reads the string whose opening quote is at s[pos], handing its decoded
// bytes to `sink(std::string_view)` piece by piece, and moves `pos` past its
// closing quote. Returns nullptr, or on a fault its text ("unterminated
// string", "control character in a string", "invalid escape in a string",
// "invalid \u escape in a string", "unpaired surrogate in a string",
// "invalid UTF-8 in a string"), with `pos` where it was found; a fault never
// quotes the document, which may hold a secret. Given `utf8`, bytes that are
// not UTF-8 are no fault: they go to the sink as they are, and *utf8 becomes
// false.
template <typename Sink>
const char* read_string(std::string_view s, size_t& pos, Sink&& sink, bool* utf8 = nullptr) {
  ++pos;
  for (;;) {
    size_t run = pos;
    pos = plain_end(s, pos);
    if (pos > run) {
      std::string_view piece = s.substr(run, pos - run);
      if (!text::valid_utf8(piece)) {
        if (utf8) {
          *utf8 = false;
        } else {
          char32_t cp = 0;
          for (pos = run; size_t n = text::decode_at(s, pos, cp);)
            pos += n;
          return "invalid UTF-8 in a string";
        }
      }
      sink(piece);
    }
    if (pos >= s.size()) return "unterminated string";
    if (s[pos] == '"') {
      ++pos;
      return nullptr;
    }
    if (s[pos] != '\\') return "control character in a string";
    if (++pos >= s.size()) return "unterminated string";
    char e = s[pos++];
    switch (e) {
      case '"':
        sink("\"");
        break;
      case '\\':
        sink("\\");
        break;
      case '/':
        sink("/");
        break;
      case 'b':
        sink("\b");
        break;
      case 'f':
        sink("\f");
        break;
      case 'n':
        sink("\n");
        break;
      case 'r':
        sink("\r");
        break;
      case 't':
        sink("\t");
        break;
      case 'u': {
        char32_t cp = 0;
        if (const char* fault = unicode_escape(s, pos, cp)) return fault;
        char buf[4];
        size_t n = text::encode_utf8(cp, buf);
        sink(std::string_view(buf, n));
        // The escape's decoded bytes may be part of a secret.
        wipe(buf, sizeof buf);
        break;
      }
      default:
        return "invalid escape in a string";
    }
  }
}

// A cursor over one JSON document, for readers that know the shape they
// expect and build their records as they go. White space is skipped before
// every token. Faults end the reading with "{what} at line {} column {}"
// (columns count characters); no fault quotes the document.
class Reader {
 public:
  // Nesting of skipped values beyond this is refused rather than recursed
  // into.
  static constexpr int kMaxDepth = 128;

  explicit Reader(std::string_view doc) : s_(doc) {}

  std::string_view doc() const { return s_; }

  [[noreturn]] void fail(std::string_view what) const;
  // "{what} at line {} column {}" for where the reader stands: a fault told
  // by whoever reads the document, in the reader's own words.
  std::string located(std::string_view what) const;

  // The next significant byte, or '\0' at the end.
  char peek() {
    space();
    return pos_ < s_.size() ? s_[pos_] : '\0';
  }
  bool at_end() {
    space();
    return pos_ >= s_.size();
  }
  // Takes `c`, or fails with "expected `c`" (", found the end" at the end).
  void expect(char c);
  // Takes `c` when it is next.
  bool take(char c) {
    if (peek() != c) return false;
    ++pos_;
    return true;
  }

  // A string, its decoded bytes appended to `out` (anything with
  // append(std::string_view): a std::string, or a Secret for a value).
  template <typename Out>
  void string(Out& out) {
    if (peek() != '"') fail("expected a string");
    if (const char* fault =
            read_string(s_, pos_, [&](std::string_view piece) { out.append(piece); }))
      fail(fault);
  }

  // A string checked and passed over, for a reader that decides later what
  // to do with it: where it stands, and whether its bytes are UTF-8 text
  // (bytes that are not are no fault here; every other fault is).
  struct Literal {
    size_t at = 0;   // its opening quote
    size_t end = 0;  // past its closing quote
    bool utf8 = true;
    // Its bytes between the quotes, escapes as written.
    std::string_view raw(std::string_view doc) const { return doc.substr(at + 1, end - at - 2); }
  };
  Literal literal();
  // The decoded bytes of a literal of `doc`, appended to `out`; bytes that
  // are not UTF-8 are copied as they are.
  template <typename Out>
  static void decode(std::string_view doc, const Literal& lit, Out& out) {
    size_t at = lit.at;
    bool utf8 = true;
    read_string(
        doc, at, [&](std::string_view piece) { out.append(piece); }, &utf8);
  }

  bool null() { return word("null"); }
  std::optional<bool> boolean() {
    if (word("true")) return true;
    if (word("false")) return false;
    return std::nullopt;
  }
  // Passes over one value of any kind.
  void skip() { skip(0); }

  // Reads an object, calling `member(std::string_view key)` with the reader
  // at each member's value, which `member` must read. `in` names the object
  // in the faults about its keys.
  template <typename F>
  void object(F&& member, std::string_view in = "an object") {
    expect('{');
    if (take('}')) return;
    std::string key;
    do {
      if (peek() != '"') fail(expected_key(in));
      key.clear();
      string(key);
      expect(':');
      member(std::string_view(key));
    } while (take(','));
    expect('}');
  }

  // Reads an array, calling `element(size_t index)` with the reader at each
  // element, which `element` must read.
  template <typename F>
  void array(F&& element) {
    expect('[');
    if (take(']')) return;
    size_t k = 0;
    do
      element(k++);
    while (take(','));
    expect(']');
  }

  // Only white space may follow the document, which `what` names.
  void end(std::string_view what);

 private:
  void space() {
    while (pos_ < s_.size() &&
           (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\n' || s_[pos_] == '\r'))
      ++pos_;
  }
  bool word(std::string_view w);
  void number();
  void skip(int depth);
  static std::string expected_key(std::string_view in);

  std::string_view s_;
  size_t pos_ = 0;
};

}  // namespace bramblekey::json_text
