// What a command hands back to the dispatch once its options are parsed; a
// header of its own so that the commands need not include the command table.
#pragma once

#include <functional>

namespace bramblekey::cli {

// A handler bound to its parsed options: returns the exit code or throws.
using Runner = std::function<int()>;

}  // namespace bramblekey::cli
