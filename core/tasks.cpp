/*
 * Files the cards that ask a person for a key, an approval or a chore, and carries out the answers
 * across the stash, the index and the projects' env files. Card makers look for an open card that
 * already covers the request before they insert a new one. Answering a secret or approval card
 * checks the card and input, closes the card inside a transaction so that a second answer loses,
 * and writes env files only after the commit. A pasted value enters the stash while that
 * transaction is open, and a failure before the commit goes through rollback_store. Rotation marks
 * a key stale and files a Replace card, whose answer also rewrites other directories that still
 * hold the old value.
 */
#include "tasks.hpp"

#include <fmt/core.h>
#include <sodium.h>

#include <algorithm>
#include <cstdint>
#include <limits>

#include "clock.hpp"
#include "core/db/audit.hpp"
#include "envfile/file.hpp"
#include "envfile/line.hpp"
#include "envfile/reader.hpp"
#include "need.hpp"
#include "project.hpp"
#include "text.hpp"

namespace bramblekey::tasks {
namespace {

// The limits for titles, reasons and steps count the characters clean_text keeps, so 120 two-byte
// letters fit in a title although they take 240 bytes. The two limits named Bytes are compared
// with string sizes instead.
constexpr size_t kTitleLimit = 120;
constexpr size_t kWhyLimit = 300;
// The pairing text spends well over 200 characters on fixed wording before the path and key names
// go in, so it needs more room than a reason supplied by an agent.
constexpr size_t kApprovalWhyLimit = 700;
constexpr size_t kStepLimit = 200;
constexpr size_t kMaxSteps = 8;
constexpr size_t kMaxUrlBytes = 300;
constexpr size_t kMaxPatternBytes = 200;

// Characters that could hide or reorder what the person reads on a card.
bool hidden(char32_t c) {
  // Tabs and line breaks fall in the first range and are removed, not turned into spaces, so
  // "a\nb" becomes "ab". The later ranges take in zero-width characters, direction marks,
  // embeddings, overrides and isolates, and the byte order mark.
  return c <= 0x1F || (c >= 0x7F && c <= 0x9F) || (c >= 0x200B && c <= 0x200F) ||
         (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069) || c == 0xFEFF;
}

// Calls `f(code point, its bytes)` for each character of valid UTF-8 text.
template <typename F>
void for_each_char(std::string_view s, F&& f) {
  for (size_t i = 0; i < s.size();) {
    char32_t cp = 0;
    size_t n = text::decode_at(s, i, cp);
    // A decode length of zero would leave the loop standing still, so one byte is consumed and
    // reported as U+FFFD.
    if (n == 0) {
      cp = 0xFFFD;
      n = 1;
    }
    // A false result from the callback ends the walk early; clean_text uses this at its limit and
    // clean_url at the first bad character.
    if (!f(cp, s.substr(i, n))) return;
    i += n;
  }
}

// Asks text::trim instead of keeping a second list, so a character counts as white space exactly
// when trimming would remove it. An empty argument also gives true.
bool is_white_space(std::string_view one_char) {
  return text::trim(one_char).empty();
}

// Makes an empty text and an absent one the same thing on a card, which also lets
// create_human_task compare reasons directly.
std::optional<std::string> non_empty(std::string s) {
  if (s.empty()) return std::nullopt;
  return s;
}

// A pattern an agent supplied, kept only when it is short and RE2 (the only
// engine that ever runs it) compiles it.
std::optional<std::string> usable_pattern(const std::optional<std::string>& p) {
  if (!p || p->size() > kMaxPatternBytes) return std::nullopt;
  try {
    // The match result is thrown away; the trial run against empty text is there to make a pattern
    // that does not compile throw. A pattern dropped here leaves the card without one, and the
    // answer is then accepted without a pattern test.
    validate::matches_pattern(*p, "");
  } catch (const Error&) {
    return std::nullopt;
  }
  return p;
}

// Turns a lifetime in hours into a formatted deadline without overflowing. 24 hours adds 86400
// seconds; a lifetime too large to multiply by 3600 becomes the largest Seconds value, and
// add_clamped then guards the sum.
std::string deadline_at(Seconds now, std::uint64_t ttl_hours) {
  constexpr std::uint64_t kMaxHours =
      static_cast<std::uint64_t>(std::numeric_limits<Seconds>::max()) / 3600;
  Seconds delta = ttl_hours > kMaxHours ? std::numeric_limits<Seconds>::max()
                                        : static_cast<Seconds>(ttl_hours * 3600);
  return format_time(add_clamped(now, delta));
}

// A new pending card of `kind` with its id and times; the rest is the
// caller's.
db::Task new_card(const config::Config& config, db::TaskKind kind, char letter,
                  const fs::path& project, std::string_view agent) {
  db::Task t;
  t.id = new_id(letter);
  t.kind = kind;
  t.project = text::display(project);
  t.agent = std::string(agent);
  t.status = db::TaskStatus::Pending;
  // One clock reading serves both times, so the deadline lies exactly the configured lifetime
  // after creation unless it was clamped.
  Seconds at = now_seconds();
  t.created = format_time(at);
  t.deadline = deadline_at(at, config.task_ttl_hours);
  return t;
}

// Runs `work` in the caller's transaction, or in an immediate one of its
// own when the connection holds none, so that looking for an open card and
// filing one cannot be split by another process.
template <typename F>
auto in_transaction(db::Db& db, std::optional<std::string> commit_context, F&& work)
    -> std::invoke_result_t<F> {
  db::Transaction tx =
      with_context("locking the task table", [&] { return db::Transaction::join(db); });
  // The work runs before the commit and its result is returned after it, so a caller does not
  // receive a card whose commit failed. If the work throws, the commit is not reached.
  auto result = work();
  // The context text labels a failed commit only; errors thrown by the work itself pass through
  // unchanged.
  if (commit_context)
    with_context(*commit_context, [&] { tx.commit(); });
  else
    tx.commit();
  return result;
}

// Shortens a key entry for the person: "API_KEY@default" is shown as "API_KEY", while
// "API_KEY@work" stays whole. Use it for display only, since cards store the full entry.
std::string display_key(std::string_view key) {
  constexpr std::string_view kDefault = "@default";
  if (key.ends_with(kDefault)) key.remove_suffix(kDefault.size());
  return std::string(key);
}

}  // namespace

// No result means that no probe was made, which is different from an Unknown verdict.
// answer_secret_by then stores the value as unchecked, and report_bad leaves the key as it is.
std::optional<validate::Liveness> Probe::run(const registry::Check& check, const Secret& value,
                                             std::chrono::milliseconds timeout) const {
  if (std::holds_alternative<Skip>(v_)) return std::nullopt;
  if (const Custom* c = std::get_if<Custom>(&v_)) {
    // A custom probe without a function behaves like Skip and does not fall through to the real
    // network check.
    if (!c->fn) return std::nullopt;
    return c->fn(check, value, timeout);
  }
  return validate::liveness(check, value, timeout);
}

// Translates the requested group into the value stored on the card. create_approval_task looks for
// open cards by it, and answer_approval later derives the grant's scope from it.
db::Expects group_expects(ApprovalGroup g) {
  switch (g) {
    case ApprovalGroup::Pairing:
      return db::Expects::Pairing;
    case ApprovalGroup::Sensitive:
      return db::Expects::Sensitive;
    case ApprovalGroup::Once:
      return db::Expects::Once;
  }
  // Reached only if the argument holds a value outside the three enumerators.
  return db::Expects::Pairing;
}

// --- Texts an agent supplies ---

std::string clean_text(std::string_view raw, size_t limit) {
  // Invalid bytes are replaced first, so the loop works on valid UTF-8. Trimming comes after the
  // cut, so leading blanks use up the limit: with a limit of 3, " abcd" keeps " ab" and returns
  // "ab".
  std::string s = text::lossy_utf8(raw);
  std::string out;
  size_t kept = 0;
  for_each_char(s, [&](char32_t cp, std::string_view bytes) {
    // Hidden characters do not count, because only kept ones raise the counter. A limit can
    // therefore not be used up by invisible input.
    if (kept == limit) return false;
    if (!hidden(cp)) {
      out += bytes;
      ++kept;
    }
    return true;
  });
  return std::string(text::trim(out));
}

// Cleans the steps in order and drops those left empty, which do not use up one of the eight
// places. Further steps are left out without an error.
std::vector<std::string> clean_steps(const std::vector<std::string>& steps) {
  std::vector<std::string> out;
  for (const std::string& step : steps) {
    if (out.size() == kMaxSteps) break;
    std::string c = clean_text(step, kStepLimit);
    if (!c.empty()) out.push_back(std::move(c));
  }
  return out;
}

// Accepts a web address whole or not at all: nothing inside it is repaired, so a single inner
// blank or control character discards it. Only blanks around it are trimmed.
std::optional<std::string> clean_url(const std::optional<std::string>& url) {
  if (!url) return std::nullopt;
  std::string s = text::lossy_utf8(*url);
  std::string_view t = text::trim(s);
  if (t.empty() || t.size() > kMaxUrlBytes) return std::nullopt;
  bool clean = true;
  for_each_char(t, [&](char32_t cp, std::string_view bytes) {
    // The white-space test is needed beside the ranges because Unicode has blanks above 0x9F,
    // which would otherwise pass.
    if (cp <= 0x20 || (cp >= 0x7F && cp <= 0x9F) || is_white_space(bytes)) clean = false;
    return clean;
  });
  if (!clean) return std::nullopt;
  std::string lower = text::to_lower_ascii(t.substr(0, 8));
  if (!lower.starts_with("https://") && !lower.starts_with("http://")) return std::nullopt;
  return std::string(t);
}

// --- Ids and times ---

std::string new_id(char letter) {
  // sodium_init may be called repeatedly; it returns 1 when the library is already set up, and
  // only a negative result is a failure.
  if (sodium_init() < 0) throw Error("libsodium could not be initialised");
  // 0 to 0xFFFFFE, uniformly: the digits ffffff never occur.
  std::uint32_t n = randombytes_uniform(0xFFFFFF);
  // The number is padded to six hex digits, so 255 with the letter t gives "t_0000ff".
  return fmt::format("{}_{:06x}", letter, n);
}

std::string deadline(const config::Config& config) {
  return deadline_at(now_seconds(), config.task_ttl_hours);
}

// --- Card makers ---

db::Task create_secret_task_kind(const config::Config& config, db::Db& db, const fs::path& project,
                                 std::string_view agent, std::string_view name,
                                 std::string_view identity, const SecretRequest& request,
                                 db::Expects expects) {
  std::string ptext = text::display(project);
  return in_transaction(db, std::nullopt, [&]() -> db::Task {
    // A repeated request for the same project, name and identity gets the open card back with its
    // original title, reason and steps; the new request's texts are not merged in.
    if (std::optional<db::Task> open = db.open_secret_task(ptext, name, identity)) {
      // An open card can be raised to Replace but is not lowered again. Once a rotation has asked
      // for a replacement, a later ordinary request must not cancel the rewrite of other
      // directories.
      if (expects == db::Expects::Replace && open->expects != db::Expects::Replace) {
        if (!db.set_task_expects(open->id, db::Expects::Replace))
          throw Error::format(
              "task {} was closed before it could be turned into a replacement card; ask again",
              open->id);
        // The copy was read before the update, so it is changed by hand to match the row the
        // caller will rely on.
        open->expects = db::Expects::Replace;
      }
      return *open;
    }

    // For a name the registry knows, its address and, if it has one, its pattern take precedence
    // over the agent's. Steps work the other way round: the agent's are used when it sent some,
    // the registry's otherwise.
    const registry::Provider* entry = registry::lookup(name);
    db::Task t = new_card(config, db::TaskKind::Secret, 't', project, agent);
    t.name = std::string(name);
    t.identity = std::string(identity);
    t.title = entry ? fmt::format("{} API key ({})", entry->provider, name)
                    : fmt::format("Provide {}", name);
    t.why = non_empty(clean_text(request.why.value_or(""), kWhyLimit));
    if (entry)
      t.url = non_empty(entry->url);
    else
      t.url = clean_url(request.url);
    if (!request.steps.empty())
      t.steps = clean_steps(request.steps);
    else if (entry)
      t.steps = entry->steps;
    t.expects = expects;
    // The registry's pattern is taken as it is; one from the agent must first pass usable_pattern.
    t.pattern = entry && entry->pattern ? entry->pattern : usable_pattern(request.pattern);
    db.insert_task(t);
    // Written in the same transaction as the card, so the two are committed together. A reused
    // card returns earlier and adds no row here.
    db.audit(ptext, agent, db::action::kTaskSecret, name, identity, std::nullopt);
    return t;
  });
}

db::Task create_approval_task(const Ctx& ctx, const fs::path& project, std::string_view agent,
                              const std::vector<std::string>& keys, ApprovalGroup group) {
  db::Db& db = ctx.db;
  std::string ptext = text::display(project);
  db::Expects gexpects = group_expects(group);

  // One-time cards are not merged, because each stands for a single delivery to one run. Pairing
  // and sensitive requests can share an open card of their own kind.
  if (group != ApprovalGroup::Once) {
    std::optional<db::Task> reused =
        in_transaction(db, std::nullopt, [&]() -> std::optional<db::Task> {
          std::optional<db::Task> open = db.open_approval_task_kind(ptext, gexpects);
          if (!open) return std::nullopt;
          // The card's order is kept and new keys go to the end: an open card with A and B asked
          // for B and C becomes A, B, C. A person who has read the shorter list is stopped by the
          // `seen` comparison in answer_approval.
          std::vector<std::string> merged = open->names;
          for (const std::string& k : keys)
            if (std::find(merged.begin(), merged.end(), k) == merged.end()) merged.push_back(k);
          // Keys are only ever appended, so an equal size means that nothing new was asked and the
          // row needs no update.
          if (merged.size() == open->names.size()) return open;
          // Closed in the meantime: a new card is filed below.
          if (!db.update_task_names(open->id, merged)) return std::nullopt;
          open->names = std::move(merged);
          return open;
        });
    if (reused) return *reused;
  }

  // These shortened names are for the title and the explanation; the card itself keeps the full
  // entries.
  std::vector<std::string> shown;
  for (const std::string& k : keys)
    shown.push_back(display_key(k));
  std::string short_project = project::short_path(project);
  std::string env_path = text::display(project / ctx.config.env_file);
  std::string names = text::join(shown, ", ");

  std::string title, why;
  switch (group) {
    case ApprovalGroup::Pairing:
      // A single key is named in the title, while several are counted, as in "demo wants 3 keys";
      // the explanation lists them.
      title = fmt::format("{} wants {}", short_project,
                          shown.size() == 1 ? shown.front() : fmt::format("{} keys", shown.size()));
      why = fmt::format(
          "First time this directory asks for stored keys. \"Allow these\" writes exactly these "
          "into {}: {}. \"Allow these + any non-sensitive key here\" also lets this directory "
          "receive any registry-confirmed non-sensitive key for the same identity, without "
          "asking. Nothing applies to any other directory.",
          env_path, names);
      break;
    case ApprovalGroup::Sensitive:
      title = fmt::format("{} wants sensitive key(s): {}", short_project, names);
      why = fmt::format(
          "Tagged sensitive (live payments, cloud credentials, unbounded spend) or unknown to the "
          "registry: each needs its own yes for this directory. Written to {}.",
          env_path);
      break;
    case ApprovalGroup::Once:
      title = fmt::format("A program in {} asked for {}", short_project, names);
      why =
          "The key was chosen by a running program's output, not by you or the agent. Allowing "
          "delivers it once; the next run asks again.";
      break;
  }

  db::Task t = new_card(ctx.config, db::TaskKind::Approval, 'a', project, agent);
  // The finished text is cleaned, not its parts, so project paths and key names embedded in it
  // lose hidden characters too and the limit applies to the whole.
  t.title = clean_text(title, kTitleLimit);
  t.why = non_empty(clean_text(why, kApprovalWhyLimit));
  t.expects = gexpects;
  // Full entries with their identities are stored because answer_approval splits them again to
  // find the grant and the stash key.
  t.names = keys;
  db.insert_task(t);
  db.audit(ptext, agent, db::action::kTaskApproval, std::nullopt, std::nullopt,
           fmt::format("{}: {}", gexpects.text(), text::join(keys, ",")));
  return t;
}

db::Task create_human_task(const Ctx& ctx, const fs::path& project, std::string_view agent,
                           const HumanRequest& request) {
  db::Db& db = ctx.db;
  std::string ptext = text::display(project);
  // The texts are cleaned before the search, so a repeated request is compared in the same form in
  // which the first was stored.
  std::string title = clean_text(request.title, kTitleLimit);
  std::optional<std::string> why = non_empty(clean_text(request.why.value_or(""), kWhyLimit));
  std::optional<std::string> url = clean_url(request.url);
  std::vector<std::string> steps = clean_steps(request.steps);

  return in_transaction(db, "recording the human task", [&]() -> db::Task {
    // The query narrows by project, title and expected answer, and the loop demands that reason,
    // address and steps agree as well. A request that differs in one of them gets its own card, so
    // the person does not act on outdated instructions.
    for (db::Task& open : db.open_human_tasks(ptext, title, request.expects))
      if (open.why == why && open.url == url && open.steps == steps) return std::move(open);

    db::Task t = new_card(ctx.config, db::TaskKind::Human, 'h', project, agent);
    t.title = title;
    t.why = why;
    t.url = url;
    t.steps = steps;
    t.expects = request.expects;
    db.insert_task(t);
    db.audit(ptext, agent, db::action::kTaskHuman, std::nullopt, std::nullopt, title);
    return t;
  });
}

// --- Storing a value ---

std::optional<fs::path> store_and_inject(const Ctx& ctx, std::string_view name,
                                         std::string_view identity, const Secret& value,
                                         db::OptText provider, db::OptText source_url,
                                         bool sensitive, const fs::path& project,
                                         std::string_view agent, StoreCheck check,
                                         std::string_view grant) {
  db::Db& db = ctx.db;
  std::string ptext = text::display(project);
  // This function must own the commit, because the env file is written straight after it. Inside a
  // caller's transaction that file could receive a key whose record is later rolled back.
  if (db.in_transaction()) throw Error("store_and_inject called inside a transaction");
  db::Transaction tx = with_context("locking the index", [&] { return db::Transaction(db); });
  try {
    // The stash write comes before the index rows and the commit, so if it fails no committed
    // record claims a value that was not stored.
    with_context("storing the value",
                 [&] { ctx.stash.set(stash::stash_key(name, identity), value); });
    record_stored(db, name, identity, provider, source_url, sensitive, project, agent, check,
                  grant);
    with_context("recording the stored secret", [&] { tx.commit(); });
  } catch (Error& e) {
    // An Error keeps the context it has gathered; other standard exceptions are wrapped in one so
    // that callers see a single type. Both are handed on only after the rollback attempt.
    throw rollback_store(tx, std::move(e));
  } catch (const std::exception& e) {
    throw rollback_store(tx, Error(e.what()));
  }

  // Committed: from here on the key stays stored, recorded and granted.
  std::error_code ec;
  // With no directory to write to, the empty result means "stored but not delivered". The
  // error_code form makes an unreadable path count as missing instead of throwing.
  if (!fs::is_directory(project, ec)) return std::nullopt;
  fs::path written = envfile::write(project, ctx.config.env_file, name, value);
  // The delivery is recorded after the write has returned, so a failed write leaves no row saying
  // that the key was injected.
  db.audit_grant(ptext, agent, db::action::kInject, name, identity, std::nullopt, grant);
  return written;
}

// Writes the secret's record, its audit row and, where possible, the directory's grant. It does
// not commit: both callers run it inside their own transaction, right after the stash write.
void record_stored(db::Db& db, std::string_view name, std::string_view identity,
                   db::OptText provider, db::OptText source_url, bool sensitive,
                   const fs::path& project, std::string_view agent, StoreCheck check,
                   std::string_view grant) {
  std::string ptext = text::display(project);
  std::string at = now();
  db::SecretMeta m;
  m.name = std::string(name);
  m.identity = std::string(identity);
  if (provider) m.provider = std::string(*provider);
  m.sensitive = sensitive;
  if (source_url) m.source_url = std::string(*source_url);
  m.created = at;
  m.last_used = at;
  // A passed check sets the verification time and a skipped one turns verification off. An
  // unchecked value gets neither, so it is not mistaken for one the person chose to exempt.
  if (check == StoreCheck::Passed) m.last_verified = at;
  m.verify_off = check == StoreCheck::Skipped;
  db.upsert_secret(m);
  db.audit(ptext, agent, db::action::kStore, name, identity, std::nullopt);

  std::error_code ec;
  // A missing directory gets no grant, but the secret stays recorded.
  if (!fs::is_directory(project, ec)) return;
  db::Workspace ws = db.workspace_for(project);
  // A directory that was re-created under a known path does not receive the key on the strength of
  // the earlier pairing. The skipped grant is audited and the store still succeeds.
  if (ws.same_dir) {
    db.grant(ws.id, name, identity, "key", grant);
  } else {
    db.audit(ptext, agent, db::action::kGrantSkipped, name, identity,
             "directory re-created since it was paired; it will pair again on its next request");
  }
}

// Returns the error instead of throwing it, so callers can write `throw rollback_store(...)` and
// the original failure stays the main message. Rollback trouble is added to it as context.
Error rollback_store(db::Transaction& tx, Error failure) {
  db::Db& db = tx.db();
  // When the transaction has already ended there is nothing to undo, and a rollback call could
  // only add a misleading second error.
  if (!db.in_transaction()) return failure;
  try {
    tx.rollback();
  } catch (const Error& rb) {
    // A failed rollback is worth mentioning only while the transaction is still active; if it
    // ended anyway, the first failure tells the whole story.
    if (db.in_transaction())
      failure.context(fmt::format("rolling back the failed store also failed: {}", rb.what()));
    return failure;
  }
  if (db.in_transaction())
    failure.context("rolling back the failed store left the index transaction active");
  return failure;
}

}  // namespace bramblekey::tasks

