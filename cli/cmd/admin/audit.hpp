// `audit`: the newest rows of the audit log, for the person; never a value.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/db/types.hpp"

namespace CLI {
class App;
}

namespace bramblekey::cli::cmd::admin {

struct AuditArgs {
  std::uint64_t limit = 30;
  bool json = false;
};
void declare_options(CLI::App& sub, AuditArgs& args);
int audit(AuditArgs args);
// One line per row, as shown to the person.
std::string audit_lines(const std::vector<db::AuditRow>& rows);
// The rows as one JSON document, every key present and sorted.
std::string audit_json(const std::vector<db::AuditRow>& rows);

}  // namespace bramblekey::cli::cmd::admin
