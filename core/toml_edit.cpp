/*
 * Edits TOML text by byte ranges instead of parsing it into a tree and writing it back. A Scanner
 * walks the document once and yields statements with their positions; the public functions pick
 * the ones they care about, turn them into replacements of ranges, and one shared routine splices
 * those in. Positions refer to the document as given, so edits are gathered first and applied
 * together. The scanner only follows as much syntax as it needs to find where things begin and
 * end, and throws Error with a line number where it can't.
 */
#include "toml_edit.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <optional>

#include "core/error.hpp"
#include "core/text.hpp"

namespace bramblekey::toml_edit {

namespace {

using Path = std::vector<std::string>;

// True when `p` equals `prefix` or lies below it: a.b and a.b.c both start with a.b, while a alone
// does not. The size test comes first because std::equal reads prefix.size() elements of `p`.
bool starts(const Path& p, const Path& prefix) {
  return p.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), p.begin());
}

void append_utf8(std::string& out, char32_t cp) {
  char buf[4];
  out.append(buf, text::encode_utf8(cp, buf));
}

// One statement of the document: a table header or a key/value pair, with
// the range of its whole line(s), leading indentation and line end included.
struct Statement {
  enum class Kind { Header, ArrayHeader, KeyValue } kind;
  // Offsets into the scanned text, half open: `end` is the first byte after the line end, or the
  // document's size when the last line has none.
  size_t begin = 0, end = 0;
  Path key;    // the header's path, or the pair's (dotted) key
  // Empty for pairs before the first header, which is how top-level settings are recognised.
  Path table;  // for a pair: the table it sits in
  size_t value_begin = 0, value_end = 0;
};

// Keeps a view of the text and one position, `i_`, that every reading method moves forward. The
// text must outlive the scanner.
class Scanner {
 public:
  explicit Scanner(std::string_view s) : s_(s) {}

  // Reads from the current position to the end, so it gives the full list once per scanner.
  // inline_members and array_elements set their own position and can be called afterwards.
  std::vector<Statement> statements() {
    std::vector<Statement> out;
    Path table;
    while (i_ < s_.size()) {
      size_t line_start = i_;
      skip_blanks();
      if (at_line_end()) {
        skip_line_end();
        continue;
      }
      if (peek() == '#') {
        skip_comment();
        skip_line_end();
        continue;
      }
      Statement st;
      // Taken before the indentation was skipped, so that removing a statement leaves no stray
      // blanks behind.
      st.begin = line_start;
      if (peek() == '[') {
        bool array = peek(1) == '[';
        i_ += array ? 2 : 1;
        st.kind = array ? Statement::Kind::ArrayHeader : Statement::Kind::Header;
        st.key = key();
        expect(']');
        if (array) expect(']');
        table = st.key;
      } else {
        st.kind = Statement::Kind::KeyValue;
        st.key = key();
        st.table = table;
        expect('=');
        skip_blanks();
        st.value_begin = i_;
        value();
        // The value stops before trailing blanks and a comment, so replacing this range keeps
        // both.
        st.value_end = i_;
      }
      // Anything but blanks and a comment after the statement is an error here, as in "a = 1 b =
      // 2".
      finish_line();
      st.end = i_;
      out.push_back(std::move(st));
    }
    return out;
  }

  // The members of the inline table that starts at `at`: each member's key
  // and range (key start to value end), and the position of the closing
  // brace.
  struct Member {
    Path key;
    size_t begin, end;
  };
  // `at` must be the offset of the opening brace. A dotted member such as "b.x = 1" comes back
  // with the key {b, x}, so one table may appear as several members.
  std::vector<Member> inline_members(size_t at, size_t& close) {
    i_ = at;
    expect('{');
    std::vector<Member> out;
    skip_space();
    if (peek() == '}') {
      close = i_++;
      return out;
    }
    for (;;) {
      skip_space();
      Member m;
      m.begin = i_;
      m.key = key();
      expect('=');
      skip_blanks();
      value();
      m.end = i_;
      out.push_back(std::move(m));
      skip_space();
      if (peek() == ',') {
        ++i_;
        continue;
      }
      if (peek() == '}') {
        close = i_++;
        return out;
      }
      fail("expected , or } in an inline table");
    }
  }

