// Small text helpers shared by every module: UTF-8 checks, lossy display,
// trimming and padding that counts characters.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace bramblekey::text {

bool valid_utf8(std::string_view s);
// `s` with every invalid UTF-8 sequence replaced by U+FFFD: text made fit
// for the index, a message or a JSON document, and no more. What a person
// reads at a terminal goes through for_terminal instead.
std::string lossy_utf8(std::string_view s);
// A path's bytes, the same way.
std::string lossy_utf8(const std::filesystem::path& p);
inline std::string lossy_utf8(const std::string& s) {
  return lossy_utf8(std::string_view(s));
}
inline std::string lossy_utf8(const char* s) {
  return lossy_utf8(std::string_view(s));
}

// The control characters (C0, DEL, C1) and the bidirectional formatting
// characters, with which text could move the cursor, retitle the window or
// reorder the line.
bool drives_the_terminal(char32_t cp);
// Text from outside (a path, a name, a card's or a bundle's words, an error
// that quotes them) as a terminal may be shown it: invalid UTF-8 as U+FFFD,
// and without the characters above. Applied where the text enters a line
// meant for a terminal.
std::string for_terminal(std::string_view s);
std::string for_terminal(const std::filesystem::path& p);
inline std::string for_terminal(const std::string& s) {
  return for_terminal(std::string_view(s));
}
inline std::string for_terminal(const char* s) {
  return for_terminal(std::string_view(s));
}

// Trims Unicode white space (the White_Space property) at both ends.
std::string_view trim(std::string_view s);
// Trims ASCII white space only.
std::string_view trim_ascii(std::string_view s);
// The pieces of `s` between runs of Unicode white space; none for blank text.
std::vector<std::string_view> split_ws(std::string_view s);
// Decodes the UTF-8 character that starts at s[i] into `cp` and returns its
// length in bytes, or 0 when the bytes there are not valid UTF-8.
size_t decode_at(std::string_view s, size_t i, char32_t& cp);
// Writes the UTF-8 form of the scalar value `cp` into `out` and returns its
// length in bytes (1 to 4). The caller wipes `out` when it held a secret.
size_t encode_utf8(char32_t cp, char (&out)[4]);

// Number of Unicode scalar values (characters) in valid UTF-8.
size_t char_count(std::string_view s);
// Characters, with every byte that is not valid UTF-8 counted as one.
size_t loose_char_count(std::string_view s);
// `s` padded with spaces on the right to `width` characters; never cut.
std::string pad_right(std::string_view s, size_t width);

std::string to_lower_ascii(std::string_view s);
bool is_ascii_alpha(char c);
bool is_ascii_digit(char c);
bool starts_with(std::string_view s, std::string_view prefix);
bool ends_with(std::string_view s, std::string_view suffix);
// `s` without the full stop it may end with: a text that ends a sentence of
// its own, put where the caller's sentence goes on after ". ".
std::string_view without_full_stop(std::string_view s);

inline constexpr char kLowerHex[] = "0123456789abcdef";
inline constexpr char kUpperHex[] = "0123456789ABCDEF";

// Lower-case hexadecimal of the bytes.
std::string hex(std::string_view bytes);
// The value of one hexadecimal digit of either case, or -1.
int hex_value(char c);

// How percent_decode reads its text.
struct PercentDecoding {
  // A form's "+" stands for a space ("%2B" is still a plus).
  bool plus_is_space = false;
  // A "%" without two hex digits after it makes the whole text unreadable
  // (none), instead of standing for itself.
  bool strict = false;
};
// `s` with every "%XX" escape turned into its byte; none only when strict.
std::optional<std::string> percent_decode(std::string_view s, PercentDecoding how = {});

// Appends `bytes` to `out` (anything with append(std::string_view)), every
// byte but ASCII letters, digits and "-._~" as "%XX" in upper case; straight
// into the caller's holder, so that an encoded secret leaves no copy behind.
template <typename Sink>
void append_percent_encoded(Sink& out, std::string_view bytes) {
  size_t run = 0;  // start of the bytes not yet copied
  for (size_t i = 0; i < bytes.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(bytes[i]);
    bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                c == '-' || c == '.' || c == '_' || c == '~';
    if (keep) continue;
    out.append(bytes.substr(run, i - run));
    run = i + 1;
    const char esc[3] = {'%', kUpperHex[c >> 4], kUpperHex[c & 15]};
    out.append(std::string_view(esc, 3));
  }
  out.append(bytes.substr(run));
}
// The same, as a new string.
std::string percent_encode(std::string_view bytes);

// `s` in double quotes with backslash escapes (control characters as
// \u{..}, invalid UTF-8 bytes as \xNN), so any text shows as one token.
std::string quoted(std::string_view s);

// `s` with &, < and > written as entities for HTML or XML markup, and with
// `quotes` also " and ', so that it can stand inside an attribute value.
std::string escape_markup(std::string_view s, bool quotes);

// The parts with `sep` between each two.
std::string join(const std::vector<std::string>& parts, std::string_view sep);

// The line break the lines of `content` end with, judged by its first one:
// "\r\n" in text kept with CRLF breaks, else "\n" (text without a break
// included). Lines added to a file end this way, so that it keeps one kind
// of break throughout.
std::string_view line_break_of(std::string_view content);

}  // namespace bramblekey::text
