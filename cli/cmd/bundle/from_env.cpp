/*
 * Looks for keys in the env files under a directory, shows them as a numbered table and stores the
 * rows that the person ticks and confirms. onboard runs the steps in order: crawl, table, toggle
 * loop, first question, check of each chosen value, then the store, with a second question where a
 * different value is held already. The ticks, the differs flags and the identities go by row
 * index, and the numbers shown are that index plus one, so the crawl's rows must keep their order
 * throughout. Entry check, storing and sweep come in through FromEnvParts.
 */
#include "from_env.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <iostream>
#include <limits>

#include "cli/util.hpp"
#include "core/clock.hpp"
#include "core/error.hpp"
#include "core/project/project.hpp"
#include "core/registry.hpp"
#include "core/stash/stash.hpp"
#include "core/tasks/store.hpp"
#include "core/text.hpp"
#include "core/validate/validate.hpp"

namespace bramblekey::cli::cmd::bundle {

namespace fs = std::filesystem;
using envcrawl::Candidate;

namespace onboarding {

std::string status_text(const Candidate& c, envcrawl::RowState state) {
  std::string provider = c.provider.value_or("");
  switch (state) {
    case envcrawl::RowState::InStash:
      return "already in the stash";
    case envcrawl::RowState::Differs:
      return "DIFFERS from the stash \u2014 you will be asked before it replaces anything";
    case envcrawl::RowState::Unregistered:
      return "unregistered; looks like a secret";
    case envcrawl::RowState::Placeholder:
      return provider + " \u2014 does not look like a real key (placeholder?)";
    case envcrawl::RowState::Ambiguous:
      return provider + " \u2014 several different values under this name; pick the real one";
    case envcrawl::RowState::Plausible:
      break;
  }
  return provider;
}

RowStatus row_status(const std::vector<Candidate>& rows, size_t index, Stored stored) {
  envcrawl::Row r{{}, envcrawl::row_state(rows, index, stored)};
  return {status_text(rows[index], r.state), r.ticked(), r.differs()};
}

std::string row_text(const std::vector<Candidate>& rows, size_t index, bool ticked,
                     std::string_view status) {
  const Candidate& c = rows[index];
  std::string which;
  if (envcrawl::is_ambiguous(rows, index)) {
    auto same = [&](const Candidate& o) { return o.name == c.name; };
    // Counts the same name ahead of this row: with rows A, B, A and index 2, `before` is 1 and
    // `all` is 2, so the row reads `value #2 of the 2`.
    size_t before = std::count_if(rows.begin(), rows.begin() + static_cast<long>(index), same);
    size_t all = std::count_if(rows.begin(), rows.end(), same);
    which = fmt::format(" (value #{} of the {} found under this name)", before + 1, all);
  }
  std::string also =
      c.also_as.empty() ? std::string() : fmt::format(" (also as {})", text::join(c.also_as, ", "));
  std::string line =
      fmt::format("{:>3}. [{}] {}{}{}{}  {}\n", index + 1, ticked ? "x" : " ", c.name, which, also,
                  c.sensitive ? "  SENSITIVE (asks once per project)" : "", status);
  std::vector<std::string> where;
  for (size_t i = 0; i < c.paths.size() && i < 3; ++i)
    where.push_back(project::short_path(c.paths[i]));
  std::string more =
      c.paths.size() > 3 ? fmt::format(" +{} more", c.paths.size() - 3) : std::string();
  return line + fmt::format("       in {}{}\n", text::join(where, ", "), more);
}

std::string ticked_numbers(const std::vector<bool>& ticked) {
  std::vector<std::string> numbers;
  for (size_t i = 0; i < ticked.size(); ++i)
    if (ticked[i]) numbers.push_back(std::to_string(i + 1));
  return numbers.empty() ? "none" : text::join(numbers, " ");
}

// Takes digits with at most one leading plus: `+12` gives 12, while an empty token, `+`, `++3` and
// `1a` give none.
std::optional<size_t> parse_count(std::string_view token) {
  if (!token.empty() && token.front() == '+') token.remove_prefix(1);
  if (token.empty()) return std::nullopt;
  size_t n = 0;
  for (char ch : token) {
    if (!text::is_ascii_digit(ch)) return std::nullopt;
    size_t digit = static_cast<size_t>(ch - '0');
    // Tests before multiplying, since size_t would wrap: n * 10 + digit fits exactly when n is at
    // most (max - digit) / 10.
    if (n > (std::numeric_limits<size_t>::max() - digit) / 10) return std::nullopt;
    n = n * 10 + digit;
  }
  return n;
}

// Applies one typed line to the ticks and appends what to print to `shown`. An empty line or `q`
// leaves the ticks alone; a token that is not understood is reported, while the others on the same
// line still take effect.
Choice select_line(std::string_view raw, Selection& sel, std::string& shown) {
  std::string_view line = text::trim(raw);
  size_t rows = sel.ticked.size();
  if (line.empty()) return Choice::Done;
  if (line == "q") {
    shown += "nothing imported\n";
    return Choice::Quit;
  }
  if (line == "all") {
    // A value that would replace a stored one is ticked only by its number.
    for (size_t i = 0; i < rows; ++i)
      if (!sel.differs[i]) sel.ticked[i] = true;
  } else if (line == "none") {
    std::fill(sel.ticked.begin(), sel.ticked.end(), false);
  } else {
    // Takes the number as shown, from 1; both callers keep it within 1 to `rows`, as 0 or more
    // than `rows` would index outside the vector.
    auto toggle = [&](size_t number) { sel.ticked[number - 1] = !sel.ticked[number - 1]; };
    for (std::string_view token : text::split_ws(line)) {
      if (size_t dash = token.find('-'); dash != std::string_view::npos) {
        auto from = parse_count(token.substr(0, dash));
        auto to = parse_count(token.substr(dash + 1));
        if (from && to) {
          // Clips the range to the table: with 5 rows `0-9` flips rows 1 to 5, and `4-2` flips
          // none without a complaint. Numbers flip rather than set, so `1-3 2` leaves row 2 as it
          // was. A half range such as `3-` falls through to the `?` message.
          for (size_t k = std::max<size_t>(*from, 1); k <= std::min(*to, rows); ++k)
            toggle(k);
          continue;
        }
      }
      if (auto k = parse_count(token); k && *k >= 1 && *k <= rows) {
        toggle(*k);
        continue;
      }
      shown += fmt::format("  ? {}\n", token);
    }
  }
  shown += fmt::format("  ticked: {}\n", ticked_numbers(sel.ticked));
  return Choice::Again;
}

// Only a lone y counts: `yes`, an empty line and so the end of input all mean no.
bool confirmed(std::string_view line) {
  std::string_view t = text::trim(line);
  return t == "y" || t == "Y";
}

}  // namespace onboarding

namespace {

using namespace onboarding;

// Runs before each line is read, so that a question which could not be printed stops the command
// and is not answered unseen.
void flush(std::ostream& out) {
  out.flush();
  if (!out) throw Error("writing standard output failed");
}

// One line of input; end of input reads as an empty line.
std::string read_line(std::istream& in) {
  std::string line;
  if (!std::getline(in, line) && in.bad()) throw Error("reading standard input failed");
  return line;
}

// Asks the stash afresh on each call. onboard calls it for the table, for the list before the
// first question and again just before each store, because the answer can change between them.
Stored stored_as(util::App& app, const std::string& name, const std::string& identity,
                 const Secret& value) {
  switch (stash::holds(*app.stash, stash::stash_key(name, identity), value)) {
    case stash::Holds::Nothing:
      return Stored::None;
    case stash::Holds::Same:
      return Stored::Same;
    case stash::Holds::Other:
      break;
  }
  return Stored::Different;
}

}  // namespace

// Makes no check for a person itself; from_env does that before the call. Returns 0 also when the
// person quits, ticks nothing or declines, and nothing is imported then.
int onboard(util::App& app, const FromEnvArgs& args, std::istream& in, std::ostream& out,
            std::ostream& err, const FromEnvParts& parts) {
  std::error_code ec;
  fs::path dir = fs::canonical(args.dir, ec);
  if (ec) throw Error(fmt::format("{} does not exist", text::lossy_utf8(args.dir)), ec.message());

  // A value the stash holds and the index does not know is finished first,
  // so that what the table calls "already in the stash" is also indexed.
  for (const tasks::Unindexed& m : tasks::adopt_unindexed(app.db, *app.stash))
    out << "  " << text::for_terminal(tasks::unindexed_text(m)) << "\n";
  out << fmt::format("scanning {} \u2026\n", text::for_terminal(dir));
  flush(out);
  envcrawl::Crawl crawl = envcrawl::crawl(dir);
  // A tree that could not be read is no tree without keys.
  if (crawl.root_error != 0)
    throw sys_error(crawl.root_error, fmt::format("reading {}", text::lossy_utf8(dir)));
  for (const std::string& note : crawl.notes)
    err << "  note: " << text::for_terminal(note) << "\n";
  // Keys may sit in the folders that could not be read: the summary says
  // so, whatever was found elsewhere.
  std::vector<std::string> unread;
  if (crawl.unreadable != 0)
    unread.push_back(fmt::format("{} {}", crawl.unreadable,
                                 crawl.unreadable == 1 ? "directory" : "directories"));
  if (crawl.unreadable_files != 0)
    unread.push_back(fmt::format("{} env {}", crawl.unreadable_files,
                                 crawl.unreadable_files == 1 ? "file" : "files"));
  // One directory and three env files give ` (1 directory and 3 env files could not be read,
  // ...)`; it also follows the message that nothing was found, so an empty result is not taken for
  // a full search.
  std::string missed =
      unread.empty() ? std::string()
                     : fmt::format(" ({} could not be read, see the notes above: keys there were "
                                   "not looked for)",
                                   text::join(unread, " and "));
  const std::vector<Candidate>& rows = crawl.candidates;
  if (rows.empty()) {
    out << fmt::format("scanned {} env files; nothing that looks like a key{}\n", crawl.files,
                       missed);
    return 0;
  }
  out << fmt::format("scanned {} env files; {} distinct values found{}\n\n", crawl.files,
                     rows.size(), missed);

  auto lookup = [&app](const std::string& name, const std::string& identity, const Secret& value) {
    return stored_as(app, name, identity, value);
  };
  Selection sel{std::vector<bool>(rows.size()), std::vector<bool>(rows.size())};
  std::vector<envcrawl::Row> table = envcrawl::table(rows, args.identity, lookup);
  for (size_t i = 0; i < rows.size(); ++i) {
    sel.ticked[i] = table[i].ticked();
    sel.differs[i] = table[i].differs();
    out << row_text(rows, i, sel.ticked[i], status_text(rows[i], table[i].state));
  }
  out << "\nticked by default: " << ticked_numbers(sel.ticked) << "\n";

  out << "Type numbers to toggle (e.g. `3 7`, `1-5`), `all`, `none`; Enter when done; `q` to "
         "quit.\n";
  for (;;) {
    out << "> ";
    flush(out);
    std::string shown;
    // End of input reads as an empty line and so ends this loop with the ticks as they stand; the
    // question that follows then reads another empty line, which is a no, so nothing is imported.
    Choice choice = select_line(read_line(in), sel, shown);
    out << shown;
    if (choice == Choice::Quit) return 0;
    if (choice == Choice::Done) break;
  }

  std::vector<size_t> chosen;
  for (size_t i = 0; i < rows.size(); ++i)
    if (sel.ticked[i]) chosen.push_back(i);
  if (chosen.empty()) {
    out << "nothing ticked; nothing imported\n";
    return 0;
  }
  // Worked out from the final ticks and indexed by row, not by place in `chosen`.
  std::vector<std::string> identities =
      envcrawl::chosen_identities(rows, sel.ticked, args.identity);
  out << fmt::format("\nabout to import {} key(s):\n", chosen.size());
  for (size_t i : chosen) {
    bool replaces = stored_as(app, rows[i].name, identities[i], rows[i].value) == Stored::Different;
    out << fmt::format(
        "  {}@{}{}\n", rows[i].name, identities[i],
        replaces ? "  (REPLACES the value in the stash \u2014 you will be asked)" : "");
  }
  out << "proceed? [y/N] ";
  flush(out);
  if (!confirmed(read_line(in))) {
    out << "nothing imported\n";
    return 0;
  }

  // Every chosen value is checked before anything is stored.
  std::vector<std::pair<size_t, NewKey>> keys;
  std::string created = now();
  for (size_t i : chosen) {
    const Candidate& c = rows[i];
    NewKey key{c.name, identities[i], c.value.clone(), c.provider, c.sensitive, created};
    // A value that fails here ends the run with nothing imported, and the error gives the row
    // number from the table. A pattern mismatch below drops only that row, and a name without a
    // registry pattern passes.
    with_context(fmt::format("row {} ({}@{})", i + 1, key.name, key.identity),
                 [&] { parts.validate_entry(key); });
    const registry::Provider* entry = registry::lookup(key.name);
    if (entry && entry->pattern && !validate::matches_pattern(*entry->pattern, key.value.view())) {
      out << fmt::format(
          "  {}@{}: skipped \u2014 the value does not look like a {} key (a paste would be "
          "refused too)\n",
          key.name, key.identity, entry->provider);
      continue;
    }
    // Keeps the row index with the key: after a skip, places in `keys` no longer match those in
    // `chosen`, and the paths are needed below.
    keys.emplace_back(i, std::move(key));
  }

  size_t imported = 0;
  std::vector<std::pair<std::string, std::string>> stored;
  for (auto& [i, key] : keys) {
    const fs::path& first = rows[i].paths.front();
    // An earlier turn of this loop may have stored another value under the same name and identity,
    // which then shows up here as Different and is asked about.
    switch (stored_as(app, key.name, key.identity, key.value)) {
      case Stored::None:
        break;
      case Stored::Same:
        out << fmt::format("  {}@{}: already in the stash\n", key.name, key.identity);
        continue;
      case Stored::Different: {
        std::optional<db::SecretMeta> meta = app.db.get_secret(key.name, key.identity);
        // A key the person asked to rotate is replaced only by a new value,
        // never by an old copy lying in an env file.
        if (meta && meta->stale && meta->stale_source == "rotate") {
          out << fmt::format(
              "  {}@{}: skipped \u2014 you asked to rotate this key; paste the NEW one via "
              "`bramblekey rotate`, not an old env file\n",
              key.name, key.identity);
          continue;
        }
        out << fmt::format(
            "  {}@{} differs from the stash (stored {}); replace it with the value from {}? "
            "[y/N] ",
            key.name, key.identity, meta ? meta->created : std::string(),
            project::short_path(first));
        flush(out);
        if (!confirmed(read_line(in))) {
          out << "  kept the stash value\n";
          continue;
        }
        break;
      }
    }
    // Each key is stored by itself, so if this throws, the keys stored before it stay. The path
    // names only the first file that holds the value.
    parts.apply_entry(app, key, fmt::format("from {}", text::lossy_utf8(first)), args.no_verify);
    ++imported;
    // Only keys written in this run go to the sweep, not those already held or kept.
    stored.emplace_back(key.name, key.identity);
  }
  out << fmt::format(
      "\u2713 {} imported. Each directory asks once (a pairing card) before it receives any of "
      "them.\n",
      imported);
  if (!args.no_verify && imported > 0) {
    out << "verifying against providers (--no-verify to skip)\u2026\n";
    flush(out);
    parts.sweep_pairs(app, stored, true);
  }
  flush(out);
  return 0;
}

int from_env(FromEnvArgs args, const FromEnvParts& parts) {
  util::require_human("export --from-env", "it handles every value in the stash");
  util::App app = util::App::open();
  return onboard(app, args, std::cin, std::cout, std::cerr, parts);
}

}  // namespace bramblekey::cli::cmd::bundle