  // The elements of the array that starts at `at`, each from its first to
  // its last character, and the position of the closing bracket.
  struct Span {
    size_t begin, end;
  };
  std::vector<Span> array_elements(size_t at, size_t& close) {
    i_ = at;
    expect('[');
    std::vector<Span> out;
    for (;;) {
      skip_space();
      // Tested at the top of each round, which covers the empty array and a trailing comma: "[1,
      // 2,]" gives two spans.
      if (peek() == ']') {
        close = i_++;
        return out;
      }
      Span e{i_, 0};
      value();
      e.end = i_;
      out.push_back(e);
      skip_space();
      if (peek() == ',') {
        ++i_;
        continue;
      }
      if (peek() == ']') {
        close = i_++;
        return out;
      }
      fail("expected , or ] in an array");
    }
  }

 private:
  // Past the end this reads as NUL, which matches none of the characters the scanner looks for, so
  // callers can look ahead without a bounds check.
  char peek(size_t ahead = 0) const { return i_ + ahead < s_.size() ? s_[i_ + ahead] : '\0'; }
  bool at(std::string_view w) const { return s_.substr(i_, w.size()) == w; }
  // The end of the document counts as a line end, so a last line without a break is accepted. A
  // lone carriage return does not count.
  bool at_line_end() const { return i_ >= s_.size() || at("\n") || at("\r\n"); }

  [[noreturn]] void fail(std::string_view what) const {
    size_t line = 1 + static_cast<size_t>(std::count(s_.begin(), s_.begin() + i_, '\n'));
    throw Error::format("{} (line {})", what, line);
  }
  void expect(char c) {
    skip_blanks();
    if (peek() != c) fail(fmt::format("expected {}", c));
    ++i_;
  }
  void skip_blanks() {
    while (peek() == ' ' || peek() == '\t')
      ++i_;
  }
  // Blanks, line ends and comments: the space between array elements.
  void skip_space() {
    for (;;) {
      skip_blanks();
      if (peek() == '#') {
        skip_comment();
      } else if (at("\n") || at("\r\n")) {
        skip_line_end();
      } else {
        return;
      }
    }
  }
  void skip_comment() {
    while (i_ < s_.size() && !at_line_end())
      ++i_;
  }
  void skip_line_end() {
    if (at("\r\n"))
      i_ += 2;
    else if (at("\n"))
      ++i_;
  }
  void finish_line() {
    skip_blanks();
    if (peek() == '#') skip_comment();
    if (!at_line_end()) fail("expected the end of the line");
    skip_line_end();
  }

  // Reads a dotted key into its parts, with blanks allowed around the dots: "a . b" and "a.b" both
  // give {a, b}.
  Path key() {
    Path out;
    for (;;) {
      skip_blanks();
      out.push_back(key_part());
      skip_blanks();
      if (peek() != '.') return out;
      ++i_;
    }
  }
  // Quoted parts are returned decoded and without their quotes, so "b" in quotes compares equal to
  // a bare b.
  std::string key_part() {
    if (peek() == '"') return basic_string();
    if (peek() == '\'') return literal_string();
    size_t from = i_;
    while (text::is_ascii_alpha(peek()) || text::is_ascii_digit(peek()) || peek() == '_' ||
           peek() == '-')
      ++i_;
    if (from == i_) fail("expected a key");
    return std::string(s_.substr(from, i_ - from));
  }

