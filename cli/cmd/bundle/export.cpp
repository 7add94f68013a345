/*
 * Seals the stored values, their index rows and the project bindings into one file, or, with
 * --from-env, hands over to the onboarding that reads keys in from env files. export_bundle fixes
 * the target path first, then completes the index, reads the values and gathers those outside the
 * value rule. Only when there are none of these does it ask for a passphrase, seal the payload,
 * write it in one step and add the audit row. Onboarding takes another path: it fills a
 * FromEnvParts with callbacks to the entry check, the entry writer and the sweep.
 */
#include "export.hpp"

#include <fmt/core.h>
#include <CLI/CLI.hpp>

#include <iostream>
#include <system_error>

#include "cli/cmd/bundle/entry.hpp"
#include "cli/cmd/bundle/from_env.hpp"
#include "cli/platform/terminal.hpp"
#include "cli/sweep.hpp"
#include "cli/util.hpp"
#include "core/bundle/format.hpp"
#include "core/clock.hpp"
#include "core/db/audit.hpp"
#include "core/envfile/git.hpp"
#include "core/error.hpp"
#include "core/fsutil.hpp"
#include "core/tasks/store.hpp"
#include "core/text.hpp"
#include "core/value.hpp"

namespace bramblekey::cli::cmd::bundle {
namespace fs = std::filesystem;
namespace {

// Onboarding stores through the same entry writer as `import` and re-tests
// with the same sweep as `check`.
int onboard_from_env(const ExportArgs& a) {
  FromEnvParts parts;
  // Clones the value because the same NewKey is turned into an entry twice, once to be checked and
  // once to be stored. Fields not set here keep their defaults; apply_entry later takes a missing
  // source url from the registry.
  auto entry_of = [](const NewKey& key) {
    bramblekey::bundle::Entry e;
    e.name = key.name;
    e.identity = key.identity;
    e.value = key.value.clone();
    e.provider = key.provider;
    e.sensitive = key.sensitive;
    e.created = key.created;
    return e;
  };
  parts.validate_entry = [entry_of](const NewKey& key) {
    bramblekey::bundle::validate_entry(entry_of(key));
  };
  parts.apply_entry = [entry_of](util::App& app, const NewKey& key, std::string_view source,
                                 bool no_verify) {
    apply_entry(app, entry_of(key), source, no_verify);
  };
  parts.sweep_pairs = [](util::App& app,
                         const std::vector<std::pair<std::string, std::string>>& pairs,
                         bool print) { sweep::pairs(app, pairs, print); };
  return from_env(FromEnvArgs{*a.from_env, a.identity, a.no_verify}, parts);
}

// One line of the refusal below: the key, what is wrong with its value, and
// the two ways to mend it.
std::string outside_rule_line(const db::SecretMeta& row, value::Fault f) {
  // The default identity is left out of the commands: API_KEY under `default` gives `bramblekey
  // rotate API_KEY`, under `work` it gives `bramblekey rotate API_KEY --identity work`.
  std::string args = row.identity == "default"
                         ? row.name
                         : fmt::format("{} --identity {}", row.name, row.identity);
  return fmt::format(
      "  {}@{}: {} \u2014 replace it with `bramblekey rotate {}`, or remove it with `bramblekey "
      "forget {}`\n",
      row.name, row.identity, value::fault_text(f), args, args);
}

// A stored value outside the value rule (an earlier build took such pastes)
// is one the stash gives to no one, and would seal into a bundle that
// `import` refuses whole: the person learns which keys and how to mend them
// before any passphrase is asked for.
void refuse_to_seal(const std::vector<std::string>& lines) {
  if (lines.empty()) return;
  std::cout << fmt::format("These stored values are outside the rule every door keeps ({}):\n",
                           value::kRule);
  for (const std::string& line : lines)
    std::cout << line;
  // Sends the list out before the error is thrown, so that the keys are on screen ahead of the
  // message that only counts them.
  std::cout.flush();
  throw Error::format(
      "{} stored value(s) would make a bundle that `import` refuses; nothing written",
      lines.size());
}

}  // namespace

void declare_options(CLI::App& sub, ExportArgs& a) {
  CLI::Option* out =
      sub.add_option("-o,--out", a.out, "Where to write the bundle (default: ./bramblekey.bundle)")
          ->type_name("OUT");
  CLI::Option* from_env =
      sub.add_option("--from-env", a.from_env,
                     "Instead of writing a bundle: scan a directory tree for env files and import "
                     "the keys found there into the stash (onboarding). Interactive, for a person "
                     "at a terminal \u2014 the table is an inventory of what you have, and a pty "
                     "defeats the terminal check")
          ->type_name("DIR");
  // One names a file to write, the other a tree to read, so the parser takes only one of them;
  // --identity and --no-verify below are refused without --from-env.
  out->excludes(from_env);
  from_env->excludes(out);
  sub.add_option("--identity", a.identity, "With --from-env: identity for everything imported")
      ->type_name("IDENTITY")
      ->needs(from_env);
  sub.add_flag("--no-verify", a.no_verify,
               "With --from-env: skip the liveness sweep afterwards (see import --no-verify)")
      ->needs(from_env);
}

fs::path bundle_target(const std::optional<fs::path>& out, const std::string& env_file) {
  fs::path target = out.value_or("bramblekey.bundle");
  if (target.is_relative()) target = fs::current_path() / target;
  fs::path name = target.filename();
  if (name.empty() || name == "." || name == "..")
    throw Error(fmt::format("{} is not a file path", text::lossy_utf8(target)));
  if (text::lossy_utf8(name.string()) == env_file)
    throw Error(
        fmt::format("refusing to write the bundle as {}: that is the env-file name agents "
                    "read",
                    text::lossy_utf8(target)));
  fs::path parent = target.parent_path();
  std::error_code ec;
  // Only the parent is resolved, because canonical fails on a path that does not exist and the
  // bundle usually does not yet. From /home/u/proj, `../k.bundle` has the parent /home/u/proj/..,
  // which becomes /home/u, so the target is /home/u/k.bundle.
  fs::path real_parent = fs::canonical(parent, ec);
  if (ec) throw Error(fmt::format("{} does not exist", text::lossy_utf8(parent)), ec.message());
  target = real_parent / name;
  // Tested on the resolved parent, so that a link or `..` that leads into one of these trees is
  // seen as well.
  for (const char* system : {"/dev", "/proc", "/sys"})
    if (fsutil::is_within(target, system))
      throw Error(fmt::format("refusing to write the bundle to {}", text::lossy_utf8(target)));
  if (std::optional<fs::path> checkout = envfile::owned_git_root(real_parent)) {
    // A tracked path is refused, while an untracked one inside the checkout gets only the note
    // below and may be written.
    if (envfile::is_git_tracked(*checkout, target))
      throw Error(fmt::format("{} is tracked by git; refusing to write a bundle there",
                              text::lossy_utf8(target)));
    std::cerr << fmt::format(
        "note: {} is inside a git repo \u2014 make sure the bundle is never committed\n",
        text::for_terminal(target));
  }
  return target;
}

int export_bundle(ExportArgs args) {
  // from_env makes its own check for a person and opens its own App, so onboarding leaves before
  // both happen here.
  if (args.from_env) return onboard_from_env(args);
  util::require_human("export", "it handles every value in the stash");
  util::App app = util::App::open();
  fs::path target = bundle_target(args.out, app.config.env_file);

  std::vector<db::SecretMeta> rows = app.db.list_secrets();
  // A value the stash holds and the index does not know (a store cut short)
  // is indexed first, so that the bundle carries every stored value.
  std::vector<tasks::Unindexed> adopted = tasks::adopt_unindexed(app.db, *app.stash, rows);
  for (const tasks::Unindexed& m : adopted)
    std::cout << "  " << text::for_terminal(tasks::unindexed_text(m)) << "\n";
  // The list read above lacks the rows that adoption has just added to the index.
  if (tasks::any_adopted(adopted)) rows = app.db.list_secrets();
  if (rows.empty()) {
    std::cout << "nothing indexed in this home; nothing to export\n";
    return 0;
  }
  bramblekey::bundle::Payload_ payload;
  payload.created = now();
  payload.tool_version = BRAMBLEKEY_VERSION;
  size_t skipped = 0;
  std::vector<std::string> outside;
  for (db::SecretMeta& row : rows) {
    std::optional<Secret> value;
    try {
      value = app.stash->get(stash::stash_key(row.name, row.identity));
    } catch (const stash::Unusable& bad) {
      // Collected instead of thrown, so that one run names every such key; refuse_to_seal then
      // stops the command if there are any.
      outside.push_back(outside_rule_line(row, bad.entry().fault));
      continue;
    }
    if (!value) {
      ++skipped;
      continue;
    }
    // Moves the row out, so after this loop only the size of `rows` may be used.
    payload.entries.push_back({std::move(row), std::move(*value)});
  }
  refuse_to_seal(outside);
  for (db::BindingRow& b : app.db.list_bindings())
    payload.bindings.push_back({std::move(b.root), std::move(b.name), std::move(b.identity)});

  // With 10 rows of which 2 have no value in the stash, the line below reads `Exporting 8 of 10
  // indexed secrets (2 indexed but not in the stash, skipped) to ...`.
  std::string skipped_note =
      skipped ? fmt::format(" ({} indexed but not in the stash, skipped)", skipped) : "";
  std::cout << fmt::format("\nExporting {} of {} indexed secrets{} to {}\n", payload.entries.size(),
                           rows.size(), skipped_note, text::for_terminal(target));
  std::cout << "Choose a passphrase (12+ characters), or press Enter to generate one.\n"
            << std::flush;
  // Input that ends at a prompt is no answer: an empty one would make up a
  // passphrase and write the bundle unasked.
  auto answer = [](std::string_view prompt) {
    std::optional<Secret> line = platform::terminal::read_hidden_line(prompt);
    if (!line) throw Error("no passphrase given (end of input); nothing written");
    return std::move(*line);
  };
  Secret passphrase = answer("passphrase: ");
  if (passphrase.empty()) {
    passphrase = bramblekey::bundle::generate_passphrase();
    std::cout << "\nGenerated passphrase \u2014 write it down now, it is shown once:\n\n    ";
    // Written straight from the holder's bytes; formatting it would leave a copy in an ordinary
    // string.
    std::cout.write(passphrase.view().data(), static_cast<std::streamsize>(passphrase.size()));
    std::cout << "\n\n" << std::flush;
  } else {
    // Only a typed passphrase is asked for twice: a typing slip would seal the bundle under words
    // the person does not know.
    Secret again = answer("again: ");
    if (!(again == passphrase)) throw Error("passphrases do not match; nothing written");
  }

  std::string sealed = bramblekey::bundle::seal(payload, passphrase);
  with_context(fmt::format("writing {}", text::lossy_utf8(target)),
               [&] { fsutil::write_atomic(target, sealed, fsutil::kPrivateFile); });
  // Comes after the write, so that a write that throws leaves no export row.
  app.db.audit(std::nullopt, std::nullopt, db::action::kExport, std::nullopt, std::nullopt,
               fmt::format("{} entries to {}", payload.entries.size(), text::lossy_utf8(target)));
  std::cout << fmt::format(
      "\u2713 wrote {} ({} bytes, 0600). Move it with your own channel; delete it when the import "
      "is done.\n",
      text::for_terminal(target), sealed.size());
  return 0;
}

}  // namespace bramblekey::cli::cmd::bundle
