#include "doctor.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "cli/notify.hpp"
#include "cli/util.hpp"
#include "core/config.hpp"
#include "core/db/db.hpp"
#include "core/error.hpp"
#include "core/names.hpp"
#include "core/project/project.hpp"
#include "core/registry.hpp"
#include "core/stash/keyring.hpp"
#include "core/sys.hpp"
#include "core/tasks/store.hpp"
#include "core/text.hpp"
#include "core/trust/roots.hpp"
#include "core/value.hpp"

namespace bramblekey::cli::cmd::doctor {
namespace {

namespace fs = std::filesystem;

// The checklist as it is printed. A ✗ is something to mend, and the exit
// code tells whether the installation can work: a ✗ of the installation
// makes it 1, so that a script reads the same verdict the person does; a
// ✗ about the directory doctor runs in (`about_here`) says nothing of it.
class Report {
 public:
  explicit Report(std::ostream& out) : out_(out) {}
  // A detail is terminal text already: each path or error in it was made
  // fit for the terminal where it was put in.
  void line(bool good, std::string_view label, std::string_view detail, bool about_here = false) {
    out_ << fmt::format("{} {:<28} {}\n", good ? "\u2713" : "\u2717", label, detail);
    failed_ = failed_ || (!good && !about_here);
  }
  void flush() { out_.flush(); }
  int exit_code() const { return failed_ ? 1 : 0; }