  std::string basic_string() {
    ++i_;
    std::string out;
    for (;;) {
      // A single-line string may not run over a line end; stopping here keeps a missing quote from
      // swallowing the statements that follow.
      if (i_ >= s_.size() || at_line_end()) fail("unterminated string");
      char c = s_[i_++];
      if (c == '"') return out;
      if (c != '\\') {
        out += c;
        continue;
      }
      char e = peek();
      ++i_;
      switch (e) {
        case 'b':
          out += '\b';
          break;
        case 't':
          out += '\t';
          break;
        case 'n':
          out += '\n';
          break;
        case 'f':
          out += '\f';
          break;
        case 'r':
          out += '\r';
          break;
        case 'e':
          out += '\x1b';
          break;
        case '"':
          out += '"';
          break;
        case '\\':
          out += '\\';
          break;
        case 'u':
        case 'U': {
          // Four digits after a small u, eight after a capital one. Each digit shifts the sum by
          // 16: 00e9 ends as 14 * 16 + 9 = 233, which is then written as UTF-8.
          size_t n = e == 'u' ? 4 : 8;
          if (i_ + n > s_.size()) fail("bad escape");
          char32_t cp = 0;
          for (size_t k = 0; k < n; ++k) {
            char h = s_[i_ + k];
            int v = text::hex_value(h);
            if (v < 0) fail("bad escape");
            cp = cp * 16 + static_cast<char32_t>(v);
          }
          i_ += n;
          append_utf8(out, cp);
          break;
        }
        default:
          fail("bad escape");
      }
    }
  }
  // No escapes here: a backslash is plain text and the next single quote ends the string.
  std::string literal_string() {
    size_t from = ++i_;
    while (peek() != '\'') {
      if (at_line_end()) fail("unterminated string");
      ++i_;
    }
    return std::string(s_.substr(from, i_++ - from));
  }
  // Only moves past the text, as its content is never needed. With `escapes`, a backslash takes
  // the character after it along, so an escaped quote can't be counted towards the closing three.
  void multiline(std::string_view quote, bool escapes) {
    i_ += 3;
    for (;;) {
      if (i_ >= s_.size()) fail("unterminated string");
      if (escapes && peek() == '\\') {
        i_ += 2;
        continue;
      }
      if (at(quote)) {
        i_ += 3;
        // Up to two quote characters may close the text itself.
        for (int k = 0; k < 2 && peek() == quote[0]; ++k)
          ++i_;
        return;
      }
      ++i_;
    }
  }

  // Any value: strings, arrays and inline tables (across lines where TOML
  // allows it) and the bare scalars.
  void value() {
    // The triple quotes must be tried first, or their first two would be read as an empty string.
    if (at("\"\"\"")) return multiline("\"\"\"", true);
    if (at("'''")) return multiline("'''", false);
    if (peek() == '"') return void(basic_string());
    if (peek() == '\'') return void(literal_string());
    if (peek() == '[' || peek() == '{') {
      char close = peek() == '[' ? ']' : '}';
      ++i_;
      // Nested values are passed by recursion, so a bracket or comma inside a string or an inner
      // array can't end the outer one.
      for (;;) {
        skip_space();
        if (i_ >= s_.size()) fail("unterminated array or table");
        if (peek() == close) {
          ++i_;
          return;
        }
        if (peek() == ',') {
          ++i_;
          continue;
        }
        // In an inline table a key and "=" stand before each value.
        if (close == '}') {
          key();
          expect('=');
          skip_blanks();
        }
        value();
      }
    }
    // Numbers, booleans and dates run up to a blank, comma, closing bracket, comment or line end;
    // their spelling is not checked.
    size_t from = i_;
    while (i_ < s_.size() && !at_line_end() && peek() != ',' && peek() != ']' && peek() != '}' &&
           peek() != '#' && !(peek() == ' ' && !scalar_goes_on()) && peek() != '\t')
      ++i_;
    if (from == i_) fail("expected a value");
  }
  // A date and time may hold one space ("1979-05-27 07:32:00").
  bool scalar_goes_on() const {
    // Asked at a space: digits on both sides keep the scalar going. In the date above, the space
    // stands between 7 and 0.
    return text::is_ascii_digit(peek(1)) && i_ > 0 && text::is_ascii_digit(s_[i_ - 1]);
  }

  std::string_view s_;
  size_t i_ = 0;
};

}  // namespace