// --- Answers ---

namespace bramblekey::tasks {
namespace {

using namespace std::chrono_literals;

constexpr size_t kMinValueChars = 6;
// Limits the provider check in two places: before a pasted value is stored and when an agent
// reports a key as bad.
constexpr std::chrono::milliseconds kAnswerProbeTimeout = 8s;
constexpr std::string_view kNoStandingGrant =
    "no standing grant for this key here; it will ask on its next `need`";

// Characters, with every byte that is not valid UTF-8 counted as one.
size_t loose_char_count(std::string_view s) {
  size_t count = 0;
  // The count rises once per round while the index moves by the decoded length, or by one byte if
  // decoding fails. Two letters followed by a stray byte 0xFF count as 3, and a two-byte letter
  // counts as 1.
  for (size_t i = 0; i < s.size(); ++count) {
    char32_t cp = 0;
    size_t n = text::decode_at(s, i, cp);
    i += n == 0 ? 1 : n;
  }
  return count;
}

// An error while looking, such as a denied permission, reads as "not a directory" and does not
// throw.
bool is_dir(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}

// Joins entries for audit details with their identity suffix intact, unlike the shortened names
// shown to the person.
std::string join_entries(const std::vector<std::string>& names) {
  std::string out;
  for (size_t i = 0; i < names.size(); ++i) {
    if (i) out += ",";
    out += names[i];
  }
  return out;
}

// The answer lost the race for its card.
Error answered_elsewhere(const db::Task& t) {
  // Thrown both when the re-read card is no longer pending and when closing it fails. Both happen
  // before the stash write, which is what makes "nothing was stored" true.
  return Error::format(
      "task {} was answered somewhere else while this was in flight; nothing was "
      "stored",
      t.id);
}

// Whether some line of the env file names `name` but does not parse.
bool unreadable_line_for(std::string_view line, std::string_view name) {
  // Tests only the beginning of the line; the caller has already found that it does not parse.
  // Trimming again after "export " allows extra blanks there.
  std::string_view s = text::trim(line);
  if (s.starts_with("export ")) s = text::trim(s.substr(7));
  // The equals sign must follow the name directly, so a search for API_KEY does not match
  // "API_KEY_2=x", where the remainder is "_2=x".
  return s.starts_with(name) && s.substr(name.size()).starts_with('=');
}

}  // namespace

AnswerResult AnswerResult::stored(std::optional<fs::path> written_to,
                                  std::optional<RotationReport> rotation,
                                  std::optional<validate::Liveness> liveness, bool sensitive) {
  AnswerResult r;
  r.kind = Kind::Stored;
  r.written_to = std::move(written_to);
  r.rotation = std::move(rotation);
  r.liveness = std::move(liveness);
  r.sensitive = sensitive;
  return r;
}

AnswerResult AnswerResult::approved(std::vector<std::string> injected,
                                    std::vector<std::string> rejected) {
  AnswerResult r;
  r.kind = Kind::Approved;
  r.injected = std::move(injected);
  r.rejected = std::move(rejected);
  return r;
}

AnswerResult answer_secret_by(const Ctx& ctx, bool limited, const db::Task& task, Secret value,
                              bool skip_check) {
  // The tests that need no network or lock come first, then the provider check, and the write lock
  // is taken last. A slow provider, which may use the full eight seconds, thus does not keep other
  // processes waiting for the index.
  if (task.kind != db::TaskKind::Secret)
    throw Error::format("task {} is not a secret task", task.id);
  if (task.status != db::TaskStatus::Pending)
    throw Error::format("task {} is already {}", task.id, task.status.text());
  if (!task.name) throw Error("secret task without name");
  const std::string& name = *task.name;
  // Characters are counted, not bytes: three two-byte letters make six bytes but are still
  // refused.
  if (loose_char_count(value.view()) < kMinValueChars)
    throw Error::format(
        "value is shorter than {} characters; that is not a credential. Not stored.",
        kMinValueChars);
  if (task.pattern && !validate::matches_pattern(*task.pattern, value.view()))
    throw Error::format("value does not match the expected pattern for {} ({}). Not stored.", name,
                        *task.pattern);

  const registry::Provider* entry = registry::lookup(name);
  std::optional<validate::Liveness> liveness;
  if (entry && !skip_check && entry->check) {
    liveness = ctx.probe.run(*entry->check, value, kAnswerProbeTimeout);
    // Only a definite rejection stops the answer. An Unknown verdict or no probe at all lets the
    // value through as unchecked, so a provider outage does not block storing.
    if (liveness && liveness->kind == validate::Liveness::Kind::Rejected)
      throw Error::format(
          "{} rejected this key (HTTP {}). Not stored. Re-run with --skip-check to store anyway.",
          entry->provider, liveness->status);
  }
  // The value is examined along with the registry entry, which may be null here, so a key's
  // sensitivity can depend on what was pasted.
  bool sensitive = registry::is_sensitive(entry, value.view());
  db::OptText provider;
  if (entry) provider = entry->provider;
  // Skipped is recorded only when there was a check to skip. Using skip_check on a name the
  // registry does not know, or that has no check, stays Unchecked.
  StoreCheck check = StoreCheck::Unchecked;
  if (liveness && liveness->kind == validate::Liveness::Kind::Live)
    check = StoreCheck::Passed;
  else if (skip_check && entry && entry->check)
    check = StoreCheck::Skipped;

  // The card is re-read under the write lock, so of two answers racing for
  // it exactly one stores its value.
  db::Db& db = ctx.db;
  if (db.in_transaction()) throw Error("store_and_inject called inside a transaction");
  db::Transaction tx = with_context("locking the index", [&] { return db::Transaction(db); });
  // Declared outside the try block because its project, agent and expectation are still needed
  // after the commit.
  db::Task card;
  try {
    std::optional<db::Task> current = db.get_task(task.id);
    if (!current || current->status != db::TaskStatus::Pending) throw answered_elsewhere(task);
    card = std::move(*current);
    // While the person was typing, create_secret_task_kind may have turned the card into a Replace
    // card. That widens what the paste does, so the person has to read the card again.
    if (card.expects != task.expects)
      throw Error("this card changed since you read it; reload it and try again");
    // Judged on the fresh card and under the lock, so the decision rests on the grants as they
    // stand at the moment of storing.
    if (limited && fans_out(ctx, card))
      throw Error(
          "other directories hold this key, so the paste would reach them too: open this card "
          "from the desktop notification or run `bramblekey open`");
    // The card is closed before the value touches the stash, so an answer that lost the race
    // cannot overwrite the winner's key.
    if (!db.close_task_if_open(card.id, db::TaskStatus::Answered, std::nullopt))
      throw answered_elsewhere(task);
    with_context("storing the value",
                 [&] { ctx.stash.set(stash::stash_key(name, card.identity), value); });
    record_stored(db, name, card.identity, provider, card.url, sensitive, fs::path(card.project),
                  card.agent, check, "paste");
    with_context("recording the stored secret", [&] { tx.commit(); });
  } catch (Error& e) {
    throw rollback_store(tx, std::move(e));
  } catch (const std::exception& e) {
    throw rollback_store(tx, Error(e.what()));
  }

  fs::path project(card.project);
  std::optional<fs::path> written;
  // The key is already committed here. If the directory is gone, the result simply carries no
  // path.
  if (is_dir(project)) {
    written = envfile::write(project, ctx.config.env_file, name, value);
    db.audit_grant(card.project, card.agent, db::action::kInject, name, card.identity, std::nullopt,
                   "paste");
  }
  std::optional<RotationReport> rotation;
  // Runs even when the card's own directory is missing, since other directories may still hold the
  // old value.
  if (card.expects == db::Expects::Replace)
    rotation = rewrite_replaced_value(ctx, name, card.identity, value, card.project);
  return AnswerResult::stored(std::move(written), std::move(rotation), std::move(liveness),
                              sensitive);
}

// Tells whether answering would reach beyond the card's own directory. A Replace card counts as
// doing so without a look at the grants; otherwise one granted workspace with a different root is
// enough.
bool fans_out(const Ctx& ctx, const db::Task& task) {
  if (task.expects == db::Expects::Replace) return true;
  if (!task.name) return false;
  const registry::Provider* entry = registry::lookup(*task.name);
  // Broad grants cover only keys that the registry knows and does not call sensitive, so for an
  // unknown name they are left out of the query.
  bool broad = entry && !entry->sensitive;
  for (const db::Workspace& ws : ctx.db.workspaces_granted(*task.name, task.identity, broad))
    if (ws.root != task.project) return true;
  return false;
}

RotationReport rewrite_replaced_value(const Ctx& ctx, std::string_view name,
                                      std::string_view identity, const Secret& value,
                                      std::string_view card_project) {
  db::Db& db = ctx.db;
  std::optional<db::SecretMeta> rec = db.get_secret(name, identity);
  const registry::Provider* entry = registry::lookup(name);
  // Stricter than the test in fans_out: a stored record marked sensitive also rules out broad
  // grants, even if the registry entry alone would allow them.
  bool broad = entry && !entry->sensitive && !(rec && rec->sensitive);
  std::vector<db::Workspace> granted = db.workspaces_granted(name, identity, broad);
  // Past deliveries say where the old value may be, and current grants say where the new one may
  // go. A directory must be in both lists before its file is touched.
  std::vector<std::string> delivered = db.delivered_projects(name, identity);

  // Audit rows here only record what happened; failing to write one must
  // not hide the outcome from the person.
  auto note = [&](const std::string& p, std::string_view action, std::string_view detail,
                  std::optional<std::string_view> grant) {
    try {
      if (grant)
        db.audit_grant(p, std::nullopt, action, name, identity, detail, *grant);
      else
        db.audit(p, std::nullopt, action, name, identity, detail);
    } catch (const std::exception&) {
    }
  };

  RotationReport report;
  for (const std::string& p : delivered) {
    fs::path dir(p);
    // The card's own directory was handled by the caller, and one that no longer exists has no
    // file to correct, so neither appears in the report.
    if (p == card_project || !is_dir(dir)) continue;

    std::optional<db::Workspace> ws;
    try {
      ws = db.find_workspace(dir);
    } catch (const std::exception& e) {
      // Trouble with one directory is noted and the loop goes on, so it does not keep the new key
      // from the others.
      report.still_old.emplace_back(
          p, fmt::format("could not read its workspace record ({})", e.what()));
      continue;
    }
    // Root and workspace id must both agree. With the path alone, a grant given to an earlier
    // workspace at the same place would count for the present one.
    bool standing = ws && std::any_of(granted.begin(), granted.end(), [&](const db::Workspace& g) {
                      return g.root == p && g.id == ws->id;
                    });
    if (!standing) {
      note(p, db::action::kRotateSkip, kNoStandingGrant, std::nullopt);
      report.still_old.emplace_back(p, std::string(kNoStandingGrant));
      continue;
    }

    fs::path path;
    try {
      path = envfile::resolve(dir, ctx.config.env_file);
    } catch (const std::exception& e) {
      report.still_old.emplace_back(p, fmt::format("cannot locate its env file ({})", e.what()));
      continue;
    }
    std::error_code ec;
    // The link itself is examined, not its target, so a dangling link is not taken for a missing
    // file and is reported below as unreadable. With no file at all there is nothing to replace.
    if (!fs::exists(fs::symlink_status(path, ec))) continue;
    std::optional<Secret> content = envfile::read_regular_file(path);
    if (!content) {
      report.still_old.emplace_back(
          p,
          fmt::format("cannot read {} (unreadable, or not a regular file)", text::display(path)));
      continue;
    }

    // The scan looks for a line that holds this key with a different value. A file that lacks the
    // key or already holds the new value sets neither flag and is left out of the report.
    bool write = false, unreadable = false;
    std::string_view rest = content->view();
    for (;;) {
      size_t nl = rest.find('\n');
      // On the last line there is no newline and the position is npos, which makes substr take
      // everything that remains.
      std::string_view line = rest.substr(0, nl);
      // Files with Windows line ends leave a carriage return here, which must not count as part of
      // the line.
      if (line.ends_with('\r')) line.remove_suffix(1);
      std::optional<envfile::Entry> e = envfile::parse_line(line);
      if (e && e->key == name && !e->value.equals(value.view())) {
        write = true;
        break;
      }
      // Only remembered for now, because a later line may still hold the key in readable form and
      // lead to a write.
      if (!e && unreadable_line_for(line, name)) unreadable = true;
      if (nl == std::string_view::npos) break;
      rest.remove_prefix(nl + 1);
    }

    if (write) {
      try {
        envfile::write(dir, ctx.config.env_file, name, value);
      } catch (const std::exception& e) {
        std::string why = e.what();
        // The reason goes into the audit log as well as the report, and the directory is then
        // counted as still holding the old value.
        note(p, db::action::kRotateSkip, why, std::nullopt);
        report.still_old.emplace_back(p, std::move(why));
        continue;
      }
      note(p, db::action::kInject, "after-rotation", "rotation");
      report.updated.push_back(p);
    } else if (unreadable) {
      report.still_old.emplace_back(
          p, fmt::format("its {} holds a {}= line this version cannot read; replace it by hand",
                         text::display(path), name));
    }
  }
  return report;
}

// Splits at the first '@': "API_KEY@work" gives API_KEY and work, and "API_KEY" gets the identity
// default. With nothing after the '@' the whole text is kept as the name.
std::pair<std::string, std::string> split_identity(std::string_view t) {
  size_t at = t.find('@');
  if (at == std::string_view::npos || at + 1 == t.size()) return {std::string(t), "default"};
  return {std::string(t.substr(0, at)), std::string(t.substr(at + 1))};
}

AnswerResult answer_approval(const Ctx& ctx, const db::Task& passed, ApprovalDecision decision,
                             const std::optional<std::vector<std::string>>& seen) {
  if (passed.kind != db::TaskKind::Approval)
    throw Error::format("task {} is not an approval task", passed.id);
  if (passed.status != db::TaskStatus::Pending)
    throw Error::format("task {} is already {}", passed.id, passed.status.text());
  db::Db& db = ctx.db;
  // create_approval_task may have added keys since the caller loaded the card, so names and scope
  // come from a fresh copy. The passed card is used only if the row cannot be found.
  std::optional<db::Task> reread = db.get_task(passed.id);
  const db::Task& task = reread ? *reread : passed;

  if (seen) {
    // Sorted copies are compared, so order does not matter but repeats do: A, B equals B, A, while
    // A, A differs from A. Without a `seen` list the comparison is skipped.
    std::vector<std::string> a = task.names, b = *seen;
    std::sort(a.begin(), a.end());
    std::sort(b.begin(), b.end());
    if (a != b) {
      std::vector<std::string> shown;
      for (const std::string& n : task.names)
        shown.push_back(display_key(n));
      throw Error::format(
          "this card changed since you read it (it now lists {}); reload it and decide again",
          text::join(shown, ", "));
    }
  }

  if (decision == ApprovalDecision::Deny) {
    if (!db.close_task_if_open(task.id, db::TaskStatus::Denied, std::nullopt))
      throw Error::format("task {} was already answered somewhere else", task.id);
    db.audit(task.project, task.agent, db::action::kDeny, std::nullopt, std::nullopt,
             join_entries(task.names));
    return AnswerResult::denied();
  }

  bool broadly = decision == ApprovalDecision::AllowBroadly;
  if (broadly && task.expects != db::Expects::Pairing)
    throw Error("only a pairing card can grant broadly");
  // The scope is stored with the grants and passed on to need::deliver, so both carry the same
  // word for this approval.
  std::string scope = task.expects == db::Expects::Sensitive ? "sensitive"
                      : task.expects == db::Expects::Once    ? "once"
                                                             : "pairing";
  bool once = scope == "once";
  fs::path project(task.project);

  {
    // The enclosing block ends this transaction before deliveries begin. store_and_inject, used
    // further down, refuses to run while one is active.
    db::Transaction tx(db);
    // A one-time approval leaves no standing grant; its transaction only closes the card and
    // records the decision.
    if (!once) {
      std::optional<db::Workspace> ws = db.find_workspace(project);
      // Without a workspace record the directory is paired afresh, which requires that it still
      // exists, because grants are attached to the workspace id.
      if (!ws) {
        if (!is_dir(project))
          throw Error::format("{} no longer exists", project::short_path(project));
        ws = db.repair_workspace(project);
      }
      for (const std::string& entry : task.names) {
        if (entry == "*") continue;
        auto [name, identity] = split_identity(entry);
        db.grant(ws->id, name, identity, "key", scope);
        // The broad grant is tied to the entry's identity. Approving A@work and B broadly opens
        // the identities work and default, and no others.
        if (broadly) db.grant(ws->id, "*", identity, "broad", "pairing");
      }
    }
    // Closing comes after the grants but in the same transaction. If another answer was first, the
    // throw leaves before the commit and the grants above do not take effect.
    if (!db.close_task_if_open(task.id, db::TaskStatus::Answered, std::nullopt))
      throw Error::format("task {} was already answered somewhere else; nothing was granted",
                          task.id);
    db.audit(task.project, task.agent, db::action::kApprove, std::nullopt, std::nullopt,
             fmt::format("{}{}: {}", task.expects.text(), broadly ? "+broad" : "",
                         join_entries(task.names)));
    with_context("recording approval", [&] { tx.commit(); });
  }

  // Committed: the approval stands whatever the deliveries below do.
  std::vector<std::string> injected, rejected, failures;
  need::Budget budget{0};
  bool here = is_dir(project);
  for (const std::string& entry : task.names) {
    if (entry == "*") continue;
    auto [name, identity] = split_identity(entry);
    std::optional<Secret> value = ctx.stash.get(stash::stash_key(name, identity));
    if (value) {
      // The approval stays recorded for a missing directory, but there is nowhere to write, and
      // this is not counted as a failure.
      if (!here) continue;
      need::Delivery d;
      try {
        d = need::deliver(ctx, project, task.agent, name, identity, *value, "after-approval", scope,
                          budget);
      } catch (const std::exception& e) {
        // Failures are collected per key so that one bad delivery does not hold back the rest;
        // they are reported together at the end.
        failures.push_back(fmt::format("{}: {}", name, e.what()));
        continue;
      }
      switch (d.kind) {
        case need::Delivery::Kind::Written:
          injected.push_back(name);
          break;
        // The person approved a key that turned out to be unusable, so a Replace card is filed at
        // once with the reason. Its answer also updates other directories that hold the old value.
        case need::Delivery::Kind::Stale: {
          SecretRequest req;
          req.why = fmt::format("Replace {}: {}. The new value is written to {}.", name, d.reason,
                                text::display(project / ctx.config.env_file));
          create_secret_task_kind(ctx.config, db, project, task.agent, name, identity, req,
                                  db::Expects::Replace);
          rejected.push_back(name);
          break;
        }
        case need::Delivery::Kind::NeedsApproval:
          failures.push_back(fmt::format("{}: value changed during delivery; ask again", name));
          break;
      }
      continue;
    }

    const registry::Provider* reg = registry::lookup(name);
    // With no stored value, only names the registry can generate go further, and only if there is
    // a directory to write to.
    if (!reg || !reg->generate || !here) continue;
    std::string grant = "on_disk";
    // A value already in the project's env file is preferred to a new one, since existing data may
    // depend on it. The grant label records which of the two happened.
    std::optional<Secret> made = need::adoptable(project, ctx.config.env_file, name);
    if (!made) {
      made = need::generate(*reg->generate);
      grant = "generated";
    }
    if (!made) {
      failures.push_back(fmt::format("{}: could not generate a value", name));
      continue;
    }
    try {
      store_and_inject(ctx, name, identity, *made, reg->provider, std::nullopt, false, project,
                       task.agent, StoreCheck::Unchecked, grant);
      injected.push_back(name);
    } catch (const std::exception& e) {
      failures.push_back(fmt::format("{}: {}", name, e.what()));
    }
  }

  if (failures.empty()) return AnswerResult::approved(std::move(injected), std::move(rejected));
  std::string what = text::join(failures, "; ");
  // The card is reopened only if nothing at all arrived. After a partial delivery, answering it
  // again would hand out once more what a single approval has already covered.
  if (once && injected.empty() && rejected.empty()) {
    try {
      db.reopen_task(task.id);
    } catch (const std::exception&) {
    }
    throw Error::format(
        "approval recorded, but nothing could be delivered: {}. The card is still open — fix that "
        "and answer it again.",
        what);
  }
  if (once)
    throw Error::format(
        "approval recorded, but {} failed. A one-time approval covers only this run, so "
        "re-running `need` asks again for what did not arrive.",
        what);
  // Pairing and sensitive approvals left standing grants, so here a re-run is enough and no new
  // answer is needed.
  throw Error::format(
      "approval recorded, but injection failed for {}. Re-run `need`; the approval stands, so it "
      "will not ask again.",
      what);
}

AnswerResult answer_human(const Ctx& ctx, const db::Task& task,
                          const std::optional<std::string>& answer) {
  if (task.kind != db::TaskKind::Human) throw Error::format("task {} is not a human task", task.id);
  // The answer is stored as the card's note, which the agent gets to read, so something that looks
  // like a key is refused before anything is written.
  if (answer && validate::looks_like_secret(*answer))
    throw Error(
        "that answer looks like a credential; it would be shown to the agent. Decline this task "
        "and have the agent request it with `bramblekey need NAME` instead.");
  db::OptText note;
  if (answer) note = *answer;
  // The card's status is not tested beforehand; the conditional close decides between competing
  // answers in one step.
  if (!ctx.db.close_task_if_open(task.id, db::TaskStatus::Answered, note))
    throw Error::format("task {} was already answered somewhere else", task.id);
  ctx.db.audit(task.project, task.agent, db::action::kHumanDone, std::nullopt, std::nullopt,
               task.title);
  return AnswerResult::done();
}

// Works for a card of any kind, since nothing here depends on it. The note gets the same
// credential test as a human answer because the agent can read it too.
AnswerResult deny(const Ctx& ctx, const db::Task& task, const std::optional<std::string>& note) {
  if (note && validate::looks_like_secret(*note))
    throw Error(
        "that note looks like a credential; it would be shown to the agent. Deny without it.");
  db::OptText n;
  if (note) n = *note;
  if (ctx.db.close_task_if_open(task.id, db::TaskStatus::Denied, n)) {
    db::OptText name;
    if (task.name) name = *task.name;
    ctx.db.audit(task.project, task.agent, db::action::kDeny, name, std::nullopt, std::nullopt);
    return AnswerResult::denied();
  }
  // Reached only when the close failed. The card is read again just to tell the person how it
  // ended, or that it is gone.
  std::optional<db::Task> now_card = ctx.db.get_task(task.id);
  throw Error::format("task {} is already {}", task.id,
                      now_card ? std::string(now_card->status.text()) : std::string("gone"));
}

// --- Rotation and reports ---

db::Task rotate(const Ctx& ctx, const fs::path& project, std::string_view agent,
                std::string_view name, std::string_view identity) {
  db::Db& db = ctx.db;
  if (!db.get_secret(name, identity))
    throw Error::format("{}@{} is not in the stash; use `bramblekey need {}` to add it", name,
                        identity, name);
  constexpr std::string_view kReason = "you asked to rotate it";
  // The key is marked stale before the card is filed, and the same reason appears in the record
  // and on the card.
  db.mark_stale(name, identity, true, kReason, "rotate");
  std::string ptext = text::display(project);
  db.audit(ptext, agent, db::action::kRotate, name, identity, std::nullopt);
  SecretRequest req;
  req.why = fmt::format(
      "Replace {}: {}. Paste the new key first, then revoke the old one in the dashboard.", name,
      kReason);
  // Replace matters even if an ordinary card for this key is already open: that card is converted
  // and keeps its first explanation, and its answer then reaches the other directories too.
  return create_secret_task_kind(ctx.config, db, project, agent, name, identity, req,
                                 db::Expects::Replace);
}

int report_bad(const Ctx& ctx, const fs::path& project, std::string_view agent,
               std::string_view name, std::string_view identity,
               std::optional<std::uint16_t> status) {
  // A generated value has no provider to confirm a report, and may be what a
  // project's data depends on: an agent's word alone never retires it.
  const registry::Provider* entry = registry::lookup(name);
  if (entry && entry->generate) return kReportNothing;

  db::Db& db = ctx.db;
  std::string ptext = text::display(project);
  // A report counts only from a project that has actually received this key, so an agent elsewhere
  // cannot retire it.
  if (!db.has_delivered(ptext, name, identity)) return kReportNothing;
  std::optional<db::SecretMeta> rec = db.get_secret(name, identity);
  if (!rec || rec->stale) return kReportNothing;
  // The later of the two times wins, compared as text. If the lifetime window starts at 10:00 but
  // the key was created at 12:00, only reports since 12:00 suppress this one.
  std::string bound = std::max(ctx.config.ttl_since(), rec->created);
  if (db.recent_report(ptext, name, identity, bound)) return kReportNothing;

  std::string detail = status ? fmt::format("HTTP {}", *status) : std::string("HTTP ?");
  std::optional<Secret> value = ctx.stash.get(stash::stash_key(name, identity));
  std::string shown = project::short_path(project);

  // Nobody can confirm the report here, so the key is marked stale on the agent's word and the
  // reason says that it is unverified.
  if (!entry || !entry->check) {
    db.mark_stale(name, identity, true,
                  fmt::format("reported rejected ({}) on {} by {} in {} — unverified (no liveness "
                              "check for this provider)",
                              detail, now(), agent, shown),
                  "report");
    db.audit(ptext, agent, db::action::kReport, name, identity, detail);
    return kReportStale;
  }
  // There is nothing to probe without the stored value, so the report changes nothing.
  if (!value) return kReportNothing;
  std::optional<validate::Liveness> verdict =
      ctx.probe.run(*entry->check, *value, kAnswerProbeTimeout);
  if (!verdict) return kReportNothing;
  switch (verdict->kind) {
    case validate::Liveness::Kind::Live:
      // The provider accepts the key, so the report is logged as false and the verification is
      // refreshed.
      db.set_verified(name, identity);
      db.audit(ptext, agent, db::action::kFalseReport, name, identity, detail);
      return kReportFalse;
    case validate::Liveness::Kind::Rejected:
      db.mark_stale(name, identity, true,
                    fmt::format("rejected by {} (HTTP {}) on {}, reported by {} in {}",
                                entry->provider, verdict->status, now(), agent, shown),
                    "report");
      db.audit(ptext, agent, db::action::kReport, name, identity, detail);
      return kReportStale;
    case validate::Liveness::Kind::Unknown:
      // An inconclusive check is logged but does not retire the key, so a network fault cannot
      // force a needless replacement.
      db.audit(ptext, agent, db::action::kReportUnverified, name, identity, detail);
      return kReportNothing;
  }
  return kReportNothing;
}

}  // namespace bramblekey::tasks
