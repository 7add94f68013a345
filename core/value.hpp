// What a value may be, whichever door it comes in by: a paste at the terminal
// or in the inbox, generation, an import, onboarding. Every door checks it
// before anything is stored, so that what the stash takes it gives back, what
// export seals import opens, and a child started by `run` gets the whole
// value (a NUL would cut it short where the redactor does not look).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace bramblekey::value {

// UTF-8 text of at least kMinChars characters and at most kMaxBytes bytes,
// with no control character but tab, line feed and carriage return.
inline constexpr size_t kMinChars = 6;
inline constexpr size_t kMaxBytes = 16384;
// The rule in words, for the refusal of a value that breaks it.
inline constexpr std::string_view kRule =
    "a value is UTF-8 text of 6 characters to 16384 bytes, with no control characters but "
    "tab, line feed and carriage return";

enum class Fault { TooLong, NotUtf8, TooShort, Control };
// The first way in which `v` breaks the rule, in the order of Fault, or none.
// The one test of the rule: a value coming in and a value already stored are
// held to it alike, so no door takes what another would refuse.
std::optional<Fault> fault(std::string_view v);
// What is wrong, as the start of a sentence ("value is not valid UTF-8 text").
std::string_view fault_text(Fault f);
// "{fault} ({rule})": what a refusal of such a value says; the value itself
// is never quoted.
std::string refusal(Fault f);
// Throws the refusal for a value that breaks the rule.
void check(std::string_view v);

}  // namespace bramblekey::value