namespace {

// Replaces the bytes from `begin` up to but not including `end`; with both equal it is a pure
// insertion.
struct Edit {
  size_t begin, end;
  std::string with;
};

// One CRLF anywhere decides for CRLF, unlike text::line_break_of, which goes by the first break.
std::string line_end_of(std::string_view doc) {
  return doc.find("\r\n") != std::string_view::npos ? "\r\n" : "\n";
}

// Applies edits that do not overlap, in any order.
std::string apply(std::string_view doc, std::vector<Edit> edits) {
  // Copies the text between edits as it stands: {1, 3, "X"} on "abcdef" gives "aXdef". Edits may
  // touch, but one that begins inside its predecessor throws.
  std::sort(edits.begin(), edits.end(),
            [](const Edit& a, const Edit& b) { return a.begin < b.begin; });
  std::string out;
  size_t at = 0;
  for (const Edit& e : edits) {
    if (e.begin < at) throw Error("overlapping definitions");
    out.append(doc.substr(at, e.begin - at));
    out += e.with;
    at = e.end;
  }
  out.append(doc.substr(at));
  return out;
}

// `text` with a line end after it when it has none (and is not empty).
void end_line(std::string& text, const std::string& nl) {
  if (!text.empty() && text.back() != '\n') text += nl;
}

// The edits that take every definition of `parent`.`name` out of the
// document. With `member`, the first piece found inside an inline `parent`
// table is replaced by it instead; with `block`, the first [parent.name]
// header block is. `placed` tells whether either happened; `found` whether
// there was anything to take out.
struct Removal {
  std::vector<Edit> edits;
  bool placed = false;
  bool found = false;
};

// Both pointers are null for a plain removal. Otherwise the first suitable place takes the new
// text and all other definitions are deleted; if no place suits, `placed` stays false and the
// caller has to add the table.
Removal take_out(std::string_view doc, std::string_view parent, std::string_view name,
                 const std::string* block, const std::string* member) {
  const Path ours{std::string(parent), std::string(name)};
  const Path top{std::string(parent)};
  const std::string nl = line_end_of(doc);
  Scanner scan(doc);
  std::vector<Statement> sts = scan.statements();
  Removal r;

  for (size_t k = 0; k < sts.size(); ++k) {
    const Statement& st = sts[k];
    if (st.kind != Statement::Kind::KeyValue) {
      // Also matches sub-tables such as [parent.name.x] and array headers; those are removed, as
      // only a plain header with exactly this path can take the new block.
      if (!starts(st.key, ours)) continue;
      // The table's block: its header and its pairs, up to the next header;
      // comments after its last pair stay with what follows.
      size_t end = st.end;
      for (size_t j = k + 1; j < sts.size() && sts[j].kind == Statement::Kind::KeyValue; ++j)
        end = sts[j].end;
      r.found = true;
      bool anchor = block && !r.placed && st.kind == Statement::Kind::Header && st.key == ours;
      if (anchor) {
        r.edits.push_back({st.begin, end, *block});
        r.placed = true;
        continue;
      }
      // The empty line that separated the block from what came before goes
      // with it, as it came with it.
      size_t begin = st.begin;
      std::string_view before = doc.substr(0, begin);
      // Removing [a.b] from "x = 1\n\n[a.b]\nk = 2\n" moves the start from 7 to 6 and leaves "x =
      // 1\n". A replacement keeps the empty line, since a block still follows it.
      if (!block && before.ends_with(nl + nl)) begin -= nl.size();
      r.edits.push_back({begin, end, std::string()});
      continue;
    }
    // The block's edit already covers these pairs; a second edit for them would overlap it and
    // make apply throw.
    if (starts(st.table, ours)) continue;  // inside a block above
    // The absolute path of the pair: "b.c = 1" under [a] becomes a.b.c.
    Path full = st.table;
    full.insert(full.end(), st.key.begin(), st.key.end());
    if (starts(full, ours)) {
      // The pair is deleted and not marked as placed, so set_table writes the table as a new block
      // at the end.
      r.found = true;
      r.edits.push_back({st.begin, st.end, std::string()});
    } else if (full == top) {
      // Only an inline table can hold the member. If the new block has already been written, a
      // second home for the parent is refused too.
      if (r.placed || doc[st.value_begin] != '{')
        throw Error::format("{} is not a table this editor can change", parent);
      size_t close = 0;
      auto members = scan.inline_members(st.value_begin, close);
      std::vector<bool> gone(members.size());
      for (size_t m = 0; m < members.size(); ++m)
        gone[m] = starts(members[m].key, Path{std::string(name)});
      bool any = std::find(gone.begin(), gone.end(), true) != gone.end();
      r.found = r.found || any;
      if (member) {
        bool replaced = false;
        for (size_t m = 0; m < members.size(); ++m) {
          if (!gone[m]) continue;
          if (!replaced) {
            r.edits.push_back({members[m].begin, members[m].end, *member});
            replaced = true;
          } else {
            // Another dotted piece of the old member: goes with its comma.
            r.edits.push_back({members[m - 1].end, members[m].end, std::string()});
          }
        }
        // The table had no such member, so it is added last: "{}" becomes "{ b = { k = 1 } }", and
        // "{ x = 1 }" becomes "{ x = 1, b = { k = 1 } }".
        if (!replaced) {
          if (members.empty())
            r.edits.push_back({st.value_begin + 1, close, " " + *member + " "});
          else
            r.edits.push_back({members.back().end, members.back().end, ", " + *member});
        }
        r.placed = true;
        continue;
      }
      if (!any) continue;
      // Each piece goes with the comma after it; the last ones with the
      // comma before them.
      size_t last_kept = members.size();
      for (size_t m = 0; m < members.size(); ++m)
        if (!gone[m]) last_kept = m;
      // No member stays, so everything between the braces goes and the parent remains as an empty
      // table.
      if (last_kept == members.size()) {
        r.edits.push_back({st.value_begin + 1, close, std::string()});
        continue;
      }
      // Taking b out of "{ b.x = 1, k = 2, b.y = 3 }": k is the last kept, at 1. The first piece
      // goes up to where k begins, and the tail goes from the end of k, leaving "{ k = 2 }".
      for (size_t m = 0; m < last_kept; ++m)
        if (gone[m]) r.edits.push_back({members[m].begin, members[m + 1].begin, std::string()});
      if (last_kept + 1 < members.size())
        r.edits.push_back({members[last_kept].end, members.back().end, std::string()});
    }
  }
  return r;
}

// The top-level pair of `key`, if the document has one.
std::optional<Statement> top_level(const std::vector<Statement>& sts, std::string_view key) {
  // Dotted keys and pairs under a header don't match. The result is a copy, so it stays valid when
  // the caller passed a temporary vector.
  for (const Statement& st : sts)
    if (st.kind == Statement::Kind::KeyValue && st.table.empty() && st.key.size() == 1 &&
        st.key[0] == key)
      return st;
  return std::nullopt;
}

}  // namespace

