#include "json_edit.hpp"

#include <fmt/core.h>

#include <cstdint>
#include <vector>

#include "core/error.hpp"
#include "core/reader_fault.hpp"
#include "core/text.hpp"

namespace bramblekey::cli::cmd::init::json_edit {

namespace {

using json = nlohmann::json;

// Far deeper than any configuration file, and shallow enough for the
// library's writer, which recurses once per level.
constexpr size_t kMaxDepth = 512;

// Builds the document from the reader's events, noting on the way what
// would not survive being written back. It goes on after such a note, so
// that a syntax error further on is still reported as one.
class Builder {
 public:
  explicit Builder(std::string_view text) : text_(text) {}

  json root;
  std::optional<std::string> unclean;
  std::optional<std::string> syntax;

  bool null() { return put(nullptr); }
  bool boolean(bool v) { return put(v); }
  bool number_integer(json::number_integer_t v) { return put(v); }
  bool number_unsigned(json::number_unsigned_t v) { return put(v); }
  bool number_float(json::number_float_t v, const std::string& spelled) {
    // The number itself is not named: it may be a value.
    if (!same_number(spelled, json(v).dump()))
      note(open_.empty() || open_.back()->is_array()
               ? std::string("a number would be written as another number")
               : fmt::format("the number under {} would be written as another number",
                             json(key_).dump()));
    return put(v);
  }
  bool string(std::string& v) { return put(std::move(v)); }
  bool binary(json::binary_t& v) { return put(json::binary(std::move(v))); }
  bool start_object(std::size_t) { return open(json::object()); }
  bool key(std::string& k) {
    if (open_.back()->contains(k)) note(fmt::format("the key {} is given twice", json(k).dump()));
    key_ = std::move(k);
    return true;
  }
  bool end_object() {
    open_.pop_back();
    return true;
  }
  bool start_array(std::size_t) { return open(json::array()); }
  bool end_array() {
    open_.pop_back();
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const json::exception& e) {
    syntax = reader_fault::json(e, text_);
    return false;
  }

 private:
  void note(std::string why) {
    if (!unclean) unclean = std::move(why);
  }
  json* place(json v) {
    if (open_.empty()) {
      root = std::move(v);
      return &root;
    }
    json& top = *open_.back();
    if (top.is_array()) {
      top.push_back(std::move(v));
      return &top.back();
    }
    json& slot = top[key_];
    slot = std::move(v);
    return &slot;
  }
  bool put(json v) {
    place(std::move(v));
    return true;
  }
  bool open(json v) {
    if (open_.size() >= kMaxDepth) {
      note("it is nested too deeply");
      return false;
    }
    open_.push_back(place(std::move(v)));
    return true;
  }

  // Only the innermost open container is ever added to, so the pointers to
  // the ones around it stay valid.
  std::vector<json*> open_;
  std::string key_;
  std::string_view text_;
};

// A JSON number as its significant digits and a power of ten, so that two
// spellings of one number compare equal.
struct Decimal {
  bool negative = false;
  std::string digits;  // no leading or trailing zeros; empty for zero
  std::int64_t exponent = 0;
  bool operator==(const Decimal&) const = default;
};

std::optional<Decimal> decimal(std::string_view s) {
  Decimal d;
  size_t i = 0;
  if (i < s.size() && s[i] == '-') {
    d.negative = true;
    ++i;
  }
  std::int64_t shift = 0;
  bool any = false;
  for (; i < s.size() && text::is_ascii_digit(s[i]); ++i, any = true)
    d.digits += s[i];
  if (i < s.size() && s[i] == '.') {
    for (++i; i < s.size() && text::is_ascii_digit(s[i]); ++i, any = true) {
      d.digits += s[i];
      --shift;
    }
  }
  if (!any) return std::nullopt;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    bool minus = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) minus = s[i++] == '-';
    std::int64_t e = 0;
    bool digit = false;
    for (; i < s.size() && text::is_ascii_digit(s[i]); ++i, digit = true)
      if (e < (std::int64_t{1} << 40)) e = e * 10 + (s[i] - '0');
    if (!digit) return std::nullopt;
    shift += minus ? -e : e;
  }
  if (i != s.size()) return std::nullopt;
  size_t lead = d.digits.find_first_not_of('0');
  if (lead == std::string::npos) return Decimal{d.negative, "", 0};
  d.digits.erase(0, lead);
  size_t last = d.digits.find_last_not_of('0');
  shift += static_cast<std::int64_t>(d.digits.size() - 1 - last);
  d.digits.erase(last + 1);
  d.exponent = shift;
  return d;
}

// A member of an object in the text: where its key starts, its value starts
// and its value ends, with the key as it reads.
struct Member {
  std::string key;
  size_t begin, value, end;
};

// Walks a text the JSON reader has already accepted.
class Spans {
 public:
  explicit Spans(std::string_view s) : s_(s) {}

