// Onboarding from env files (`export --from-env DIR`): the keys a developer
// already keeps in project env files become stash entries after review. The
// tree is crawled, what was found is shown as a numbered table with a
// proposed selection, the person changes the selection line by line and
// confirms, every chosen value is checked, and the chosen keys are stored
// through the bundle entry writer (asking before a different stored value is
// replaced), then re-tested with their providers.
#pragma once

#include <cstddef>
#include <filesystem>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/cmd/bundle/from_env_parts.hpp"
#include "core/envcrawl/crawl.hpp"
#include "core/envcrawl/rows.hpp"

namespace bramblekey::cli::util {
struct App;
}

namespace bramblekey::cli::cmd::bundle {

// The options of onboarding, made by the export command from its own.
struct FromEnvArgs {
  // The directory to crawl.
  std::filesystem::path dir;
  // The base identity of everything imported.
  std::string identity = "default";
  // No provider re-test at the end, and the stored keys are not re-checked
  // before delivery either.
  bool no_verify = false;
};

// For a person at a terminal only: refuses otherwise before anything is
// opened or scanned. Opens the command context and runs `onboard` on the
// standard streams. Every ordinary end, "nothing imported" included, is 0.
int from_env(FromEnvArgs args, const FromEnvParts& parts);

// The whole onboarding once the context is open: lines are read from `in`,
// the table and messages go to `out`, the crawl's notes to `err`.
int onboard(util::App& app, const FromEnvArgs& args, std::istream& in, std::ostream& out,
            std::ostream& err, const FromEnvParts& parts);

namespace onboarding {

using envcrawl::Stored;

// A row's status text and its starting state.
struct RowStatus {
  std::string text;
  bool ticked = false;
  // The stash holds a different value under the row's key.
  bool differs = false;
};

// How the table words what a row starts as.
std::string status_text(const envcrawl::Candidate& row, envcrawl::RowState state);
// The status of the row at `index` whose key holds `stored`, as the crawl
// decides it and the table words it.
RowStatus row_status(const std::vector<envcrawl::Candidate>& rows, size_t index, Stored stored);
// The row's two lines: number, tick, name and status; then where it was seen.
std::string row_text(const std::vector<envcrawl::Candidate>& rows, size_t index, bool ticked,
                     std::string_view status);
// The numbers of the ticked rows joined by spaces, or "none".
std::string ticked_numbers(const std::vector<bool>& ticked);

// The person's selection, row by row.
struct Selection {
  std::vector<bool> ticked;
  std::vector<bool> differs;
};

enum class Choice { Done, Quit, Again };

// Applies one line typed at the selection prompt; what it shows (unknown
// tokens, the ticked rows, the goodbye) is appended to `shown`.
Choice select_line(std::string_view line, Selection& selection, std::string& shown);
// An unsigned decimal number with an optional leading "+"; none for anything
// else, a number too large to hold included.
std::optional<size_t> parse_count(std::string_view token);
// Whether a line answers a [y/N] question with yes.
bool confirmed(std::string_view line);

}  // namespace onboarding
}  // namespace bramblekey::cli::cmd::bundle
