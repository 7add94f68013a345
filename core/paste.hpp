// A pasted value as it is stored: without the white space at its ends,
// which a copy picks up (the line break after a key file, a space selected
// with a key) and no key is made of. What was taken off is said to the
// person, since a value that ends in a line break (a key file) is then
// stored without it.
#pragma once

#include <string>
#include <string_view>

#include "core/secret.hpp"

namespace bramblekey::paste {

struct Trimmed {
  Secret value;
  // What was taken off, as the end of a sentence ("trimmed a line break
  // from its end"); empty when nothing was.
  std::string removed;
};

// `raw` without its white space (Unicode) at both ends; `raw` is wiped.
Trimmed trim(Secret raw);

// The pasted text with each of its line breaks as "\n", however it came:
// a browser sends a text area's breaks as "\r\n", a terminal a pasted break
// as "\r" (or passes the text's own "\r\n", or sends a CRLF text's every
// line end as "\r\r"). `sent` is wiped.
Secret with_lf_breaks(Secret sent);

// How a run of white space reads: "a line break", "2 spaces", "a space and a
// tab" (kinds in the order they first occur; "\r\n" is one line break).
std::string describe_white_space(std::string_view run);

}  // namespace bramblekey::paste
