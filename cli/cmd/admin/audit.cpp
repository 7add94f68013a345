/*
 * Prints rows of the audit log as aligned text or as one JSON array. The command first requires a
 * human caller, then opens the app, fetches rows up to the requested limit and passes them to one
 * of two formatters. Both formatters work only on the rows given to them and keep their order. The
 * limit is checked as text while options are parsed, before it becomes a number.
 */
#include "audit.hpp"

#include <fmt/core.h>

#include <CLI/CLI.hpp>
#include <charconv>
#include <cstdint>
#include <iostream>
#include <nlohmann/json.hpp>

#include "cli/util.hpp"
#include "core/project/project.hpp"
#include "core/text.hpp"

namespace bramblekey::cli::cmd::admin {
namespace {

// A row without a name gives an empty string, so its column is just padding. API_KEY with identity
// "work" gives "API_KEY@work"; with "default" or no identity it stays "API_KEY".
std::string who(const db::AuditRow& r) {
  if (!r.name) return {};
  if (!r.identity || *r.identity == "default") return *r.name;
  return *r.name + "@" + *r.identity;
}

nlohmann::json text_or_null(const std::optional<std::string>& v) {
  return v ? nlohmann::json(*v) : nlohmann::json(nullptr);
}

// A count of rows is decimal digits that fit in 64 bits; CLI11 on its own
// would take "-1" into an unsigned option as its two's complement, and a
// number too large as the largest one.
const CLI::Validator kWholeNumber(
    [](std::string& s) -> std::string {
      // The empty string needs its own test, because find_first_not_of also returns npos for it.
      bool digits = !s.empty() && s.find_first_not_of("0123456789") == std::string::npos;
      if (!digits) return "Value " + s + " is not a non-negative whole number";
      std::uint64_t n = 0;
      auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n, 10);
      // 18446744073709551615 still passes; one more makes from_chars report out of range.
      if (ec != std::errc() || end != s.data() + s.size())
        return "Value " + s + " is more rows than fit in 64 bits";
      return {};
    },
    "");

}  // namespace

void declare_options(CLI::App& sub, AuditArgs& args) {
  // default_str sets only the text shown in help; the value used comes from the initializer of
  // AuditArgs::limit, so the two must change together.
  sub.add_option("--limit", args.limit)->type_name("LIMIT")->check(kWholeNumber)->default_str("30");
  sub.add_flag("--json", args.json,
               "One JSON object per row (ts, project, agent, action, name, identity, detail)");
}

std::string audit_lines(const std::vector<db::AuditRow>& rows) {
  std::string out;
  for (const db::AuditRow& r : rows)
    out += fmt::format("{}  {} {} {} {} {}{}\n", r.ts, text::pad_right(r.action, 14),
                       text::pad_right(who(r), 30),
                       text::pad_right(r.project ? project::short_path(*r.project) : "", 24),
                       text::pad_right(text::for_terminal(r.agent.value_or("")), 12),
                       text::for_terminal(r.detail.value_or("")),
                       r.grant_source ? fmt::format(" [via {}]", *r.grant_source) : "");
  return out;
}

std::string audit_json(const std::vector<db::AuditRow>& rows) {
  // Starting from an explicit array makes an empty log print as [] instead of null.
  nlohmann::json j = nlohmann::json::array();
  for (const db::AuditRow& r : rows)
    j.push_back({{"ts", r.ts},
                 {"project", text_or_null(r.project)},
                 {"agent", text_or_null(r.agent)},
                 {"action", r.action},
                 {"name", text_or_null(r.name)},
                 {"identity", text_or_null(r.identity)},
                 {"detail", text_or_null(r.detail)},
                 {"grant_source", text_or_null(r.grant_source)}});
  return util::json_document(j);
}

int audit(AuditArgs args) {
  util::require_human("audit", "it lists every directory and key");
  util::App app = util::App::open();
  std::vector<db::AuditRow> rows = app.db.recent_audit(args.limit);
  std::cout << (args.json ? audit_json(rows) : audit_lines(rows));
  return 0;
}

}  // namespace bramblekey::cli::cmd::admin
