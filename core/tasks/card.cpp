#include "card.hpp"

#include <fmt/core.h>
#include <sodium.h>

#include <algorithm>
#include <cstdint>
#include <limits>

#include "core/clock.hpp"
#include "core/db/audit.hpp"
#include "core/db/transaction.hpp"
#include "core/error.hpp"
#include "core/project/project.hpp"
#include "core/registry.hpp"
#include "core/text.hpp"
#include "core/validate/validate.hpp"

namespace bramblekey::tasks {
namespace {

constexpr size_t kTitleLimit = 120;
constexpr size_t kWhyLimit = 300;
constexpr size_t kApprovalWhyLimit = 700;
constexpr size_t kStepLimit = 200;
constexpr size_t kMaxSteps = 8;
constexpr size_t kMaxUrlBytes = 300;
constexpr size_t kMaxPatternBytes = 200;
// Draws of a card id before giving up: even with half of all ids taken, 64
// collisions in a row come about once in 10^19 cards.
constexpr int kIdDraws = 64;
// How a pairing card's reason begins when the directory held no grant.
constexpr std::string_view kFirstKeys = "First time this directory asks for stored keys. ";

// Characters that could hide or reorder what the person reads on a card:
// beside those that drive a terminal, the zero-width ones.
bool hidden(char32_t c) {
  return text::drives_the_terminal(c) || (c >= 0x200B && c <= 0x200D) || c == 0xFEFF;
}

// Calls `f(code point, its bytes)` for each character of valid UTF-8 text.
template <typename F>
void for_each_char(std::string_view s, F&& f) {
  for (size_t i = 0; i < s.size();) {
    char32_t cp = 0;
    size_t n = text::decode_at(s, i, cp);
    if (n == 0) {
      cp = 0xFFFD;
      n = 1;
    }
    if (!f(cp, s.substr(i, n))) return;
    i += n;
  }
}

bool is_white_space(std::string_view one_char) {
  return text::trim(one_char).empty();
}

std::optional<std::string> non_empty(std::string s) {
  if (s.empty()) return std::nullopt;
  return s;
}

// A pattern an agent supplied, kept only when it is short and RE2 (the only
// engine that ever runs it) compiles it.
std::optional<std::string> usable_pattern(const std::optional<std::string>& p) {
  if (!p || p->size() > kMaxPatternBytes) return std::nullopt;
  try {
    validate::matches_pattern(*p, "");
  } catch (const Error&) {
    return std::nullopt;
  }
  return p;
}

std::string deadline_at(Seconds now, std::uint64_t ttl_hours) {
  constexpr std::uint64_t kMaxHours =
      static_cast<std::uint64_t>(std::numeric_limits<Seconds>::max()) / 3600;
  Seconds delta = ttl_hours > kMaxHours ? std::numeric_limits<Seconds>::max()
                                        : static_cast<Seconds>(ttl_hours * 3600);
  return format_time(add_clamped(now, delta));
}

// A new pending card of `kind` with its times; the rest is the caller's,
// and its id is drawn as it is inserted.
db::Task new_card(const config::Config& config, db::TaskKind kind, const fs::path& project,
                  std::string_view agent) {
  db::Task t;
  t.kind = kind;
  t.project = text::lossy_utf8(project);
  t.agent = std::string(agent);
  t.status = db::TaskStatus::Pending;
  Seconds at = now_seconds();
  t.created = format_time(at);
  t.deadline = deadline_at(at, config.task_ttl_hours);
  return t;
}

// Inserts the new card under an id no card has yet: a drawn id that is
// taken is drawn again, so a full index never turns a request into an error.
void insert_new(db::Db& db, db::Task& t, char letter, const IdSource& ids) {
  for (int i = 0; i < kIdDraws; ++i) {
    t.id = new_id(letter, ids);
    if (db.insert_task_if_new(t)) return;
  }
  throw Error::format("no free card id after {} draws", kIdDraws);
}

// Runs `work` in the caller's transaction, or in an immediate one of its
// own when the connection holds none, so that looking for an open card and
// filing one cannot be split by another process.
template <typename F>
auto in_transaction(db::Db& db, std::optional<std::string> commit_context, F&& work)
    -> std::invoke_result_t<F> {
  db::Transaction tx =
      with_context("locking the task table", [&] { return db::Transaction::join(db); });
  auto result = work();
  if (commit_context)
    with_context(*commit_context, [&] { tx.commit(); });
  else
    tx.commit();
  return result;
}

}  // namespace

std::string env_held_text(const db::Task& card, std::string_view env_file) {
  fs::path project(card.project);
  return fmt::format(
      "{} already holds a value for {}, and no stash holds it: a paste here writes over it. To "
      "keep that value instead, leave this card open and import it at your terminal with "
      "`bramblekey export --from-env {}`; the next `need` for it then delivers it.",
      project::short_path(project / env_file), card.name.value_or(""),
      project::short_path(project));
}

bool asks_first_keys(const db::Task& card) {
  return card.kind == db::TaskKind::Approval && card.expects == db::Expects::Pairing &&
         card.why && card.why->starts_with(kFirstKeys);
}

std::string display_key(std::string_view key) {
  constexpr std::string_view kDefault = "@default";
  if (key.ends_with(kDefault)) key.remove_suffix(kDefault.size());
  return std::string(key);
}

std::string key_label(std::string_view name, std::string_view identity) {
  return display_key(fmt::format("{}@{}", name, identity.empty() ? "default" : identity));
}

std::string key_label(const db::Task& card) {
  if (!card.name) return "";
  return key_label(*card.name, card.identity);
}

// --- Texts an agent supplies ---

std::string clean_text(std::string_view raw, size_t limit) {
  std::string s = text::lossy_utf8(raw);
  std::string out;
  size_t kept = 0;
  for_each_char(s, [&](char32_t cp, std::string_view bytes) {
    if (kept == limit) return false;
    if (!hidden(cp)) {
      out += bytes;
      ++kept;
    }
    return true;
  });
  return std::string(text::trim(out));
}

std::vector<std::string> clean_steps(const std::vector<std::string>& steps) {
  std::vector<std::string> out;
  for (const std::string& step : steps) {
    if (out.size() == kMaxSteps) break;
    std::string c = clean_text(step, kStepLimit);
    if (!c.empty()) out.push_back(std::move(c));
  }
  return out;
}

std::optional<std::string> clean_url(const std::optional<std::string>& url) {
  if (!url) return std::nullopt;
  std::string s = text::lossy_utf8(*url);
  std::string_view t = text::trim(s);
  if (t.empty() || t.size() > kMaxUrlBytes) return std::nullopt;
  bool clean = true;
  for_each_char(t, [&](char32_t cp, std::string_view bytes) {
    if (cp <= 0x20 || (cp >= 0x7F && cp <= 0x9F) || is_white_space(bytes)) clean = false;
    return clean;
  });
  if (!clean) return std::nullopt;
  std::string lower = text::to_lower_ascii(t.substr(0, 8));
  if (!lower.starts_with("https://") && !lower.starts_with("http://")) return std::nullopt;
  return std::string(t);
}

// --- Ids and times ---

std::uint32_t random_card_number() {
  if (sodium_init() < 0) throw Error("libsodium could not be initialised");
  // 0 to 0xFFFFFE, uniformly: the digits ffffff never occur.
  return randombytes_uniform(0xFFFFFF);
}

std::string new_id(char letter, const IdSource& ids) {
  return fmt::format("{}_{:06x}", letter, ids());
}

std::string deadline(const config::Config& config) {
  return deadline_at(now_seconds(), config.task_ttl_hours);
}

// --- Card makers ---

db::Task create_secret_task_kind(const config::Config& config, db::Db& db, const fs::path& project,
                                 std::string_view agent, std::string_view name,
                                 std::string_view identity, const SecretRequest& request,
                                 db::Expects expects, const IdSource& ids) {
  std::string ptext = text::lossy_utf8(project);
  return in_transaction(db, std::nullopt, [&]() -> db::Task {
    if (std::optional<db::Task> open = db.open_secret_task(ptext, name, identity)) {
      if (expects == db::Expects::Replace && open->expects != db::Expects::Replace) {
        if (!db.set_task_expects(open->id, db::Expects::Replace))
          throw Error::format(
              "task {} was closed before it could be turned into a replacement card; ask again",
              open->id);
        open->expects = db::Expects::Replace;
      }
      return *open;
    }

    const registry::Provider* entry = registry::lookup(name);
    db::Task t = new_card(config, db::TaskKind::Secret, project, agent);
    t.name = std::string(name);
    t.identity = std::string(identity);
    std::string label = key_label(name, identity);
    t.title = entry ? fmt::format("{} API key ({})", entry->provider, label)
                    : fmt::format("Provide {}", label);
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
    t.pattern = entry && entry->pattern ? entry->pattern : usable_pattern(request.pattern);
    insert_new(db, t, 't', ids);
    db.audit(ptext, agent, db::action::kTaskSecret, name, identity, std::nullopt);
    return t;
  });
}

namespace {

struct ApprovalTexts {
  std::string title;
  std::optional<std::string> why;
};

// A directory re-created since it was paired holds none: the grants were
// given to the one before it.
bool holds_no_grant(db::Db& db, const fs::path& project) {
  std::optional<db::Workspace> ws = db.find_workspace(project);
  return !ws || db.grants_for(ws->id).empty();
}

// What an approval card says, made from the keys it lists: a card filed for
// one key and then merged with a second reads as a card filed for both. The
// texts are the program's own, so a list of names is never cut: a title too
// long for them counts them instead, and the reason keeps them all, for
// "Allow these" writes exactly what it names. A pairing card says it is the
// directory's first only when `first`.
ApprovalTexts approval_texts(const config::Config& config, const fs::path& project,
                             const std::vector<std::string>& keys, ApprovalGroup group,
                             bool first) {
  std::vector<std::string> shown;
  for (const std::string& k : keys)
    shown.push_back(display_key(k));
  std::string short_project = project::short_path(project);
  std::string env_path = text::lossy_utf8(project / config.env_file);
  std::string names = text::join(shown, ", ");
  auto fitted = [](const std::string& listing, const std::string& counted) {
    std::string t = clean_text(listing, std::numeric_limits<size_t>::max());
    return text::char_count(t) <= kTitleLimit ? t : clean_text(counted, kTitleLimit);
  };

  ApprovalTexts out;
  std::string why;
  switch (group) {
    case ApprovalGroup::Pairing:
      out.title = fitted(
          fmt::format("{} wants {}", short_project,
                      shown.size() == 1 ? shown.front() : fmt::format("{} keys", shown.size())),
          fmt::format("{} wants {} keys", short_project, shown.size()));
      why = fmt::format(
          "{}\"Allow these\" writes exactly these into {}: {}. \"Allow these + any "
          "non-sensitive key here\" also lets this directory receive any registry-confirmed "
          "non-sensitive key for the same identity, without asking. Nothing applies to any other "
          "directory.",
          first ? kFirstKeys : "This directory already receives other stored keys; these are new "
                               "to it. ",
          env_path, names);
      break;
    case ApprovalGroup::Sensitive:
      out.title = fitted(fmt::format("{} wants sensitive key(s): {}", short_project, names),
                         fmt::format("{} wants {} sensitive keys", short_project, shown.size()));
      why = fmt::format(
          "Tagged sensitive (live payments, cloud credentials, unbounded spend) or unknown to the "
          "registry: each needs its own yes for this directory. Written to {}.",
          env_path);
      break;
    case ApprovalGroup::Once:
      out.title =
          fitted(fmt::format("A program in {} asked for {}", short_project, names),
                 fmt::format("A program in {} asked for {} keys", short_project, shown.size()));
      why =
          "The key was chosen by a running program's output, not by you or the agent. Allowing "
          "delivers it once; the next run asks again.";
      break;
  }
  out.why = non_empty(clean_text(why, std::max(kApprovalWhyLimit, why.size())));
  return out;
}

}  // namespace

db::Task create_approval_task(const Ctx& ctx, const fs::path& project, std::string_view agent,
                              const std::vector<std::string>& keys, ApprovalGroup group,
                              const IdSource& ids, std::optional<bool> first) {
  db::Db& db = ctx.db;
  auto first_keys = [&] { return first ? *first : holds_no_grant(db, project); };
  std::string ptext = text::lossy_utf8(project);
  db::Expects gexpects = group_expects(group);

  if (group != ApprovalGroup::Once) {
    std::optional<db::Task> reused =
        in_transaction(db, std::nullopt, [&]() -> std::optional<db::Task> {
          std::optional<db::Task> open = db.open_approval_task_kind(ptext, gexpects);
          if (!open) return std::nullopt;
          std::vector<std::string> merged = open->names;
          for (const std::string& k : keys)
            if (std::find(merged.begin(), merged.end(), k) == merged.end()) merged.push_back(k);
          if (merged.size() == open->names.size()) return open;
          ApprovalTexts texts = approval_texts(ctx.config, project, merged, group, first_keys());
          // Closed in the meantime: a new card is filed below.
          if (!db.update_task_names(open->id, merged, texts.title, texts.why)) return std::nullopt;
          open->names = std::move(merged);
          open->title = std::move(texts.title);
          open->why = std::move(texts.why);
          return open;
        });
    if (reused) return *reused;
  }

  ApprovalTexts texts = approval_texts(ctx.config, project, keys, group, first_keys());
  db::Task t = new_card(ctx.config, db::TaskKind::Approval, project, agent);
  t.title = std::move(texts.title);
  t.why = std::move(texts.why);
  t.expects = gexpects;
  t.names = keys;
  insert_new(db, t, 'a', ids);
  db.audit(ptext, agent, db::action::kTaskApproval, std::nullopt, std::nullopt,
           fmt::format("{}: {}", gexpects.text(), text::join(keys, ",")));
  return t;
}

db::Task create_human_task(const Ctx& ctx, const fs::path& project, std::string_view agent,
                           const HumanRequest& request, const IdSource& ids) {
  db::Db& db = ctx.db;
  std::string ptext = text::lossy_utf8(project);
  std::string title = clean_text(request.title, kTitleLimit);
  std::optional<std::string> why = non_empty(clean_text(request.why.value_or(""), kWhyLimit));
  std::optional<std::string> url = clean_url(request.url);
  std::vector<std::string> steps = clean_steps(request.steps);

  return in_transaction(db, "recording the human task", [&]() -> db::Task {
    for (db::Task& open : db.open_human_tasks(ptext, title, request.expects))
      if (open.why == why && open.url == url && open.steps == steps) return std::move(open);

    db::Task t = new_card(ctx.config, db::TaskKind::Human, project, agent);
    t.title = title;
    t.why = why;
    t.url = url;
    t.steps = steps;
    t.expects = request.expects;
    insert_new(db, t, 'h', ids);
    db.audit(ptext, agent, db::action::kTaskHuman, std::nullopt, std::nullopt, title);
    return t;
  });
}

std::string replace_why(std::string_view name, std::string_view reason,
                        const std::optional<fs::path>& written_to) {
  if (written_to)
    return fmt::format("Replace {}: {}. The new value is written to {}.", name, reason,
                       text::lossy_utf8(*written_to));
  return fmt::format(
      "Replace {}: {}. Paste the new key first, then revoke the old one in the dashboard.", name,
      reason);
}

}  // namespace bramblekey::tasks
