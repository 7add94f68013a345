// The request decision: what happens when an agent asks for keys by name.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/db/db.hpp"
#include "core/need/types.hpp"
#include "core/tasks/types.hpp"

namespace bramblekey::need {

// The most keys one request may name. The registry knows 79 names and an
// honest request names a few; one past this would only bury the person in
// cards.
inline constexpr size_t kMaxNames = 100;

// Decides a request for the keys `wanted` from an agent working in
// `project`: one outcome per key, in the order of `wanted`. Each key gets its
// own identity and card text; identities are worked out once, the stash is
// read for all keys together, git is asked once per env file, and keys that
// need the same kind of approval share one card. Provider checks made at
// delivery draw on `budget`, which the caller may share across requests. The
// agent label is used as given (clean it with clean_agent first).
//
// Refused before any key is decided: more than kMaxNames keys, a name that
// is not an environment variable name, a bad explicit identity, a name asked
// for under two identities, and a directory that is missing or never served.
// Once keys are being decided, a failure is the key's failure in the result,
// beside the outcomes of the keys decided: a stored value that cannot be
// used, or a record that fails after the value was written, holds up none
// of the other keys; any other failure ends the decisions there. No card is
// filed while the env file would refuse every value (a link, a file git
// tracks, a missing directory, ...): each key that would wait on one fails
// with that refusal instead, judged once for the request.
Result request(const tasks::Ctx& ctx, const fs::path& project, std::string_view agent,
               const std::vector<Wanted>& wanted, const Mode& mode, Budget& budget);
// The same for `names` under the options' identity and card text, with a
// fresh budget.
Result need(const tasks::Ctx& ctx, const fs::path& project, std::string_view agent,
            const std::vector<std::string>& names, const NeedOpts& opts);

// Throws the refusal for a directory that is never served as a project
// (the home, the filesystem root, ...); returns otherwise.
void refuse_unserved(const fs::path& root);
// The identity under which a generated value is kept for one project: a
// slug of the directory's name, "-" and six hexadecimal digits of the
// SHA-256 of the path's bytes.
std::string project_identity(const fs::path& project);
// The identity an agent means for `name` in a directory whose workspace is
// `ws` (none: never paired): `given`, else the directory's binding, else
// "default". Names with a generation rule are kept under project_identity
// instead when requested.
std::string named_identity(db::Db& db, const db::Workspace* ws, std::string_view name,
                           const std::optional<std::string>& given);
// The newest approval card (not a one-time one) declined here after `since`
// that lists the key or its bare name.
std::optional<db::Task> denied_card_for(db::Db& db, std::string_view project, std::string_view key,
                                        std::string_view since);

}  // namespace bramblekey::need
