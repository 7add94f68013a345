/*
 * Decrypts a bundle file and merges its entries into the local stash and index, reporting as it
 * goes. The import runs in strict phases: the file is read and its header checked, the passphrase
 * opens it, and the whole payload is validated. One plan per entry is then made, with conflicts
 * settled by flag or by question, and only after that does a second loop carry the plans out.
 * Plans, entries and waiting cards are matched by index, so their order must not change in
 * between. Bindings, the closing summary and the optional provider sweep come last, and the sweep
 * picks its keys from the same plans.
 */
#include "import.hpp"

#include <fcntl.h>
#include <fmt/core.h>
#include <sys/stat.h>
#include <unistd.h>
#include <CLI/CLI.hpp>

#include <iostream>
#include <map>
#include <set>
#include <utility>
#include <vector>

#include "cli/cmd/bundle/entry.hpp"
#include "cli/platform/terminal.hpp"
#include "cli/sweep.hpp"
#include "cli/util.hpp"
#include "core/bundle/format.hpp"
#include "core/error.hpp"
#include "core/fsutil.hpp"
#include "core/project/project.hpp"
#include "core/registry.hpp"
#include "core/stash/stash.hpp"
#include "core/tasks/answer.hpp"
#include "core/tasks/store.hpp"
#include "core/text.hpp"
#include "core/validate/validate.hpp"

namespace bramblekey::cli::cmd::bundle {
namespace fs = std::filesystem;
using bramblekey::bundle::Entry;
namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

// Throws at the first entry or binding that breaks a rule. It runs before planning, so a bad last
// entry stops the import while the stash and index are still untouched.
void validate_all(const bramblekey::bundle::Payload_& payload) {
  std::set<std::string> seen;
  for (const Entry& e : payload.entries) {
    with_context("refusing the whole import", [&] { bramblekey::bundle::validate_entry(e); });
    // The shape check applies only where the registry knows the name and gives it a pattern; an
    // entry under any other name passes on validate_entry alone.
    const registry::Provider* known = registry::lookup(e.name);
    if (known && known->pattern && !validate::matches_pattern(*known->pattern, e.value.view()))
      throw Error(fmt::format(
          "entry {}@{} does not match the expected shape for {}; refusing the whole import", e.name,
          e.identity, e.name));
    // Two values for one key: whichever came last would win, unseen.
    if (!seen.insert(stash::stash_key(e.name, e.identity)).second)
      throw Error(fmt::format("the bundle holds {}@{} twice; refusing the whole import", e.name,
                              e.identity));
  }
  for (const bramblekey::bundle::Binding& b : payload.bindings)
    with_context("refusing the whole import", [&] { bramblekey::bundle::validate_binding(b); });
}

// Matches on the start of the reason, so text after the phrase is allowed. An entry that is stale
// for another reason gives false, and plan_for then leaves an equal key as it is.
bool rotation_asked(const Entry& e) {
  return e.stale && e.stale_reason && text::starts_with(*e.stale_reason, "you asked to rotate it");
}

// Settles one conflict at the terminal. Only "y" or "Y", after trimming, replaces; an empty line,
// "yes" or anything else keeps the local value. With a waiting card, the question names that card
// instead of the stored date.
Plan ask_about_conflict(util::App& app, const Entry& e, const std::optional<db::Task>& waits) {
  // The index may have no row for a value the stash holds, so `here` can be empty; the date is
  // then left blank.
  std::optional<db::SecretMeta> here = app.db.get_secret(e.name, e.identity);
  std::string held =
      waits ? fmt::format(
                  "the value a paste for card {} left when it was cut short, which waits "
                  "for that card",
                  waits->id)
            : fmt::format("stored {}{}", here ? here->created : "",
                          here && here->stale ? ", STALE" : "");
  std::cout << fmt::format(
      "{}@{} differs from what this machine has (here: {}; bundle: stored {}{}) \u2014 "
      "replace it? [y/N] ",
      e.name, e.identity, held, text::for_terminal(e.created), e.stale ? ", stale" : "");
  std::cout.flush();
  // If the question could not be written, no answer is read, because the person would be answering
  // something they never saw.
  if (!std::cout) throw Error("writing standard output failed");
  std::string line;
  if (!std::getline(std::cin, line)) {
    // End of input counts as "no", but a failed read ends the import. Planning comes before the
    // writes, so no entry has been stored at that point.
    if (std::cin.bad()) throw Error("reading standard input failed");
    return Plan::KeepOurs;
  }
  std::string_view answer = text::trim(line);
  return answer == "y" || answer == "Y" ? Plan::Replace : Plan::KeepOurs;
}

// The stash as planning reads it: every entry's key asked for at once where
// the backend can answer them together (the plaintext file is then read and
// parsed once, not once per entry); planning writes nothing, so one reading
// is what every entry would see.
class StashView {
 public:
  // Results come back in the order of the keys asked for, which is why index k pairs them. If the
  // backend gives no joint answer, `held_` stays empty and holds() asks the stash key by key.
  StashView(stash::Stash& stash, const std::vector<Entry>& entries) : stash_(stash) {
    std::vector<std::string> keys;
    for (const Entry& e : entries)
      keys.push_back(stash::stash_key(e.name, e.identity));
    if (auto together = stash.get_together(keys))
      for (size_t k = 0; k < keys.size(); ++k)
        held_.insert_or_assign(keys[k], std::move((*together)[k]));
  }
  // What is stored under the key, set against the bundle's `value`.
  stash::Holds holds(const std::string& key, const Secret& value) {
    auto it = held_.find(key);
    // A key absent from the map was never read in bulk, while a key present with no value was read
    // and found empty. Only the first case needs another lookup.
    if (it == held_.end()) return stash::holds(stash_, key, value);
    if (!it->second) return stash::Holds::Nothing;
    return *it->second == value ? stash::Holds::Same : stash::Holds::Other;
  }

