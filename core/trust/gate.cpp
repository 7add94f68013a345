/*
 * Settles from recorded grants whether a request passes or the person is asked.
 */
#include "core/trust/gate.hpp"

#include <string_view>

namespace bramblekey::trust {

Gate gate(db::Db& db, const db::Workspace& workspace, std::string_view name,
          std::string_view identity, bool sensitive, bool known) {
  bool strict = sensitive || !known;
  if (!workspace.same_dir) return Gate::ask(strict);
  if (auto source = db.grant_source(workspace.id, name, identity))
    return Gate::granted(std::move(*source));
  // A broad grant never covers sensitive or not known requests; those pass only through the lookup
  // above.
  if (strict) return Gate::ask(true);
  if (db.has_broad_grant(workspace.id, identity)) return Gate::granted("broad");
  return Gate::ask(false);
}

}  // namespace bramblekey::trust