  // The members of the object whose "{" is at `at`, and where its "}" is.
  std::vector<Member> members(size_t at, size_t& close) {
    i_ = at + 1;
    std::vector<Member> out;
    for (;;) {
      blanks();
      if (peek() == '}') {
        close = i_;
        return out;
      }
      if (peek() == ',') {
        ++i_;
        continue;
      }
      Member m;
      m.begin = i_;
      skip_string();
      m.key = json::parse(s_.substr(m.begin, i_ - m.begin)).get<std::string>();
      blanks();
      ++i_;  // ':'
      blanks();
      m.value = i_;
      skip_value();
      m.end = i_;
      out.push_back(std::move(m));
    }
  }
  // Where the value that starts after `at` (blanks skipped) begins.
  size_t value_at(size_t at) {
    i_ = at;
    blanks();
    return i_;
  }
  char at(size_t i) const { return i < s_.size() ? s_[i] : '\0'; }

 private:
  char peek() const { return at(i_); }
  void blanks() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r'))
      ++i_;
  }
  void skip_string() {
    for (++i_; i_ < s_.size() && s_[i_] != '"'; ++i_)
      if (s_[i_] == '\\') ++i_;
    ++i_;
  }
  void skip_value() {
    if (peek() == '"') return skip_string();
    if (peek() != '{' && peek() != '[') {
      while (i_ < s_.size() && s_[i_] != ',' && s_[i_] != '}' && s_[i_] != ']' && s_[i_] != ' ' &&
             s_[i_] != '\t' && s_[i_] != '\n' && s_[i_] != '\r')
        ++i_;
      return;
    }
    size_t depth = 0;
    for (; i_ < s_.size(); ++i_) {
      char c = s_[i_];
      if (c == '"') {
        skip_string();
        --i_;
      } else if (c == '{' || c == '[') {
        ++depth;
      } else if ((c == '}' || c == ']') && --depth == 0) {
        ++i_;
        return;
      }
    }
  }

  std::string_view s_;
  size_t i_ = 0;
};

// The one member named `name` among `ms`, or none; more than one is an error.
std::optional<size_t> only(const std::vector<Member>& ms, std::string_view name) {
  std::optional<size_t> found;
  for (size_t k = 0; k < ms.size(); ++k) {
    if (ms[k].key != name) continue;
    if (found) throw Error::format("it has {} more than once", json(name).dump());
    found = k;
  }
  return found;
}

// The members of the top-level object and where its braces are; none when
// the document is not an object.
struct TopLevel {
  std::vector<Member> members;
  size_t open = 0, close = 0;
};

std::optional<TopLevel> top_level(Spans& sp, std::string_view text) {
  TopLevel top;
  // The reader skips a byte-order mark at the start; so does this.
  top.open = sp.value_at(text.starts_with("\xEF\xBB\xBF") ? 3 : 0);
  if (sp.at(top.open) != '{') return std::nullopt;
  top.members = sp.members(top.open, top.close);
  return top;
}

// `text` without the member `ms[n]` of the object whose braces are at `open`
// and `close`, and without the comma that separated it from a neighbour.
std::string cut(std::string_view text, const std::vector<Member>& ms, size_t n, size_t open,
                size_t close) {
  size_t from, to;
  if (n + 1 < ms.size()) {
    from = ms[n].begin;
    to = ms[n + 1].begin;
  } else if (n > 0) {
    from = ms[n - 1].end;
    to = ms[n].end;
  } else {
    from = open + 1;
    to = close;
  }
  std::string out(text.substr(0, from));
  out.append(text.substr(to));
  return out;
}

}  // namespace

Parsed parse(std::string_view text) {
  Builder b(text);
  json::sax_parse(text.begin(), text.end(), &b);
  if (b.syntax) throw Error(*b.syntax);
  return {std::move(b.root), std::move(b.unclean)};
}

bool same_number(std::string_view a, std::string_view b) {
  std::optional<Decimal> x = decimal(a), y = decimal(b);
  return x && y && *x == *y;
}

std::optional<std::string> remove_member(std::string_view text, std::string_view outer,
                                         std::string_view name) {
  Spans sp(text);
  std::optional<TopLevel> top = top_level(sp, text);
  if (!top) return std::nullopt;
  std::optional<size_t> o = only(top->members, outer);
  if (!o) return std::nullopt;
  size_t at = top->members[*o].value;
  if (sp.at(at) != '{') throw Error::format("its {} is not an object", json(outer).dump());
  size_t close = 0;
  std::vector<Member> ms = sp.members(at, close);
  std::optional<size_t> n = only(ms, name);
  if (!n) return std::nullopt;
  return cut(text, ms, *n, at, close);
}

std::optional<std::string> remove_top_member(std::string_view text, std::string_view name) {
  Spans sp(text);
  std::optional<TopLevel> top = top_level(sp, text);
  if (!top) return std::nullopt;
  std::optional<size_t> n = only(top->members, name);
  if (!n) return std::nullopt;
  return cut(text, top->members, *n, top->open, top->close);
}

}  // namespace bramblekey::cli::cmd::init::json_edit
