#include "identity.hpp"

#include "core/need/request.hpp"
#include "core/registry.hpp"

namespace bramblekey::cli::cmd::admin {

const char* const kIdentityHelp =
    "Which identity (defaults to this project's binding, else `default`)";

std::string resolve_identity(util::App& app, const std::filesystem::path& project,
                             std::string_view name, const std::optional<std::string>& explicit_id) {
  // An identity the person named is the one acted on, as given.
  if (explicit_id) return *explicit_id;
  // A generated value is kept per project: without a named identity, the
  // key acted on must be the one the request delivered.
  const registry::Provider* entry = registry::lookup(name);
  if (entry && entry->generate) return bramblekey::need::project_identity(project);
  if (std::optional<db::Workspace> ws = app.db.find_workspace(project))
    if (std::optional<std::string> bound = app.db.binding(ws->id, name)) return *bound;
  return "default";
}

}  // namespace bramblekey::cli::cmd::admin
