// The request decision: what happens when an agent asks for keys by name.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/db/db.hpp"
#include "core/need/types.hpp"
#include "core/tasks/types.hpp"

namespace bramblekey::need {

// Decides a request for `names` from an agent working in `project`: one
// outcome per name, in the order of `names`. Provider checks made at
// delivery share a fresh budget.
std::vector<Outcome> need(const tasks::Ctx& ctx, const fs::path& project, std::string_view agent,
                          const std::vector<std::string>& names, const NeedOpts& opts);
// The same with a budget the caller shares across several requests. The
// agent label is used as given (clean it with clean_agent first).
std::vector<Outcome> need_with_budget(const tasks::Ctx& ctx, const fs::path& project,
                                      std::string_view agent, const std::vector<std::string>& names,
                                      const NeedOpts& opts, Budget& budget);

// 1 to 128 bytes: an ASCII letter or "_", then ASCII letters, digits or "_".
bool valid_name(std::string_view name);
// The refusals a request gives for a name that is not an environment
// variable name, and for an identity outside 1 to 64 ASCII letters, digits,
// "-" or "_": what may be stored for a later request must pass them too.
void check_name(std::string_view name);
void check_identity(std::string_view identity);
// Throws the refusal for a directory that is never served as a project
// (the home, the filesystem root, ...); returns otherwise.
void refuse_unserved(const fs::path& root);
// The identity under which a generated value is kept for one project: a
// slug of the directory's name, "-" and six hexadecimal digits of the
// SHA-256 of the path's bytes.
std::string project_identity(const fs::path& project);
// The newest approval card (not a one-time one) declined here after `since`
// that lists the key or its bare name.
std::optional<db::Task> denied_card_for(db::Db& db, std::string_view project, std::string_view key,
                                        std::string_view since);

}  // namespace bramblekey::need