 private:
  stash::Stash& stash_;
  std::map<std::string, std::optional<Secret>> held_;
};

// Decides one entry without writing. The tests narrow step by step: nothing stored gives Add, an
// equal value without an index row gives Record, a different value is a conflict, and what remains
// is equal and indexed. `waits` is filled only for a conflict.
Plan plan_for(util::App& app, StashView& stash, const std::set<std::string>& indexed,
              const Entry& e, const ImportArgs& args, std::optional<db::Task>& waits) {
  std::string key = stash::stash_key(e.name, e.identity);
  stash::Holds held = stash.holds(key, e.value);
  if (held == stash::Holds::Nothing) return Plan::Add;
  if (held == stash::Holds::Same && !indexed.count(key)) return Plan::Record;
  if (held == stash::Holds::Other) {
    // A value a paste cut short left here waits for its card; replacing it
    // ends that card.
    waits = tasks::cut_short_card(app.db, *app.stash, e.name, e.identity);
    if (args.keep_existing) return Plan::KeepOurs;
    if (args.replace) return Plan::Replace;
    return ask_about_conflict(app, e, waits);
  }
  // From here the value is equal and indexed, so only the stale mark can differ. A key already
  // stale here keeps its own mark and reason; otherwise a requested rotation is carried over.
  if (!rotation_asked(e)) return Plan::Keep;
  std::optional<db::SecretMeta> here = app.db.get_secret(e.name, e.identity);
  return here && here->stale ? Plan::Keep : Plan::MarkStale;
}

// Returns how many bindings were set. Without `apply` it only lists them. A path that is relative
// or is no directory on this machine is skipped without a message, though the closing summary
// still counts it in the total.
size_t apply_bindings(util::App& app, const std::vector<bramblekey::bundle::Binding>& bindings,
                      bool apply) {
  size_t applied = 0;
  for (const auto& b : bindings) {
    fs::path project = b.project;
    if (!project.is_absolute() || !fsutil::is_dir(project)) continue;
    std::string where = project::short_path(project);
    if (!apply) {
      std::cout << fmt::format("  binding NOT applied (use --apply-bindings): {} \u2192 {}@{}\n",
                               where, text::for_terminal(b.name), text::for_terminal(b.identity));
      continue;
    }
    // A binding is stored under the workspace's id, so a directory that has no workspace here can
    // only be reported.
    std::optional<db::Workspace> ws = app.db.find_workspace(project);
    if (!ws) {
      std::cout << fmt::format(
          "  binding NOT applied (directory not paired on this machine yet): {} \u2192 {}@{}\n",
          where, text::for_terminal(b.name), text::for_terminal(b.identity));
      continue;
    }
    app.db.set_binding(ws->id, b.name, b.identity);
    ++applied;
    std::cout << fmt::format("  binding applied: {} \u2192 {}@{}\n", where,
                             text::for_terminal(b.name), text::for_terminal(b.identity));
  }
  return applied;
}

}  // namespace

