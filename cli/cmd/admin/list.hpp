// `list`: the person's inventory of every stored key the index knows. It
// never shows a value; it reads them only to judge them by the value rule and
// to index what the stash holds and the index does not know.
#pragma once

#include <string>
#include <vector>

#include "core/db/types.hpp"
#include "core/stash/stash.hpp"
#include "core/tasks/store.hpp"

namespace CLI {
class App;
}

namespace bramblekey::cli::cmd::admin {

struct ListArgs {
  bool json = false;
};
void declare_options(CLI::App& sub, ListArgs& args);
int list(ListArgs args);
// The person's table of keys, with the stale reasons, the no-verify note,
// the keys whose value came in through a limited channel (by `origins`, the
// rows that put each value in place), the keys just indexed from the stash
// (`adopted`, with those left for their card), the keys whose stored value
// breaks the value rule (`unusable`) and the count; `backend` is the stash's label.
std::string list_table(const std::vector<db::SecretMeta>& keys, const std::string& backend,
                       const std::vector<db::AuditRow>& origins = {},
                       const std::vector<tasks::Unindexed>& adopted = {},
                       const std::vector<stash::BadEntry>& unusable = {});

}  // namespace bramblekey::cli::cmd::admin
