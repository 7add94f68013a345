#include "list.hpp"

#include <fmt/core.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <iostream>
#include <nlohmann/json.hpp>

#include "cli/util.hpp"
#include "core/config.hpp"
#include "core/db/audit.hpp"
#include "core/project/project.hpp"
#include "core/tasks/answer.hpp"
#include "core/tasks/store.hpp"
#include "core/text.hpp"

namespace bramblekey::cli::cmd::admin {
namespace {

std::string flags_of(const db::SecretMeta& k, bool unusable) {
  std::vector<std::string> flags;
  if (k.sensitive) flags.emplace_back("sensitive");
  if (k.stale) flags.emplace_back("STALE");
  if (unusable) flags.emplace_back("UNUSABLE");
  if (k.verify_off) flags.emplace_back("no-verify");
  return text::join(flags, ",");
}

const stash::BadEntry* bad_entry_of(const db::SecretMeta& k,
                                    const std::vector<stash::BadEntry>& unusable) {
  std::string key = stash::stash_key(k.name, k.identity);
  auto it = std::find_if(unusable.begin(), unusable.end(),
                         [&](const stash::BadEntry& b) { return b.key == key; });
  return it == unusable.end() ? nullptr : &*it;
}

}  // namespace

void declare_options(CLI::App& sub, ListArgs& args) {
  sub.add_flag("--json", args.json);
}

std::string list_table(const std::vector<db::SecretMeta>& keys, const std::string& backend,
                       const std::vector<db::AuditRow>& origins,
                       const std::vector<tasks::Unindexed>& adopted,
                       const std::vector<stash::BadEntry>& unusable) {
  // The identities a generated key gets (the project's name and a hash) are
  // longer than the usual labels: the column grows to the longest one shown.
  size_t identity_width = 10;
  for (const db::SecretMeta& k : keys)
    identity_width = std::max(identity_width, text::char_count(k.identity));
  std::string out = fmt::format("{} {} {} {} LAST USED\n", text::pad_right("NAME", 36),
                                text::pad_right("IDENTITY", identity_width),
                                text::pad_right("PROVIDER", 18), text::pad_right("FLAGS", 24));
  for (const db::SecretMeta& k : keys)
    out += fmt::format("{} {} {} {} {}\n", text::pad_right(k.name, 36),
                       text::pad_right(k.identity, identity_width),
                       text::pad_right(text::for_terminal(k.provider.value_or("")), 18),
                       text::pad_right(flags_of(k, bad_entry_of(k, unusable)), 24),
                       text::for_terminal(k.last_used.value_or("")));
  bool any_unverified = false;
  for (const db::SecretMeta& k : keys) {
    if (k.stale)
      out += fmt::format("  {}@{}: {}\n", k.name, k.identity,
                         text::for_terminal(k.stale_reason.value_or("stale")));
    any_unverified = any_unverified || k.verify_off;
  }
  // The verdict a request for such a key ends with, and its way out.
  for (const db::SecretMeta& k : keys)
    if (const stash::BadEntry* bad = bad_entry_of(k, unusable))
      out += "  " + text::for_terminal(stash::unusable_text(*bad)) + "\n";
  if (any_unverified)
    out +=
        "  no-verify: stored with --skip-check / --no-verify, so it is not re-checked before use; "
        "`bramblekey check NAME` turns that back on once the provider accepts it\n";
  // A value an agent's channel put in place is not one the person gave.
  for (const db::SecretMeta& k : keys)
    for (const db::AuditRow& r : origins) {
      if (r.name != k.name || r.identity.value_or("default") != k.identity) continue;
      if (r.action != db::action::kStore || !r.detail) continue;
      std::optional<tasks::Channel> via = tasks::channel_of_detail(*r.detail);
      if (!via || !tasks::is_limited(*via)) continue;
      out += fmt::format("  {}@{}: {}, for {} in {}, on {}\n", k.name, k.identity, *r.detail,
                         r.agent.value_or("?"), r.project ? project::short_path(*r.project) : "?",
                         r.ts);
    }
  for (const tasks::Unindexed& k : adopted)
    out += "  " + text::for_terminal(tasks::unindexed_text(k)) + "\n";
  out += fmt::format("\n{} secrets in the {} stash (values never shown)\n", keys.size(), backend);
  return out;
}

int list(ListArgs args) {
  util::require_human("list", "it is an inventory of every key you hold");
  util::App app = util::App::open();
  std::vector<db::SecretMeta> keys = app.db.list_secrets();
  // A value the stash holds and the index does not know (a store cut short)
  // is listed too: indexed now, as a request for it would.
  std::vector<tasks::Unindexed> adopted = tasks::adopt_unindexed(app.db, *app.stash, keys);
  if (tasks::any_adopted(adopted)) keys = app.db.list_secrets();
  // A key whose stored value no request delivers is marked as such.
  std::vector<stash::BadEntry> unusable = app.stash->bad_entries();
  if (args.json) {
    // The records stay the index's own; what they cannot say goes beside them.
    for (const tasks::Unindexed& k : adopted)
      std::cerr << "bramblekey: " << text::for_terminal(tasks::unindexed_text(k)) << "\n";
    for (const db::SecretMeta& k : keys)
      if (const stash::BadEntry* bad = bad_entry_of(k, unusable))
        std::cerr << "bramblekey: " << text::for_terminal(stash::unusable_text(*bad)) << "\n";
    nlohmann::ordered_json j = nlohmann::ordered_json::array();
    for (const db::SecretMeta& k : keys)
      j.push_back(k);
    std::cout << util::json_document(j);
  } else if (keys.empty()) {
    std::cout << fmt::format(
        "no secrets indexed in {}. Run `bramblekey need SOME_KEY` from a project to start.\n"
        "(the {} stash itself is per-user; a key stored under another BRAMBLEKEY_HOME is adopted "
        "here, and listed, the first time a project needs it)\n",
        text::for_terminal(config::config_dir()), app.stash->backend());
    for (const tasks::Unindexed& k : adopted)
      std::cout << "  " << text::for_terminal(tasks::unindexed_text(k)) << "\n";
  } else {
    std::cout << list_table(keys, app.stash->backend(), app.db.value_origins(), adopted, unusable);
  }
  return 0;
}

}  // namespace bramblekey::cli::cmd::admin
