// The hidden-input prompt and terminal tests. Pasted values and passphrases
// are read from the controlling terminal (never standard input, which an agent
// may be feeding) with echo off, into a wiping holder.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

#include "core/secret.hpp"

namespace bramblekey::terminal {

// Writes `prompt` to the controlling terminal, reads one line there with echo
// off and returns it without its line end. The terminal's settings are
// restored on every path, Ctrl-C included. Throws the input/output error when
// there is no controlling terminal, and refuses (before prompting) a terminal
// on which echo cannot be turned off.
Secret read_hidden(std::string_view prompt);
// The same, but none when input ends (Ctrl-D) before the line does: no
// answer was given, which a caller must not take for an empty one.
std::optional<Secret> read_hidden_line(std::string_view prompt);

// The most bytes of one line a terminal passes to the prompt: the line
// discipline keeps 4095 and drops the rest of a longer line without a word,
// so a line this long may have been cut short.
inline constexpr size_t kMaxLineBytes = 4095;

// Whether the descriptor is a terminal.
bool is_tty(int fd);

}  // namespace bramblekey::terminal
