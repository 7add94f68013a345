/*
 * Turns the errors of the JSON and TOML readers into messages built only from the texts in the
 * tables here and from numbers: a position or a fault's id. The reader's own message may quote the
 * file it was reading, so it is searched for known wording and not passed on. A caught error comes
 * in through one of the functions at the end, which works out or is given the place, then has the
 * wording looked up by fixed beginnings and endings. Wording that no table holds is dropped, which
 * leaves a shorter message rather than a failure. The tables built at run time are made on first
 * use and only read afterwards.
 */
#include "reader_fault.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <array>
#include <vector>

#include "core/text.hpp"

namespace bramblekey::reader_fault {
namespace {

// ---------------------------------------------------------------------------
// JSON

// What the JSON reader was reading when it gave up.
constexpr std::string_view kJsonContexts[] = {"object separator", "object key", "object", "array",
                                              "value"};

// The JSON reader's names for the tokens it saw and expected, longest first
// where one begins another.
constexpr std::string_view kJsonTokens[] = {"'[', '{', or a literal",
                                            "<uninitialized>",
                                            "true literal",
                                            "false literal",
                                            "null literal",
                                            "string literal",
                                            "number literal",
                                            "'['",
                                            "'{'",
                                            "']'",
                                            "'}'",
                                            "':'",
                                            "','",
                                            "<parse error>",
                                            "end of input",
                                            "unknown token"};

// Indexed by the character's code, so position matters: entry 0 is NUL, entry 10 is LF and entry
// 31 is US. An entry added or moved would give the later codes wrong names, and the loop that
// builds the faults takes its bound from this array's length.
constexpr std::string_view kControlNames[] = {
    "NUL", "SOH", "STX", "ETX", "EOT", "ENQ", "ACK", "BEL", "BS",  "HT",  "LF",
    "VT",  "FF",  "CR",  "SO",  "SI",  "DLE", "DC1", "DC2", "DC3", "DC4", "NAK",
    "SYN", "ETB", "CAN", "EM",  "SUB", "ESC", "FS",  "GS",  "RS",  "US"};

// What the JSON reader's scanner can find wrong with a token.
const std::vector<std::string>& json_token_faults() {
  // A function-local static is built once, on the first call, even when several threads arrive
  // together. The reference returned stays good for later calls.
  static const std::vector<std::string> faults = [] {
    // These texts are compared byte for byte with the reader's message, so they have to keep its
    // exact punctuation and wording. One that differs no longer matches, and its fault vanishes
    // from the result without an error.
    std::vector<std::string> v = {
        "invalid string: ill-formed UTF-8 byte",
        "invalid string: missing closing quote",
        "invalid string: '\\u' must be followed by 4 hex digits",
        "invalid string: surrogate U+D800..U+DBFF must be followed by U+DC00..U+DFFF",
        "invalid string: surrogate U+DC00..U+DFFF must follow U+D800..U+DBFF",
        "invalid string: forbidden character after backslash",
        "invalid comment; missing closing '*/'",
        "invalid comment; expecting '/' or '*' after '/'",
        "invalid number; expected digit after '-'",
        "invalid number; expected digit after '.'",
        "invalid number; expected digit after exponent sign",
        "invalid literal",
        "invalid BOM; must be 0xEF 0xBB 0xBF if given",
    };
    for (unsigned c = 0; c < std::size(kControlNames); ++c) {
      std::string shortcut;
      for (auto [code, letter] :
           {std::pair{8u, 'b'}, {9u, 't'}, {10u, 'n'}, {12u, 'f'}, {13u, 'r'}})
        if (c == code) shortcut = fmt::format(" or \\{}", letter);
      v.push_back(fmt::format(
          "invalid string: control character U+{:04X} ({}) must be escaped to \\u{:04X}{}", c,
          kControlNames[c], c, shortcut));
    }
    return v;
  }();
  return faults;
}

// Where the reader stopped, counted as it counts: the byte it had read last
// (1 for the first; one past the end at the end of input), on a line that
// begins after each line feed read.
std::string json_place(std::size_t byte, std::string_view input) {
  // Byte 0 means that nothing had been read, so there is no place to tell. The empty text lets the
  // caller put it straight after "parse error" without a further test.
  if (byte == 0) return {};
  // At the end of input `byte` is one more than the input's size, so the cut is clamped to what is
  // there. The column below still uses the unclamped `byte` and so points one past the last
  // character.
  std::string_view read = input.substr(0, std::min(byte, input.size()));
  size_t lines = static_cast<size_t>(std::count(read.begin(), read.end(), '\n'));
  size_t last = read.rfind('\n');
  size_t column = last == std::string_view::npos ? byte : byte - last - 1;
  return fmt::format(" at line {}, column {}", lines + 1, column);
}

// The syntax fault as the reader described it, told again in the words
// above; whatever they do not cover is left out.
std::string json_syntax(std::string_view what) {
  // Grows in up to three steps: the context, the fault or unexpected token, then the expected
  // token. With "syntax error while parsing value - invalid literal; last read: 'tru}'" the
  // context is "value", the fault is "invalid literal", and the text read is left behind.
  std::string out = "syntax error";
  constexpr std::string_view kWhile = "syntax error while parsing ";
  // Searched for anywhere in the message, because the library puts its exception name and its own
  // position in front of this phrase.
  size_t at = what.find(kWhile);
  std::string_view rest;
  if (at != std::string_view::npos) {
    rest = what.substr(at + kWhile.size());
    for (std::string_view c : kJsonContexts) {
      // The " - " has to follow at once, so "object" cannot be taken for the start of "object
      // key". If no context fits, `rest` still begins with the unknown one, and neither the fault
      // loop nor the unexpected-token loop below can match.
      if (!text::starts_with(rest, std::string(c) + " - ")) continue;
      out += fmt::format(" while parsing {}", c);
      rest.remove_prefix(c.size() + 3);
      break;
    }
  } else if (size_t bare = what.find("syntax error - "); bare != std::string_view::npos) {
    // 15 is the length of "syntax error - ", the form that names no context.
    rest = what.substr(bare + 15);
  }
  // A scanner fault is followed by the text it read, which is never looked
  // at; an unexpected token is named by the reader's own token names.
  auto ends_there = [&](std::string_view head) {
    // A known text counts only when it is all of `rest` or is followed by "; ", the separator
    // before the text read or the expected token. A mere common beginning is not enough.
    return rest == head || text::starts_with(rest, std::string(head) + "; ");
  };
  // The faults all begin with "invalid" and the token texts below with "unexpected", so at most
  // one of these two loops adds anything.
  for (const std::string& fault : json_token_faults()) {
    if (!ends_there(fault)) continue;
    out += fmt::format(" - {}", fault);
    break;
  }
  for (std::string_view token : kJsonTokens) {
    std::string unexpected = fmt::format("unexpected {}", token);
    if (!ends_there(unexpected)) continue;
    out += fmt::format(" - {}", unexpected);
    break;
  }
  // Looked for at the end of the whole message, since the text the scanner read may stand between
  // the fault and this part. What is appended is the table's text, not a piece of `what`.
  for (std::string_view token : kJsonTokens) {
    std::string expected = fmt::format("; expected {}", token);
    if (!text::ends_with(what, expected)) continue;
    out += expected;
    break;
  }
  return out;
}

// ---------------------------------------------------------------------------
// TOML

// What the TOML reader was reading when it gave up.
constexpr std::string_view kTomlScopes[] = {"hexadecimal floating-point",
                                            "unicode scalar sequence",
                                            "hexadecimal integer",
                                            "date-time offset",
                                            "decimal integer",
                                            "binary integer",
                                            "octal integer",
                                            "floating-point",
                                            "literal string",
                                            "key-value pair",
                                            "inline table",
                                            "table header",
                                            "root table",
                                            "date-time",
                                            "comment",
                                            "string",
                                            "boolean",
                                            "value",
                                            "array",
                                            "date",
                                            "time",
                                            "key"};

// The kinds of TOML value a redefinition can name.
constexpr std::string_view kTomlTypes[] = {"floating-point", "date-time", "boolean", "integer",
                                           "string",         "table",     "array",   "date",
                                           "time",           "none"};

// One fault the TOML reader reports: its message begins with `head` and
// ends with `tail`, and what stands between is the file's. `shown` is what
// is said instead.
struct TomlFault {
  std::string head, tail, shown;
};

// Searched from the front by toml_reason, and the first match wins, so an entry whose head begins
// another's must come after it. An empty tail accepts whatever follows the head. The heads for
// expected items run on through ", saw ", which keeps "decimal digit" from matching a message
// about "decimal digit or exponent".
const std::vector<TomlFault>& toml_faults() {
  static const std::vector<TomlFault> faults = [] {
    std::vector<TomlFault> v;
    auto as_is = [&](std::string_view m) { v.push_back({std::string(m), "", std::string(m)}); };
    // Order counts here: the text about control characters "prohibited in comments" stands before
    // the same text without "in comments", which would otherwise match first and lose the ending.
    for (std::string_view m : {
             "encountered end-of-file",
             "could not determine value type",
             "leading zeroes are prohibited",
             "missing exponent",
             "tables with blank bare keys are explicitly prohibited",
             "underscores may only follow digits",
             "underscores must be followed by digits",
             "unexpected control character",
             "unicode surrogates (U+D800 - U+DFFF) are explicitly prohibited",
             "values greater than U+10FFFF are invalid",
             "values may not begin with underscores",
             "[[array-of-table]] brackets must be contiguous (i.e. [ [ this ] ] is prohibited)",
             "control characters other than TAB (U+0009) are explicitly prohibited in comments",
             "control characters other than TAB (U+0009) are explicitly prohibited",
             "escape sequence '\\e' is not supported in TOML 1.0.0 and earlier",
             "escape sequence '\\x' is not supported in TOML 1.0.0 and earlier",
             "line-ending backslashes must be the last non-whitespace character on the line",
             "unescaped control characters other than TAB (U+0009) are explicitly prohibited",
             "unescaped unicode surrogates (U+D800 to U+DFFF) are explicitly prohibited",
             "unicode surrogates (U+D800 to U+DFFF) are explicitly prohibited in comments",
             "vertical tabs '\\v' and form-feeds '\\f' are not legal line breaks in TOML",
             "hexadecimal floating-point values are not supported in TOML 1.0.0 and earlier",
             "multi-line strings are prohibited in dotted keys",
             "multi-line strings are prohibited in keys",
         })
      as_is(m);
    // Limits of the reader, told without its numbers.
    v.push_back({"exceeded maximum nested value depth of ", "", "values are nested too deeply"});
    v.push_back({"exceeds length limit of ", "", "it has too many digits"});
    v.push_back({"fractional component exceeds maximum precision of ", "",
                 "it has too many fractional digits"});
    // The head is matched byte for byte, so its spelling is part of the match. Only the last text
    // of an entry is ever shown and may be reworded freely.
    v.push_back({"fragment exceeeds maximum length of ", "", "a part of it is too long"});
    v.push_back({"numeric value too long to identify type", "", "a number is too long"});
    // The head stops before the last day of the month, so that one entry serves months of every
    // length.
    v.push_back({"expected day between 1 and ", "", "expected a day of that month"});
    // "expected X, saw Y": what it saw is the file's.
    for (std::string_view want : {
             "'='",
             "']'",
             "'-'",
             "'.'",
             "'0'",
             "':'",
             "'b'",
             "'o'",
             "'x'",
             "'x' or 'X'",
             "'inf'",
             "'nan'",
             "'true'",
             "'false'",
             "'\\n' after '\\r'",
             "2-digit day",
             "2-digit hour",
             "2-digit minute",
             "2-digit month",
             "2-digit second",
             "4-digit year",
             "a comment or whitespace",
             "bare key starting character or string delimiter",
             "comma or closing ']'",
             "comma or closing '}'",
             "decimal digit or '.'",
             "decimal digit or exponent",
             "decimal digit",
             "digit",
             "exponent decimal digit or sign",
             "exponent digit or sign",
             "exponent digit",
             "fractional digits",
             "hex digit",
             "hexadecimal digit or '.'",
             "hexadecimal digit or exponent",
             "hexadecimal digit",
             "hour between 0 and 23 (inclusive)",
             "key or closing '}'",
             "key-value pair or closing '}'",
             "key-value pair",
             "keys, tables, whitespace or comments",
             "minute between 0 and 59 (inclusive)",
             "month between 1 and 12 (inclusive)",
             "second between 0 and 59 (inclusive)",
             "space or tab",
             "space, 'T' or 't'",
             "value or closing ']'",
             "value",
             "value-terminator",
         })
      v.push_back({fmt::format("expected {}, saw ", want), "", fmt::format("expected {}", want)});
    // The doubled word belongs to the head that is matched; the text shown has it once.
    v.push_back({"expected expected digit or sign, saw ", "", "expected digit or sign"});
    // Said of an hour past 23.
    v.push_back({"expected hour between 0 to 59 (inclusive), saw ", "",
                 "expected hour between 0 and 23 (inclusive)"});
    // Faults that quote the file in the middle.
    v.push_back({"'", "' could not be interpreted as a value",
                 "'\u2026' could not be interpreted "
                 "as a value"});
    // Shares its head, a single quote, with the entry before it, so the tail alone tells the two
    // apart.
    v.push_back(
        {"'", "' is not representable in 64 bits", "'\u2026' is not representable in 64 bits"});
    v.push_back({"an unspecified error occurred while trying to interpret '", "' as a value",
                 "'\u2026' could not be interpreted as a value"});
    v.push_back({"cannot insert '", "' into existing inline table",
                 "cannot insert '\u2026' into existing inline table"});
    v.push_back({"unknown escape sequence '", "'", "unknown escape sequence '\u2026'"});
    // Each type gets four entries: redefined as an array of tables, as a table, with nothing after
    // the quoted key, and as a dotted pair. "cannot redefine existing table 'a.b' as table" is
    // thus shown with an ellipsis in place of a.b.
    for (std::string_view type : kTomlTypes) {
      std::string head = fmt::format("cannot redefine existing {} ", type);
      for (std::string_view as : {"array-of-tables", "table"})
        v.push_back({head + "'", fmt::format("' as {}", as),
                     fmt::format("cannot redefine existing {} '\u2026' as {}", type, as)});
      v.push_back({head + "'", "'", fmt::format("cannot redefine existing {} '\u2026'", type)});
      // This form quotes no key, so its head goes on where the others have the opening quote.
      v.push_back({head + "as dotted key-value pair", "",
                   fmt::format("cannot redefine existing {} as dotted key-value pair", type)});
    }
    return v;
  }();
  return faults;
}

// Gives the text to show for a reason, or an empty one when no entry fits, which the caller takes
// as a sign to name the scope alone.
std::string toml_reason(std::string_view reason) {
  while (!reason.empty() && reason.front() == ' ')
    reason.remove_prefix(1);
  for (const TomlFault& f : toml_faults()) {
    // Head and tail may not share characters. Without this test the 25 characters "unknown escape
    // sequence '" would match by themselves, their one quote serving both as the end of the head
    // and as the tail.
    if (reason.size() < f.head.size() + f.tail.size()) continue;
    if (text::starts_with(reason, f.head) && text::ends_with(reason, f.tail)) return f.shown;
  }
  return {};
}

}  // namespace

// `input` must be the same text the reader was given, since the line and column are counted in it
// from the error's byte offset.
std::string json(const nlohmann::json::exception& e, std::string_view input) {
  // Only parse_error carries a byte offset; the library's other exceptions are told without a
  // place.
  if (const auto* parse = dynamic_cast<const nlohmann::json::parse_error*>(&e)) {
    std::string place = json_place(parse->byte, input);
    // Id 101 is the library's syntax error, the one kind whose message json_syntax can take apart.
    // Other parse errors get a fixed sentence with the place.
    if (e.id == 101) return fmt::format("parse error{}: {}", place, json_syntax(e.what()));
    return fmt::format("parse error{}: not readable as JSON here", place);
  }
  // The number it could not hold is the file's.
  if (e.id == 406) return "number overflow";
  // Just the id is told, not e.what(), which can hold keys or other text from the document.
  return fmt::format("not readable as JSON (fault {})", e.id);
}

// For errors met while turning a value into text. Id 316 is the library's complaint about a string
// that is not UTF-8.
std::string json_write(const nlohmann::json::exception& e) {
  if (e.id == 316) return "a text in it is not valid UTF-8";
  return fmt::format("cannot be written as JSON (fault {})", e.id);
}

std::string toml(std::string_view description, std::size_t line, std::size_t column) {
  std::string out = "not valid TOML";
  constexpr std::string_view kWhile = "Error while parsing ";
  if (text::starts_with(description, kWhile)) {
    std::string_view rest = description.substr(kWhile.size());
    for (std::string_view scope : kTomlScopes) {
      // The ": " right after the scope keeps "date" from matching "date-time". Its two characters
      // are skipped along with the scope on the next line.
      if (!text::starts_with(rest, std::string(scope) + ": ")) continue;
      std::string reason = toml_reason(rest.substr(scope.size() + 2));
      out = fmt::format("Error while parsing {}", scope);
      // An unknown reason still leaves the scope told, without a dangling colon.
      if (!reason.empty()) out += ": " + reason;
      break;
    }
  }
  return fmt::format("{} (line {}, column {})", out, line, column);
}

}  // namespace bramblekey::reader_fault