void declare_options(CLI::App& sub, ImportArgs& a) {
  sub.add_option("BUNDLE", a.bundle)->required()->type_name("BUNDLE");
  CLI::Option* keep =
      sub.add_flag("--keep-existing", a.keep_existing,
                   "On a conflict (same name, different value) keep what this machine has");
  CLI::Option* replace =
      sub.add_flag("--replace", a.replace, "On a conflict, take the bundle's value");
  // The two flags contradict each other, so the parser refuses them together; plan_for can then
  // test them in either order.
  keep->excludes(replace);
  replace->excludes(keep);
  sub.add_flag("--no-verify", a.no_verify,
               "Skip the liveness sweep after import. Imported keys are then not re-checked "
               "before use either, until `bramblekey check` accepts them");
  sub.add_flag("--apply-bindings", a.apply_bindings,
               "Also apply the bundle's project bindings (which identity a project uses). Off by "
               "default: a binding changes which value a project receives, so it is listed, not "
               "applied");
}

std::string read_bundle_file(const fs::path& path) {
  const std::string context = fmt::format("reading {}", text::lossy_utf8(path));
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) throw sys_error(errno, context);
  if (!S_ISREG(st.st_mode)) throw Error(context, "not a regular file");
  auto too_large = [&](std::string size) {
    return Error(
        fmt::format("{} is {} bytes; a bundle is never that large", text::lossy_utf8(path), size));
  };
  // The limit itself is allowed: 64 << 20 is 67108864 bytes, so a file of that size passes and one
  // of 67108865 is refused before it is opened.
  if (static_cast<std::uint64_t>(st.st_size) > kMaxBundleBytes)
    throw too_large(std::to_string(st.st_size));
  // Opened without blocking and checked again: what was stat'ed may have
  // been swapped for a FIFO or a device since.
  fsutil::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd) throw sys_error(errno, context);
  if (::fstat(fd.get(), &st) != 0) throw sys_error(errno, context);
  if (!S_ISREG(st.st_mode)) throw Error(context, "not a regular file");
  std::string bytes;
  bytes.reserve(static_cast<size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      // A signal can interrupt the read before any data arrives; that is no failure, so the read
      // is tried again.
      if (errno == EINTR) continue;
      throw sys_error(errno, context);
    }
    if (n == 0) break;
    bytes.append(buf, static_cast<size_t>(n));
    // A file that grew after the check is never read past the limit.
    if (bytes.size() > kMaxBundleBytes)
      throw too_large(fmt::format("more than {}", kMaxBundleBytes));
  }
  return bytes;
}