 private:
  std::ostream& out_;
  bool failed_ = false;
};

struct Check {
  bool good = false;
  std::string detail;
};

struct StashCheck {
  Check backend;
  // Values the stash holds but gives to no one, each with its way out.
  std::vector<stash::BadEntry> bad;
  // The stash, when it could be used.
  std::unique_ptr<stash::Stash> opened;
};

// The stash line is the exception: a keyring that cannot be used is only
// mended by knowing why, and what to do instead.
StashCheck stash_check(const config::Config& cfg) {
  std::unique_ptr<stash::Stash> st;
  try {
    st = util::open_stash(cfg);
  } catch (const std::exception& e) {
    return {{false, util::error_text(e)}, {}, {}};
  }
  std::string label = st->backend();
  if (label != "insecure-file") {
    try {
      stash::KeyringStash::auto_backend();
      stash::KeyringStash::probe();
    } catch (const std::exception& e) {
      return {{false, fmt::format("{}  ({})", label, util::error_text(e))}, {}, {}};
    }
  }
  // Every stored value is read once: one the stash would refuse to give back
  // is only found by looking.
  try {
    std::vector<stash::BadEntry> bad = st->bad_entries();
    return {{true, label}, std::move(bad), std::move(st)};
  } catch (const std::exception& e) {
    return {{false, fmt::format("{}  ({})", label, util::error_text(e))}, {}, {}};
  }
}

struct DatabaseCheck {
  Check line;
  // Keys the stash held and the index did not know: indexed now, or left
  // for the card whose paste was cut short.
  std::vector<tasks::Unindexed> adopted;
  // Why such keys could not be indexed, when they could not.
  std::optional<std::string> unadopted;
};

DatabaseCheck database_check(stash::Stash* stash) {
  try {
    db::Db db = db::Db::open_default();
    DatabaseCheck out;
    // A value only the stash knows is no key of the report's count, nor of
    // any listing or bundle: it is finished here as a request would.
    if (stash) {
      try {
        out.adopted = tasks::adopt_unindexed(db, *stash);
      } catch (const std::exception& e) {
        out.unadopted = e.what();
      }
    }
    size_t keys = 0, open_cards = 0;
    try {
      keys = db.list_secrets().size();
    } catch (const std::exception&) {
      // The index opened, which is what this line checks; the counts are extra.
    }
    try {
      open_cards = db.list_tasks(std::nullopt, true).size();
    } catch (const std::exception&) {
      // As above.
    }
    out.line = {true, fmt::format("{} secrets indexed, {} open tasks", keys, open_cards)};
    return out;
  } catch (const std::exception& e) {
    // "opening the index" alone would hide the cause a person acts on (a
    // read-only home, a file in the index's place).
    return {{false, util::error_text(e)}, {}, {}};
  }
}

Check inbox_check(const config::Config& cfg) {
  notify::InboxState state = notify::inbox_state(cfg);
  switch (state) {
    case notify::InboxState::Running: {
      // The session link opens every card: only a person at a terminal gets it.
      std::string link = util::looks_human()
                             ? util::inbox_url_human(cfg, std::nullopt, state)
                             : util::inbox_url_agent(cfg, nullptr, std::nullopt, state);
      return {true, "running (ownership verified)  " + link};
    }
    case notify::InboxState::HeldByOther:
      // One verdict and one hint, as the other states give: the notice the
      // other commands print would say the verdict again.
      return {false, fmt::format("PORT HELD BY ANOTHER PROCESS \u2014 it failed the ownership check "
                                 "(often a bramblekey inbox started under a different "
                                 "BRAMBLEKEY_HOME)  stop it, free the port, or change inbox_port "
                                 "in {}",
                                 text::for_terminal(config::config_path()))};
    case notify::InboxState::NotRunning:
      break;
  }
  return {true, "not running (starts on demand)  start it now with `bramblekey open`"};
}

// Whether the file can be read as text and holds `needle`; every failure is
// a plain no.
bool mentions(const fs::path& file, std::string_view needle) {
  std::error_code ec;
  if (fs::is_directory(file, ec)) return false;
  std::ifstream in(file, std::ios::binary);
  if (!in) return false;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return false;
  return text.find(needle) != std::string::npos;
}

std::string agents_detail() {
  std::vector<std::string> found;
  if (std::optional<fs::path> home = sys::user_home()) {
    std::error_code ec;
    // Any entry counts, a dangling link too: the skill is installed as a link.
    if (fs::exists(fs::symlink_status(*home / ".claude/skills/bramblekey/SKILL.md", ec)))
      found.emplace_back("claude-code");
    if (mentions(*home / ".codex/config.toml", "mcp_servers.bramblekey"))
      found.emplace_back("codex");
    if (mentions(*home / ".cursor/mcp.json", "bramblekey")) found.emplace_back("cursor");
    if (mentions(*home / ".gemini/settings.json", "bramblekey")) found.emplace_back("gemini-cli");
  }
  if (found.empty()) return "none configured (run `bramblekey init`)";
  std::string out;
  for (const std::string& f : found)
    out += (out.empty() ? "" : ", ") + f;
  return out;
}

Check directory_check() {
  fs::path project = project::current();
  std::optional<size_t> grants;
  try {
    db::Db db = db::Db::open_default();
    if (std::optional<db::Workspace> ws = db.find_workspace(project)) {
      try {
        grants = db.grants_for(ws->id).size();
      } catch (const std::exception&) {
        // Paired, then, with no grant that could be read.
        grants = 0;
      }
    }
  } catch (const std::exception&) {
    // An index that cannot be read has paired nothing here.
  }
  std::string shown = project::short_path(project);
  if (std::optional<std::string> why = trust::refused_root(project))
    return {false, fmt::format("{}  is {} \u2014 no keys are delivered here", shown, *why)};
  if (grants) return {true, fmt::format("{}  paired, {} grant(s)", shown, *grants)};
  return {true, shown + "  not paired yet \u2192 the first stored key asks once"};
}

fs::path running_program() {
  std::error_code ec;
  fs::path p = fs::read_symlink("/proc/self/exe", ec);
  if (ec) throw Error("cannot tell the path of the running program", ec.message());
  if (p.empty()) throw Error("cannot tell the path of the running program");
  return p;
}

}  // namespace

int doctor() {
  return doctor(std::cout);
}

int doctor(std::ostream& out) {
  Report report(out);
  bool has_config = config::Config::exists();
  config::Config cfg;
  std::string config_detail = text::for_terminal(config::config_path());
  if (!has_config) {
    config_detail += "  (run `bramblekey init`)";
    cfg = util::load_config();
  } else {
    // Settings that cannot be read are one fault among those the rest of the
    // report may find, not the end of it.
    try {
      cfg = util::load_config();
    } catch (const std::exception& e) {
      has_config = false;
      config_detail =
          fmt::format("{}  (the lines below use the default settings)", util::error_text(e));
    }
  }
  report.line(has_config, "config", config_detail);
  report.flush();

  StashCheck st = stash_check(cfg);
  report.line(st.backend.good, "stash backend", st.backend.detail);
  for (const stash::BadEntry& bad : st.bad) {
    // A key no request can name gets its one line below, with the way out
    // that works for it: no command of ours would take its name.
    if (!names::valid_key(bad.key)) continue;
    report.line(false, "stash entry",
                fmt::format("{}  {} \u2014 `{}` removes it", text::for_terminal(bad.key),
                            value::fault_text(bad.fault),
                            text::for_terminal(stash::forget_command(bad.key))));
  }

  DatabaseCheck db = database_check(st.opened.get());
  report.line(db.line.good, "database", db.line.detail);
  for (const tasks::Unindexed& m : db.adopted) {
    // An unusable value was named above, with its way out: indexed now all
    // the same, it needs no second line.
    bool named = !m.card && !m.stray &&
                 std::any_of(st.bad.begin(), st.bad.end(), [&](const stash::BadEntry& bad) {
                   return bad.key == stash::stash_key(m.key.name, m.key.identity);
                 });
    if (!named)
      report.line(!m.card && !m.stray, "stash entry", text::for_terminal(tasks::unindexed_text(m)));
  }
  if (db.unadopted)
    report.line(false, "stash entry",
                fmt::format("values the index does not know could not be indexed: {}  (run "
                            "`bramblekey doctor` again, or `bramblekey list`)",
                            util::error_text(*db.unadopted)));

  report.line(true, "registry", fmt::format("{} providers", bramblekey::registry::count()));
  if (!cfg.trust_roots.empty())
    report.line(true, "trust roots",
                fmt::format("{} in config, retired in 0.2 \u2014 each directory pairs once "
                            "instead (`bramblekey workspaces`)",
                            cfg.trust_roots.size()));

  Check inbox = inbox_check(cfg);
  report.line(inbox.good, "inbox", inbox.detail);

  report.line(true, "agents", agents_detail());

  Check here = directory_check();
  report.line(here.good, "this directory", here.detail, true);

  fs::path program = running_program();
  report.line(true, "binary", text::for_terminal(program));
  return report.exit_code();
}

}  // namespace bramblekey::cli::cmd::doctor
