// The hidden-input prompt and terminal tests. Pasted values and passphrases
// are read from the controlling terminal (never standard input, which an agent
// may be feeding) with echo off, into a wiping holder.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string_view>

#include "core/secret.hpp"

namespace bramblekey::cli::platform::terminal {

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

// A value given at the hidden prompt.
struct Paste {
  // What was typed or pasted; a paste of several lines keeps its line breaks,
  // each as "\n" however the terminal sent it ("\r", or the text's own
  // "\r\n"). Empty when `several_lines`.
  Secret text;
  // More lines came after the first, and the terminal did not mark them as
  // one paste: a key file pasted into a terminal that sends it line by line.
  // Nothing of it is returned, and what came is read off and dropped, so
  // that no line of a key reaches the shell as a command once the program
  // ends.
  bool several_lines = false;
  // A line reached kMaxLineBytes and may have been cut short. Inside a
  // marked paste the prompt stops there (the end mark may have been dropped
  // with the rest of the line): what follows is read off and dropped, and
  // `text` is empty.
  bool maybe_cut = false;
};

// How long after the Enter that ends the line more input counts as the rest
// of a paste: a paste arrives in one burst, long before a person types on.
inline constexpr std::chrono::milliseconds kPasteSettle{200};

// Reads a value at the hidden prompt. While it reads, the terminal is asked
// to mark pastes (bracketed paste): a terminal that does so has a paste of
// several lines carried whole, to the end of the paste (and the Enter after
// it unless the paste ends with a line break). One that does not sends a
// paste line by line, so where it ends cannot be known: several lines are
// refused (`several_lines`), as is a first line that opens a block of lines
// ("-----BEGIN ...") whatever follows. Input that ends inside a paste is an
// error: what came of it may be any part of it. Otherwise as read_hidden.
Paste read_paste(std::string_view prompt, std::chrono::milliseconds settle = kPasteSettle);

// Whether the descriptor is a terminal.
bool is_tty(int fd);

}  // namespace bramblekey::cli::platform::terminal
