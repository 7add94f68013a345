// `answer`: the person's way to answer a card at the terminal (paste a key,
// approve or decline keys for a directory, confirm a step), and the limited
// way an agent may answer cards of its own directory.
#pragma once

#include <optional>
#include <string>

#include "core/validate/validate.hpp"

namespace CLI {
class App;
}

namespace bramblekey::cli::cmd::answer {

// The options of `answer`, in the order of its help.
struct AnswerArgs {
  std::optional<std::string> id;
  bool stdin = false;
  bool skip_check = false;
  bool allow = false;
  bool allow_broad = false;
  bool deny = false;
  std::optional<std::string> note;
};
void declare_options(CLI::App& sub, AnswerArgs& args);

// Answers the card named by `id` (or this project's one open card) and
// prints what happened. Returns 0; every failure is an error.
int answer(AnswerArgs args);

// The provider's verdict on a stored value, for the person.
std::string describe(const validate::Liveness& l);

}  // namespace bramblekey::cli::cmd::answer
