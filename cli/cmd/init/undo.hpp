// `init --undo`: takes out what earlier runs of init put into other
// programs' files, as the record says, and nothing the person put there.
#pragma once

namespace bramblekey::cli::cmd::init {

// The exit code: 0, or 1 when something could not be undone (it stays in
// the record for the next try).
int undo();

}  // namespace bramblekey::cli::cmd::init