std::string set_table(std::string_view doc, std::string_view parent, std::string_view name,
                      const std::vector<Entry>& entries) {
  const std::string nl = line_end_of(doc);
  // Both spellings are prepared because only take_out learns which one fits. For a.b with k = 1
  // they are a "[a.b]" header with the line "k = 1", and the member "b = { k = 1 }". Names go in
  // unquoted, hence the need for bare keys.
  std::string block = fmt::format("[{}.{}]{}", parent, name, nl);
  std::string inline_body;
  for (const Entry& e : entries) {
    block += fmt::format("{} = {}{}", e.first, e.second, nl);
    inline_body += fmt::format("{}{} = {}", inline_body.empty() ? "" : ", ", e.first, e.second);
  }
  const std::string member = fmt::format("{} = {{ {} }}", name, inline_body);

  Removal r = take_out(doc, parent, name, &block, &member);
  std::string out = apply(doc, std::move(r.edits));
  // Nothing could take the table, so it goes last, after an empty line. The old last line is ended
  // first, or the header would run on from it.
  if (!r.placed) {
    if (!out.empty()) {
      end_line(out, nl);
      out += nl;
    }
    out += block;
  }
  return out;
}

std::optional<std::string> remove_table(std::string_view doc, std::string_view parent,
                                        std::string_view name) {
  Removal r = take_out(doc, parent, name, nullptr, nullptr);
  // Tells "nothing to remove" apart from a changed document.
  if (!r.found) return std::nullopt;
  return apply(doc, std::move(r.edits));
}

std::string set_value(std::string_view doc, std::string_view key, std::string_view value) {
  Scanner scan(doc);
  std::vector<Statement> sts = scan.statements();
  // Only the value's range is replaced: setting 81 in "port = 80 # web" gives "port = 81 # web".
  if (std::optional<Statement> st = top_level(sts, key))
    return apply(doc, {{st->value_begin, st->value_end, std::string(value)}});
  const std::string nl = line_end_of(doc);
  std::string line = fmt::format("{} = {}{}", key, value, nl);
  // A new top-level pair must come before the first table header.
  for (const Statement& st : sts) {
    if (st.kind == Statement::Kind::KeyValue) continue;
    // Directly before the first header, unless top-level pairs exist; then the loop ends on the
    // end of the last one.
    size_t at = st.begin;
    for (const Statement& kv : sts)
      if (kv.kind == Statement::Kind::KeyValue && kv.table.empty()) at = kv.end;
    return apply(doc, {{at, at, line}});
  }
  std::string out(doc);
  end_line(out, nl);
  return out + line;
}

