#include "toml_edit.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <optional>

#include "core/error.hpp"
#include "core/text.hpp"

namespace bramblekey::toml_edit {

namespace {

using Path = std::vector<std::string>;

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
  size_t begin = 0, end = 0;
  Path key;    // the header's path, or the pair's (dotted) key
  Path table;  // for a pair: the table it sits in
  size_t value_begin = 0, value_end = 0;
};

class Scanner {
 public:
  explicit Scanner(std::string_view s) : s_(s) {}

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
        st.value_end = i_;
      }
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

 private:
  char peek(size_t ahead = 0) const { return i_ + ahead < s_.size() ? s_[i_ + ahead] : '\0'; }
  bool at(std::string_view w) const { return s_.substr(i_, w.size()) == w; }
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
          size_t n = e == 'u' ? 4 : 8;
          if (i_ + n > s_.size()) fail("bad escape");
          char32_t cp = 0;
          for (size_t k = 0; k < n; ++k) {
            char h = s_[i_ + k];
            int v = text::is_ascii_digit(h)  ? h - '0'
                    : (h >= 'a' && h <= 'f') ? h - 'a' + 10
                    : (h >= 'A' && h <= 'F') ? h - 'A' + 10
                                             : -1;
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
  std::string literal_string() {
    size_t from = ++i_;
    while (peek() != '\'') {
      if (at_line_end()) fail("unterminated string");
      ++i_;
    }
    return std::string(s_.substr(from, i_++ - from));
  }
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
    if (at("\"\"\"")) return multiline("\"\"\"", true);
    if (at("'''")) return multiline("'''", false);
    if (peek() == '"') return void(basic_string());
    if (peek() == '\'') return void(literal_string());
    if (peek() == '[' || peek() == '{') {
      char close = peek() == '[' ? ']' : '}';
      ++i_;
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
        if (close == '}') {
          key();
          expect('=');
          skip_blanks();
        }
        value();
      }
    }
    size_t from = i_;
    while (i_ < s_.size() && !at_line_end() && peek() != ',' && peek() != ']' && peek() != '}' &&
           peek() != '#' && !(peek() == ' ' && !scalar_goes_on()) && peek() != '\t')
      ++i_;
    if (from == i_) fail("expected a value");
  }
  // A date and time may hold one space ("1979-05-27 07:32:00").
  bool scalar_goes_on() const {
    return text::is_ascii_digit(peek(1)) && i_ > 0 && text::is_ascii_digit(s_[i_ - 1]);
  }

  std::string_view s_;
  size_t i_ = 0;
};

}  // namespace

std::string set_table(std::string_view doc, std::string_view parent, std::string_view name,
                      const std::vector<Entry>& entries) {
  const Path ours{std::string(parent), std::string(name)};
  const Path top{std::string(parent)};
  const std::string nl = doc.find("\r\n") != std::string_view::npos ? "\r\n" : "\n";

  Scanner scan(doc);
  std::vector<Statement> sts = scan.statements();

  // Edits as (begin, end, replacement), applied from the end.
  struct Edit {
    size_t begin, end;
    std::string with;
  };
  std::vector<Edit> edits;
  bool placed = false;

  std::string block = fmt::format("[{}.{}]{}", parent, name, nl);
  std::string inline_body;
  for (const Entry& e : entries) {
    block += fmt::format("{} = {}{}", e.first, e.second, nl);
    inline_body += fmt::format("{}{} = {}", inline_body.empty() ? "" : ", ", e.first, e.second);
  }
  const std::string member = fmt::format("{} = {{ {} }}", name, inline_body);

  for (size_t k = 0; k < sts.size(); ++k) {
    const Statement& st = sts[k];
    if (st.kind != Statement::Kind::KeyValue) {
      if (!starts(st.key, ours)) continue;
      // The table's block: its header and its pairs, up to the next header;
      // comments after its last pair stay with what follows.
      size_t end = st.end;
      for (size_t j = k + 1; j < sts.size() && sts[j].kind == Statement::Kind::KeyValue; ++j)
        end = sts[j].end;
      bool anchor = !placed && st.kind == Statement::Kind::Header && st.key == ours;
      edits.push_back({st.begin, end, anchor ? block : std::string()});
      placed = placed || anchor;
      continue;
    }
    if (starts(st.table, ours)) continue;  // inside a block above
    Path full = st.table;
    full.insert(full.end(), st.key.begin(), st.key.end());
    if (starts(full, ours)) {
      edits.push_back({st.begin, st.end, std::string()});
    } else if (full == top) {
      if (placed || doc[st.value_begin] != '{')
        throw Error::format("{} is not a table this editor can change", parent);
      size_t close = 0;
      auto members = scan.inline_members(st.value_begin, close);
      bool replaced = false;
      for (size_t m = 0; m < members.size(); ++m) {
        if (!starts(members[m].key, Path{std::string(name)})) continue;
        if (!replaced) {
          edits.push_back({members[m].begin, members[m].end, member});
          replaced = true;
        } else {
          // Another dotted piece of the old member: goes with its comma.
          size_t from = members[m - 1].end;
          edits.push_back({from, members[m].end, std::string()});
        }
      }
      if (!replaced) {
        if (members.empty())
          edits.push_back({st.value_begin + 1, close, " " + member + " "});
        else
          edits.push_back({members.back().end, members.back().end, ", " + member});
      }
      placed = true;
    }
  }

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
  if (!placed) {
    if (!out.empty()) {
      if (out.back() != '\n') out += nl;
      out += nl;
    }
    out += block;
  }
  return out;
}

}  // namespace bramblekey::toml_edit
