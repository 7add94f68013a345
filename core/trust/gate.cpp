#include "core/trust/gate.hpp"

#include <string_view>

#include "core/envfile/file.hpp"
#include "core/envfile/line.hpp"

namespace bramblekey::trust {

namespace fs = std::filesystem;

Gate gate(db::Db& db, const db::Workspace& workspace, std::string_view name,
          std::string_view identity, bool sensitive, bool known) {
  bool strict = sensitive || !known;
  if (!workspace.same_dir) return Gate::ask(strict);
  if (auto source = db.grant_source(workspace.id, name, identity))
    return Gate::granted(std::move(*source));
  if (strict) return Gate::ask(true);
  if (db.has_broad_grant(workspace.id, identity)) return Gate::granted("broad");
  return Gate::ask(false);
}

bool on_disk_equivalent(const fs::path& project, std::string_view env_file, std::string_view name,
                        const Secret& value) {
  try {
    std::optional<Secret> content = envfile::read_untracked(project, env_file);
    if (!content) return false;

    bool equal = false;
    envfile::for_each_line(content->view(), [&](std::string_view line) {
      if (auto e = envfile::parse_line(line); e && e->key == name)
        equal = value.equals(e->value.view());
    });
    return equal;
  } catch (...) {
    // A file that cannot be compared is no reason to skip the person's approval.
    return false;
  }
}

}  // namespace bramblekey::trust