// Removes the whole statement, including a value that spans several lines and a comment behind it.
// Without the key the text comes back unchanged.
std::string remove_key(std::string_view doc, std::string_view key) {
  Scanner scan(doc);
  std::optional<Statement> st = top_level(scan.statements(), key);
  if (!st) return std::string(doc);
  return apply(doc, {{st->begin, st->end, std::string()}});
}

std::optional<std::string> remove_elements(std::string_view doc, std::string_view key, size_t count,
                                           const std::vector<size_t>& drop) {
  Scanner scan(doc);
  std::optional<Statement> st = top_level(scan.statements(), key);
  if (!st || doc[st->value_begin] != '[') return std::nullopt;
  size_t close = 0;
  std::vector<Scanner::Span> els = scan.array_elements(st->value_begin, close);
  // The indexes come from the caller's own reading of the array; a different count means they may
  // point at other elements, so nothing is changed.
  if (els.size() != count) return std::nullopt;
  std::vector<bool> gone(els.size());
  for (size_t i : drop) {
    if (i >= els.size()) return std::nullopt;
    // Flags make repeated indexes harmless and the order of `drop` irrelevant.
    gone[i] = true;
  }

  // An element alone on its line goes with the whole line, its comma and
  // comment included.
  auto own_line = [&](const Scanner::Span& e) -> std::optional<Edit> {
    size_t from = doc.rfind('\n', e.begin);
    from = from == std::string_view::npos ? 0 : from + 1;
    // Something else stands before the element on its line, such as the opening bracket or another
    // element, so the line can't go as a whole.
    if (doc.substr(from, e.begin - from).find_first_not_of(" \t") != std::string_view::npos)
      return std::nullopt;
    size_t to = e.end;
    while (to < doc.size() && (doc[to] == ' ' || doc[to] == '\t'))
      ++to;
    if (to < doc.size() && doc[to] == ',') ++to;
    while (to < doc.size() && (doc[to] == ' ' || doc[to] == '\t'))
      ++to;
    if (to < doc.size() && doc[to] == '#')
      while (to < doc.size() && doc[to] != '\n' && doc.substr(to, 2) != "\r\n")
        ++to;
    if (doc.substr(to, 2) == "\r\n")
      to += 2;
    else if (to < doc.size() && doc[to] == '\n')
      ++to;
    else
      return std::nullopt;
    return Edit{from, to, std::string()};
  };

  std::vector<Edit> edits;
  std::vector<bool> in_line(els.size());
  size_t last_kept = els.size();
  for (size_t i = 0; i < els.size(); ++i) {
    if (!gone[i]) {
      last_kept = i;
      continue;
    }
    if (std::optional<Edit> e = own_line(els[i])) {
      edits.push_back(*e);
    } else {
      in_line[i] = true;
    }
  }
  bool any_in_line = std::find(in_line.begin(), in_line.end(), true) != in_line.end();
  // With no kept element there is no neighbour to settle the commas against: "[1, 2]" without both
  // becomes "[]".
  if (any_in_line && last_kept == els.size()) {
    // Nothing stays: the brackets are emptied.
    return apply(doc, {{st->value_begin + 1, close, std::string()}});
  }
  for (size_t i = 0; i < els.size(); ++i) {
    if (!in_line[i]) continue;
    // Before the last kept element a piece takes the comma after it, behind it the comma before
    // it. Dropping 0 and 2 from "[1, 2, 3]" removes "1, " and ", 3" and leaves "[2]".
    if (i < last_kept)
      edits.push_back({els[i].begin, els[i + 1].begin, std::string()});
    else
      edits.push_back({els[i - 1].end, els[i].end, std::string()});
  }
  // A whole-line edit and an in-line edit can claim the same bytes, as when the element after a
  // dropped one has its own line and goes too. apply throws then, and the caller gets none.
  try {
    return apply(doc, std::move(edits));
  } catch (const Error&) {
    return std::nullopt;
  }
}

}  // namespace bramblekey::toml_edit