int import_bundle(ImportArgs args) {
  util::require_human("import", "it handles every value in the stash");
  util::App app = util::App::open();
  const std::string path_text = text::lossy_utf8(args.bundle);
  std::string bytes = read_bundle_file(args.bundle);
  // A file that is no bundle, or one this program will not open, is told
  // before the person types a passphrase for nothing.
  bramblekey::bundle::check_header(bytes);
  bramblekey::bundle::Payload_ payload;
  {
    // The inner block ends the passphrase's lifetime as soon as the payload is open, so it does
    // not stay around through the questions and writes that follow.
    Secret passphrase = platform::terminal::read_hidden("passphrase: ");
    payload = bramblekey::bundle::open(bytes, passphrase);
  }
  std::cout << fmt::format("bundle from {} ({} entries, {} bindings)\n",
                           text::for_terminal(payload.created), payload.entries.size(),
                           payload.bindings.size());
  if (payload.entries.size() > kMaxEntries)
    throw Error(fmt::format("bundle has {} entries; refusing more than {}", payload.entries.size(),
                            kMaxEntries));
  validate_all(payload);
  for (Entry& e : payload.entries)
    bramblekey::bundle::clean_entry(e);

  std::vector<Plan> plans;
  plans.reserve(payload.entries.size());
  // Parallel to `plans`: slot k holds the card whose cut-short value entry k conflicts with, or
  // nothing.
  std::vector<std::optional<db::Task>> waiting(payload.entries.size());
  {
    // The view is a snapshot of the stash and is valid only while nothing is written, so its block
    // closes before the apply loop starts.
    StashView view(*app.stash, payload.entries);
    std::set<std::string> indexed;
    for (const db::SecretMeta& m : app.db.list_secrets())
      indexed.insert(stash::stash_key(m.name, m.identity));
    for (size_t k = 0; k < payload.entries.size(); ++k)
      plans.push_back(plan_for(app, view, indexed, payload.entries[k], args, waiting[k]));
  }

  size_t added = 0, replaced = 0, unchanged = 0, kept = 0;
  const std::string source = fmt::format("from {}", path_text);
  // Entries are written one at a time with no rollback: if the writer throws at the third entry,
  // the first two stay stored.
  for (size_t k = 0; k < plans.size(); ++k) {
    const Entry& e = payload.entries[k];
    switch (plans[k]) {
      case Plan::Record:
        std::cout << fmt::format(
            "  {}@{}: in the stash but not in this home's index (a store cut short); recorded\n",
            e.name, e.identity);
        // The value is already in the stash, but going through the writer again is what gives the
        // key its index row. It is counted as added.
        [[fallthrough]];
      case Plan::Add:
      case Plan::Replace:
        // The writer names the key in its error, and what it left.
        apply_entry(app, e, source, args.no_verify);
        // The conditional yields the counter itself, so exactly one of the two goes up; Add and
        // Record share `added`.
        ++(plans[k] == Plan::Replace ? replaced : added);
        if (plans[k] == Plan::Replace && waiting[k]) {
          // The cards open for the key ask for what is stored now: their
          // requests receive it where a grant allows, or ask for approval.
          tasks::close_cards_for(app.db, e.name, e.identity, tasks::kImportedNote);
          std::cout << fmt::format(
              "  {}@{}: replaced the value a paste for card {} left when it was cut short; card "
              "{} is closed\n",
              e.name, e.identity, waiting[k]->id, waiting[k]->id);
        }
        break;
      case Plan::MarkStale:
        // Only the index changes here, since the stored value already equals the bundle's. The
        // entry therefore counts as unchanged.
        app.db.mark_stale(e.name, e.identity, true, e.stale_reason, stale_source_of(e));
        std::cout << fmt::format(
            "  {}@{}: same value, marked for rotation as on the exporting machine\n", e.name,
            e.identity);
        ++unchanged;
        break;
      case Plan::Keep:
        ++unchanged;
        break;
      case Plan::KeepOurs:
        ++kept;
        break;
    }
  }

  // A value kept over the bundle's may be one the index never knew; it is
  // finished as any reader finishes it. The entries are in place either way,
  // so a failure here is told, not the end of the import.
  try {
    for (const tasks::Unindexed& m : tasks::adopt_unindexed(app.db, *app.stash))
      std::cout << "  " << text::for_terminal(tasks::unindexed_text(m)) << "\n";
  } catch (const Error& e) {
    util::tell_failure(std::cerr, e, "; `bramblekey list` tries again");
  }

  size_t applied = apply_bindings(app, payload.bindings, args.apply_bindings);
  std::cout << fmt::format(
      "\u2713 {} added, {} replaced, {} unchanged, {} kept; {} of {} bindings applied\n", added,
      replaced, unchanged, kept, applied, payload.bindings.size());

  // A key left as this machine has it, whatever the reason, is only checked
  // again when it is stale here.
  auto left_alone = [](Plan p) { return p == Plan::Keep || p == Plan::KeepOurs; };
  // Two passes build the list. The first takes keys just stored, unless the bundle marks them
  // stale. MarkStale entries never pass it, as that plan requires a stale entry.
  Pairs recheck;
  for (size_t k = 0; k < plans.size(); ++k) {
    const Entry& e = payload.entries[k];
    if (!left_alone(plans[k]) && !e.stale) recheck.emplace_back(e.name, e.identity);
  }
  for (size_t k = 0; k < plans.size(); ++k) {
    const Entry& e = payload.entries[k];
    if (!left_alone(plans[k]) || e.stale) continue;
    std::optional<db::SecretMeta> here = app.db.get_secret(e.name, e.identity);
    // A key marked stale by "rotate" is left out: its person wants it replaced, and a provider
    // still accepting it would not settle that.
    if (here && here->stale && here->stale_source != "rotate")
      recheck.emplace_back(e.name, e.identity);
  }
  if (!args.no_verify && !recheck.empty()) {
    std::cout << "verifying imported keys against their providers (--no-verify to skip)\u2026\n";
    sweep::pairs(app, recheck, true);
  }
  std::cout << fmt::format("delete {} when you are done with it\n",
                           text::for_terminal(args.bundle));
  return 0;
}

}  // namespace bramblekey::cli::cmd::bundle
