/*
 * Decides, for each variable a project asks for, whether its value can be written to the env file
 * now or a person has to answer a card first. need_with_budget picks the identity, looks in the
 * stash and calls Request::missing or Request::stored; these add an outcome at once or collect the
 * key in a group, which settle_group later turns into a denial or a shared card. Stored values are
 * written through deliver, which may probe them first. wait polls pending cards and delivers after
 * an answer. A Budget adds up probe time over the keys of one request; wait starts its own.
 */
#include "need.hpp"

#include <fmt/core.h>
#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <thread>

#include "clock.hpp"
#include "core/db/audit.hpp"
#include "crypto.hpp"
#include "envcrawl.hpp"
#include "envfile/file.hpp"
#include "error.hpp"
#include "project.hpp"
#include "registry.hpp"
#include "stash.hpp"
#include "text.hpp"
#include "trust/gate.hpp"
#include "trust/roots.hpp"
#include "validate.hpp"

namespace bramblekey::need {
namespace {

using std::chrono::steady_clock;

// Handed to claim_probe before a check starts. A live or unknown verdict then sets the next probe
// time anew with one of the delays below.
constexpr Seconds kLeaseSeconds = 600;
constexpr Seconds kAfterLiveSeconds = 60;
constexpr Seconds kAfterUnknownSeconds = 600;
constexpr Seconds kAfterRateLimitSeconds = 3600;
constexpr Seconds kMinForbiddenSeconds = 60;

std::string stale_reason(const db::SecretMeta& rec) {
  return rec.stale_reason.value_or(std::string(kStaleFallback));
}

// What the at-use check decided.
struct AtUse {
  // Write lets the caller write the value it already holds, Stale stops the delivery with a
  // reason, and Changed hands back a different value that was found in the stash after the probe.
  enum class Kind { Write, Stale, Changed };
  Kind kind = Kind::Write;
  // Passed on to the outcome for the requester to see; it does not hold back the write.
  bool unverified = false;
  std::string reason;  // Stale
  Secret current;      // Changed: the value now in the stash

  static AtUse write(bool unverified) { return {Kind::Write, unverified, {}, {}}; }
  static AtUse stale(std::string reason) { return {Kind::Stale, false, std::move(reason), {}}; }
  static AtUse changed(Secret current) { return {Kind::Changed, true, {}, std::move(current)}; }
};

// Caps a count too large for Seconds at its maximum instead of letting the conversion turn it into
// some other number.
Seconds clamp_seconds(std::uint64_t s) {
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<Seconds>::max());
  return static_cast<Seconds>(std::min(s, kMax));
}

// How long to leave a key alone after a check without a verdict: a rate
// limit an hour; a refusal that may only mean "not from here" (403) at least
// the configured interval; anything else ten minutes.
Seconds unknown_delay(const config::VerifyEvery& every, std::string_view reason) {
  if (reason == "HTTP 429") return kAfterRateLimitSeconds;
  // With an interval of 30 seconds the delay is 60, with 7200 it is 7200, and without an interval
  // it is 60.
  if (reason == "HTTP 403") {
    if (every.kind != config::VerifyEvery::Kind::Every) return kMinForbiddenSeconds;
    return std::max(kMinForbiddenSeconds, clamp_seconds(every.seconds));
  }
  return kAfterUnknownSeconds;
}

bool fresh(const config::VerifyEvery& every, const std::optional<std::string>& last_verified) {
  if (every.kind != config::VerifyEvery::Kind::Every || !last_verified) return false;
  // A missing or unreadable time, or one in the future, counts as not fresh, so doubt leads to
  // another check. An age equal to the interval is due again: with 3600 seconds configured, 3599
  // is fresh and 3600 is not.
  std::optional<Seconds> at = parse_time(*last_verified);
  if (!at) return false;
  Seconds now = now_seconds();
  if (*at > now) return false;
  return static_cast<std::uint64_t>(now - *at) < every.seconds;
}

AtUse verify_at_use(const tasks::Ctx& ctx, const fs::path& project, std::string_view agent,
                    std::string_view name, std::string_view identity,
                    const registry::Provider& entry, const Secret& value, Budget& budget) {
  // The caller must have made sure that entry.check is set, since it is dereferenced for the
  // probe. The tests that need no network come first, and the claim is taken last, so a key that
  // is not going to be probed is not claimed.
  db::Db& db = ctx.db;
  std::optional<db::SecretMeta> rec = db.get_secret(name, identity);
  if (!rec || rec->verify_off || rec->stale) return AtUse::write(false);
  if (fresh(ctx.config.verify_every, rec->last_verified)) return AtUse::write(false);
  // Once the probe time is used up, remaining keys are still written but flagged as unverified, so
  // a long list of names does not add one timeout after another.
  if (budget >= kProbeBudget) return AtUse::write(true);
  if (!db.claim_probe(name, identity, now_plus(kLeaseSeconds))) return AtUse::write(true);

  // The test above leaves a remainder greater than zero here. It is rounded up to whole
  // milliseconds below, so that a remainder of less than one does not become a timeout of 0.
  Budget limit = std::min(kProbeTimeout, kProbeBudget - budget);
  auto started = steady_clock::now();
  std::optional<validate::Liveness> verdict =
      ctx.probe.run(*entry.check, value, std::chrono::ceil<std::chrono::milliseconds>(limit));
  // Charges the time really taken, not the limit, so quick answers leave room for more probes in
  // the same request.
  budget += std::chrono::duration_cast<Budget>(steady_clock::now() - started);
  if (!verdict) return AtUse::write(false);

  // The verdict is about the value probed; if the stash holds another one
  // now (answered or imported meanwhile), it says nothing about that one.
  std::optional<Secret> current = ctx.stash.get(stash::stash_key(name, identity));
  if (!current) return AtUse::write(true);
  // Returned before the verdict is recorded; otherwise the new value would be marked verified or
  // stale on the strength of the old one.
  if (!current->equals(value.view())) return AtUse::changed(std::move(*current));

  switch (verdict->kind) {
    case validate::Liveness::Kind::Live:
      // This time is what fresh() compares with the interval on later requests.
      db.set_verified(name, identity);
      db.set_next_probe(name, identity, now_plus(kAfterLiveSeconds));
      return AtUse::write(false);
    case validate::Liveness::Kind::Rejected: {
      std::string provider = entry.provider.empty() ? "the provider" : entry.provider;
      std::string reason =
          fmt::format("rejected by {} (HTTP {}) on {}, found at use by {} in {}", provider,
                      verdict->status, now(), agent, project::short_path(project));
      // Once the mark is stored, later deliveries of this key stop at the first test in deliver
      // and reuse this reason, without another probe.
      db.mark_stale(name, identity, true, reason, "probe");
      db.audit(text::display(project), agent, db::action::kProbeRejected, name, identity,
               fmt::format("HTTP {}", verdict->status));
      return AtUse::stale(std::move(reason));
    }
    case validate::Liveness::Kind::Unknown:
      // No verdict either way: the stored verification time stays as it was, and only the next
      // probe is put off.
      db.set_next_probe(name, identity,
                        now_plus(unknown_delay(ctx.config.verify_every, verdict->reason)));
      return AtUse::write(true);
  }
  return AtUse::write(true);
}

Delivery write_value(const tasks::Ctx& ctx, const fs::path& project, std::string_view agent,
                     std::string_view name, std::string_view identity, const Secret& value,
                     db::OptText detail, std::string_view grant, bool unverified) {
  // The file is written first, so a write that throws leaves neither a use nor an inject entry in
  // the audit log.
  fs::path path = envfile::write(project, ctx.config.env_file, name, value);
  ctx.db.touch_secret(name, identity);
  ctx.db.audit_grant(text::display(project), agent, db::action::kInject, name, identity, detail,
                     grant);
  return Delivery::written(std::move(path), unverified);
}

// --- Waiting ---

std::string env_path_text(const tasks::Ctx& ctx, const fs::path& root) {
  return text::display(root / ctx.config.env_file);
}

// A new approval card for one key that an answer did not cover here.
void ask_again(const tasks::Ctx& ctx, const fs::path& root, const db::Task& answered, Outcome& o) {
  // The answered card decides the group: a sensitive one leads to another sensitive card, anything
  // else, once cards included, to a pairing card.
  tasks::ApprovalGroup group = answered.expects == db::Expects::Sensitive
                                   ? tasks::ApprovalGroup::Sensitive
                                   : tasks::ApprovalGroup::Pairing;
  db::Task card = tasks::create_approval_task(ctx, root, answered.agent,
                                              {stash::stash_key(o.name, o.identity)}, group);
  // The strings are copied into the parameters before `o` is overwritten, so `o` can supply the
  // values for its own replacement. The new card id makes wait follow this card from the next
  // round on.
  o = Outcome::pending(o.name, o.identity, card.id, card.title, std::nullopt);
}

bool covers(const tasks::Ctx& ctx, const fs::path& root, const db::Task& card,
            const std::string& key, std::string_view name, std::string_view identity) {
  // A once answer leaves no grant to look up, so the card's own list decides. For other cards the
  // list is not enough: the workspace must hold a grant for this key now, and a listed key without
  // one comes out false.
  if (card.expects == db::Expects::Once)
    return std::find(card.names.begin(), card.names.end(), key) != card.names.end();
  std::optional<db::Workspace> ws = ctx.db.find_workspace(root);
  return ws && ctx.db.grant_source(ws->id, name, identity).has_value();
}

// Acts on the answered card of a pending outcome; true while the outcome
// keeps the wait going.
bool settle_answered(const tasks::Ctx& ctx, const fs::path& root, const db::Task& card, Outcome& o,
                     Budget& budget) {
  std::string key = stash::stash_key(o.name, o.identity);
  bool approval = card.kind == db::TaskKind::Approval;
  std::optional<Secret> value = ctx.stash.get(key);
  if (!value) {
    // An approval answer closes its card before it generates the keys the
    // card lists that have a generation rule; that value is on its way.
    const registry::Provider* entry = registry::lookup(o.name);
    // The outcome stays pending with the same card, and the next round looks in the stash again.
    if (approval && entry && entry->generate) return true;
    throw Error::format("task {} is answered but {}@{} is not in the stash", card.id, o.name,
                        o.identity);
  }

  // Passed to deliver as the grant recorded in the audit log. A card that asked for the value
  // itself keeps "paste" and skips the covers test, which is for approval cards only.
  std::string label = "paste";
  if (approval) {
    label = card.expects == db::Expects::Sensitive ? "sensitive"
            : card.expects == db::Expects::Once    ? "once"
                                                   : "pairing";
    if (!covers(ctx, root, card, key, o.name, o.identity)) {
      ask_again(ctx, root, card, o);
      return true;
    }
  }

  Delivery d;
  try {
    // The value may be probed here, so even an answered key can come back stale.
    d = deliver(ctx, root, card.agent, o.name, o.identity, *value, "after-answer", label, budget);
  } catch (Error& e) {
    e.context(fmt::format("{} is stored but could not be delivered to {}", o.name,
                          env_path_text(ctx, root)));
    // Rethrows the same error with the added context. It leaves wait as well, so the other
    // outcomes are not looked at again in that call.
    throw;
  }
  switch (d.kind) {
    case Delivery::Kind::Written:
      o = Outcome::injected(o.name, o.identity, text::display(d.path), false, d.unverified);
      return false;
    // The value just delivered was refused, so a replacement card takes over this outcome and the
    // wait goes on with the new card.
    case Delivery::Kind::Stale: {
      tasks::SecretRequest req;
      req.why = fmt::format("Replace {}: {}. The new value is written to {}.", o.name, d.reason,
                            env_path_text(ctx, root));
      db::Task t = tasks::create_secret_task_kind(ctx.config, ctx.db, root, card.agent, o.name,
                                                  o.identity, req, db::Expects::Replace);
      o = Outcome::pending(o.name, o.identity, t.id, t.title, t.url);
      return true;
    }
    case Delivery::Kind::NeedsApproval:
      ask_again(ctx, root, card, o);
      return true;
  }
  return true;
}

}  // namespace

std::string clean_agent(std::string_view label) {
  constexpr size_t kMax = 48;
  std::string kept;
  for (char c : label) {
    // The limit counts kept characters, not those read. " my/agent! " keeps " myagent " and is
    // trimmed to "myagent"; a label of nothing but "#" ends up as "agent".
    if (kept.size() == kMax) break;
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == ' ' || c == '-' || c == '.' || c == '_';
    if (ok) kept += c;
  }
  std::string out(text::trim(kept));
  return out.empty() ? "agent" : out;
}

// --- Delivery ---

Delivery deliver(const tasks::Ctx& ctx, const fs::path& project, std::string_view agent,
                 std::string_view name, std::string_view identity, const Secret& value,
                 db::OptText detail, std::string_view grant, Budget& budget) {
  // Comes before the decision whether a probe is due, so a key marked stale is refused even where
  // checks are turned off.
  if (std::optional<db::SecretMeta> rec = ctx.db.get_secret(name, identity); rec && rec->stale)
    return Delivery::stale(stale_reason(*rec));

  Secret mine = value.clone();
  const registry::Provider* entry = registry::lookup(name);
  // entry and entry->check are tested before they are followed, and verify_at_use relies on both.
  // If one condition fails, the value is written without the unverified flag.
  bool due = !ctx.probe.is_skip() &&
             ctx.config.verify_every.kind != config::VerifyEvery::Kind::Never && entry &&
             entry->check && entry->check->at_use;
  if (!due) return write_value(ctx, project, agent, name, identity, mine, detail, grant, false);

  AtUse r = verify_at_use(ctx, project, agent, name, identity, *entry, mine, budget);
  switch (r.kind) {
    case AtUse::Kind::Write:
      return write_value(ctx, project, agent, name, identity, mine, detail, grant, r.unverified);
    case AtUse::Kind::Stale:
      return Delivery::stale(std::move(r.reason));
    case AtUse::Kind::Changed:
      // The record is read again because the value was replaced during the probe and its stale
      // mark may have changed since the first test.
      if (std::optional<db::SecretMeta> rec = ctx.db.get_secret(name, identity); rec && rec->stale)
        return Delivery::stale(stale_reason(*rec));
      // An "on_disk" grant rests on the env file holding the same value as the stash. That was
      // compared with the old value and says nothing about the new one, so a person has to approve
      // it.
      if (grant == "on_disk") return Delivery::needs_approval();
      // Writes the value now in the stash, not the copy that was probed; no verdict exists for it,
      // hence the fixed true.
      return write_value(ctx, project, agent, name, identity, r.current, detail, grant, true);
  }
  return Delivery::needs_approval();
}

// --- Outcomes ---

Outcome Outcome::injected(std::string name, std::string identity, std::string written_to,
                          bool generated, bool unverified) {
  Outcome o;
  o.status = Status::Injected;
  o.name = std::move(name);
  o.identity = std::move(identity);
  o.written_to = std::move(written_to);
  o.generated = generated;
  o.unverified = unverified;
  return o;
}

Outcome Outcome::pending(std::string name, std::string identity, std::string task_id,
                         std::string title, std::optional<std::string> url) {
  // An empty task_id marks an outcome that still waits for its group's card; settle_group finds it
  // by that and fills in the id and title.
  Outcome o;
  o.status = Status::Pending;
  o.name = std::move(name);
  o.identity = std::move(identity);
  o.task_id = std::move(task_id);
  o.title = std::move(title);
  o.url = std::move(url);
  return o;
}

Outcome Outcome::denied(std::string name, std::string task_id) {
  Outcome o;
  o.status = Status::Denied;
  o.name = std::move(name);
  o.task_id = std::move(task_id);
  return o;
}

Outcome Outcome::expired(std::string name, std::string task_id) {
  // Denied and expired outcomes carry the same fields, so only the status is changed; neither sets
  // an identity.
  Outcome o = denied(std::move(name), std::move(task_id));
  o.status = Status::Expired;
  return o;
}

std::string_view Outcome::status_text() const {
  switch (status) {
    case Status::Injected:
      return "injected";
    case Status::Pending:
      return "pending";
    case Status::Denied:
      return "denied";
    case Status::Expired:
      return "expired";
  }
  return "pending";
}

nlohmann::json Outcome::serialize() const {
  nlohmann::json j = nlohmann::json::object();
  j["status"] = status_text();
  j["name"] = name;
  // Only the fields that belong to the status are written. A pending outcome has its url key even
  // without a url, as null.
  switch (status) {
    case Status::Injected:
      j["identity"] = identity;
      j["written_to"] = written_to;
      j["generated"] = generated;
      j["unverified"] = unverified;
      break;
    case Status::Pending:
      j["identity"] = identity;
      j["task_id"] = task_id;
      j["title"] = title;
      j["url"] = url ? nlohmann::json(*url) : nlohmann::json(nullptr);
      break;
    case Status::Denied:
    case Status::Expired:
      j["task_id"] = task_id;
      break;
  }
  return j;
}

// --- Waiting ---

void wait(const tasks::Ctx& ctx, const fs::path& project, std::vector<Outcome>& outcomes,
          std::chrono::milliseconds timeout) {
  std::error_code ec;
  fs::path root = fs::canonical(project, ec);
  // A path that cannot be resolved is used as given, and the wait goes ahead.
  if (ec) root = project;
  auto started = steady_clock::now();
  // Probes after an answer get a budget of their own, apart from the time already spent while
  // deciding the request.
  Budget budget{0};
  if (outcomes.empty()) return;

  for (;;) {
    bool going = false;
    for (Outcome& o : outcomes) {
      // Settled outcomes are passed over, so each value is delivered once however many rounds
      // follow.
      if (o.status != Outcome::Status::Pending) continue;
      std::optional<db::Task> card = ctx.db.get_task(o.task_id);
      // A card deleted meanwhile has nothing more to say.
      if (!card) continue;
      switch (card->status) {
        case db::TaskStatus::Pending:
          going = true;
          break;
        case db::TaskStatus::Denied:
          o = Outcome::denied(o.name, card->id);
          break;
        case db::TaskStatus::Expired:
          o = Outcome::expired(o.name, card->id);
          break;
        case db::TaskStatus::Answered:
          // The outcome may now point to a different card; true keeps the loop running for it.
          if (settle_answered(ctx, root, *card, o, budget)) going = true;
          break;
      }
    }
    // Both tests follow a full round, so even a timeout of zero looks at each pending card once.
    // When time runs out the outcomes simply stay pending; that is no error.
    if (!going) return;
    if (steady_clock::now() - started >= timeout) return;
    std::this_thread::sleep_for(kPollInterval);
  }
}

}  // namespace bramblekey::need

// --- The request decision ---

namespace bramblekey::need {
namespace {

// These two limits, and the name and identity tests built on them, repeat the ones in
// core/names.cpp, so a change to the rule has to be made in both places.
constexpr size_t kMaxNameBytes = 128;
constexpr size_t kMaxIdentityBytes = 64;
constexpr size_t kSlugChars = 24;
constexpr size_t kMinValueChars = 6;

bool ascii_alpha(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool ascii_digit(char c) {
  return c >= '0' && c <= '9';
}

bool valid_identity(std::string_view id) {
  if (id.empty() || id.size() > kMaxIdentityBytes) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return ascii_alpha(c) || ascii_digit(c) || c == '-' || c == '_';
  });
}

// Characters, with every byte that is not valid UTF-8 counted as one.
size_t loose_char_count(std::string_view s) {
  size_t count = 0;
  // A byte that does not decode moves on by one, which keeps the loop from standing still. A valid
  // two-byte character counts once, two stray bytes count twice.
  for (size_t i = 0; i < s.size(); ++count) {
    char32_t cp = 0;
    size_t n = text::decode_at(s, i, cp);
    i += n == 0 ? 1 : n;
  }
  return count;
}

std::string bare_name(std::string_view key) {
  // Without an "@", find returns npos and substr keeps the whole text.
  return std::string(key.substr(0, key.find('@')));
}

bool lists(const db::Task& card, std::string_view key) {
  // A card that lists the bare name covers that name under any identity: "API_KEY" matches both
  // "API_KEY@default" and "API_KEY@work".
  std::string bare = bare_name(key);
  return std::any_of(card.names.begin(), card.names.end(),
                     [&](const std::string& n) { return n == key || n == bare; });
}

std::string env_text(const tasks::Ctx& ctx, const fs::path& root) {
  return text::display(root / ctx.config.env_file);
}

// One request in progress: the project, the outcomes so far and the keys
// waiting for an approval card.
struct Request {
  // The references point at locals and arguments of need_with_budget, so a Request must not
  // outlive that call. `budget` is the caller's own counter and grows as values are probed.
  const tasks::Ctx& ctx;
  const fs::path& root;
  const db::Workspace& ws;
  std::string ptext;
  std::string agent;
  const NeedOpts& opts;
  Budget& budget;
  // Start of the period in which earlier denials and env file mismatches still count.
  std::string since;
  std::vector<Outcome> outcomes;
  // By group: pairing, sensitive, once; each key once.
  std::vector<std::string> groups[3];

  // A pending outcome that gets its group's card (or a denial) at the end.
  void to_group(tasks::ApprovalGroup g, const std::string& name, const std::string& identity) {
    std::string key = stash::stash_key(name, identity);
    auto& keys = groups[static_cast<int>(g)];
    // A name asked for twice is listed once on the card but still gets two outcomes, which
    // settle_group updates together.
    if (std::find(keys.begin(), keys.end(), key) == keys.end()) keys.push_back(key);
    outcomes.push_back(Outcome::pending(name, identity, "", "", std::nullopt));
  }

  std::optional<std::string> recent_denial(const std::string& name, const std::string& identity) {
    if (opts.force) return std::nullopt;
    std::optional<db::Task> t = ctx.db.recent_denial(ptext, name, identity, since);
    if (!t) return std::nullopt;
    return t->id;
  }

  // A new value by the entry's rule, stored and delivered; false when the
  // rule cannot be used.
  bool generate_and_store(const std::string& name, const std::string& identity,
                          const registry::Provider& entry) {
    // The caller must have checked entry.generate. The outcome is added after the store, so a
    // failed store leaves none that claims a delivery.
    std::optional<Secret> made = generate(*entry.generate);
    if (!made) return false;
    std::string path = store(name, identity, entry, *made, "generated");
    outcomes.push_back(Outcome::injected(name, identity, path, true, false));
    return true;
  }

  // The person said no to this key here lately: that is the outcome.
  bool honour_denial(const std::string& name, const std::string& identity) {
    std::optional<std::string> denied = recent_denial(name, identity);
    if (!denied) return false;
    outcomes.push_back(Outcome::denied(name, *denied));
    return true;
  }

  std::string store(const std::string& name, const std::string& identity,
                    const registry::Provider& entry, const Secret& value, std::string_view grant) {
    std::optional<fs::path> path =
        tasks::store_and_inject(ctx, name, identity, value, entry.provider, std::nullopt, false,
                                root, agent, tasks::StoreCheck::Unchecked, grant);
    // When the store reports no path, the outcome's written_to is left empty.
    return path ? text::display(*path) : std::string();
  }

  void missing(const std::string& name, const std::string& identity,
               const registry::Provider* entry);
  void stored(const std::string& name, const std::string& identity, const registry::Provider* entry,
              const Secret& value);
  void stale(const std::string& name, const std::string& identity, const registry::Provider* entry,
             const std::string& reason);
  void settle_group(tasks::ApprovalGroup g);
};

void Request::missing(const std::string& name, const std::string& identity,
                      const registry::Provider* entry) {
  if (entry && entry->generate) {
    // Nothing is adopted or generated before the once card is answered; after that,
    // settle_answered keeps the outcome pending until the value turns up in the stash.
    if (opts.once) {
      to_group(tasks::ApprovalGroup::Once, name, identity);
      return;
    }
    // Must come before generating: a new value would replace the one in the env file, and anything
    // that already depends on it would stop matching.
    if (std::optional<Secret> found = adoptable(root, ctx.config.env_file, name)) {
      std::string path = store(name, identity, *entry, *found, "on_disk");
      ctx.db.audit(ptext, agent, db::action::kAdoptGenerated, name, identity,
                   "kept the value this project's env file already held instead of generating a "
                   "new one");
      outcomes.push_back(Outcome::injected(name, identity, path, false, false));
      return;
    }
    if (generate_and_store(name, identity, *entry)) return;
    // A rule that cannot be used: the person is asked for the value.
  }
  // The denial adds the outcome itself, so no card is created for a key refused within the period.
  if (honour_denial(name, identity)) return;
  db::Task card = tasks::create_secret_task_kind(ctx.config, ctx.db, root, agent, name, identity,
                                                 opts.request, db::Expects::Secret);
  outcomes.push_back(Outcome::pending(name, identity, card.id, card.title, card.url));
}

void Request::stored(const std::string& name, const std::string& identity,
                     const registry::Provider* entry, const Secret& value) {
  db::Db& db = ctx.db;
  std::optional<db::SecretMeta> rec = db.get_secret(name, identity);
  if (!rec) {
    // Stored by another home, or by a store interrupted before its commit.
    db::SecretMeta m;
    m.name = name;
    m.identity = identity;
    if (entry) m.provider = entry->provider;
    try {
      // If the sensitivity cannot be determined, the key counts as sensitive and takes the
      // stricter path.
      m.sensitive = registry::is_sensitive(entry, value.view());
    } catch (const Error&) {
      m.sensitive = true;
    }
    if (entry) m.source_url = entry->url;
    m.created = now();
    db.upsert_secret(m);
    db.audit(ptext, agent, db::action::kAdopt, name, identity,
             "found in the stash but not in this home's index");
    // Everything below reads `rec`, so the new record has to be put in place here.
    rec = m;
  }
  // Either source is enough: a registry entry marked sensitive also covers a key whose stored
  // record says it is not.
  bool sensitive = rec->sensitive || (entry && entry->sensitive);

  // Stands before the gate, so a once request gets a card even where the key already has a grant.
  if (opts.once) {
    to_group(tasks::ApprovalGroup::Once, name, identity);
    return;
  }

  trust::Gate g = trust::gate(db, ws, name, identity, sensitive, entry != nullptr);
  std::string label;
  if (g.kind == trust::Gate::Kind::Granted) {
    label = g.source;
  } else if (g.sensitive) {
    to_group(tasks::ApprovalGroup::Sensitive, name, identity);
    return;
  } else {
    bool equivalent = false;
    // A match between env file and stash takes the place of an approval; a mismatch or a recent
    // miss leads to a pairing card. A name the file does not hold at all is not recorded as a
    // miss, so a value added later can still be compared.
    if (!db.recent_on_disk_miss(ptext, name, identity, since) &&
        envfile::has(root, ctx.config.env_file, name)) {
      if (trust::on_disk_equivalent(root, ctx.config.env_file, name, value))
        equivalent = true;
      else
        db.audit(ptext, agent, db::action::kOnDiskMiss, name, identity,
                 "env file not comparable or holds a different value; no comparison for this key "
                 "until the TTL passes");
    }
    if (!equivalent) {
      to_group(tasks::ApprovalGroup::Pairing, name, identity);
      return;
    }
    label = "on_disk";
  }

  // Grants the person never gave for this key do not overrule a no.
  if ((label == "on_disk" || label == "broad") && !opts.force) {
    // Looks first for a denial of exactly this key, then for a denied approval card that lists it,
    // perhaps among others.
    std::optional<std::string> denied = recent_denial(name, identity);
    if (!denied) {
      if (std::optional<db::Task> t =
              denied_card_for(db, ptext, stash::stash_key(name, identity), since))
        denied = t->id;
    }
    if (denied) {
      db.audit(ptext, agent, db::action::kDenyHonored, name, identity,
               "a broad grant does not overrule a denial for this key here");
      outcomes.push_back(Outcome::denied(name, *denied));
      return;
    }
  }

  // The label is more than audit text: deliver compares it with "on_disk" when the stash value
  // changes during the probe.
  Delivery d = deliver(ctx, root, agent, name, identity, value, std::nullopt, label, budget);
  switch (d.kind) {
    case Delivery::Kind::Written:
      outcomes.push_back(
          Outcome::injected(name, identity, text::display(d.path), false, d.unverified));
      return;
    case Delivery::Kind::NeedsApproval:
      to_group(tasks::ApprovalGroup::Pairing, name, identity);
      return;
    case Delivery::Kind::Stale:
      stale(name, identity, entry, d.reason);
      return;
  }
}

void Request::stale(const std::string& name, const std::string& identity,
                    const registry::Provider* entry, const std::string& reason) {
  // A generated value may be what data or sessions depend on: only the
  // person's own rotation makes a new one.
  if (entry && entry->generate) {
    std::optional<db::SecretMeta> rec = ctx.db.get_secret(name, identity);
    // generate_and_store stands last because it stores a value when it succeeds. If the rule
    // cannot be used, it returns false and the person is asked for a replacement as for any other
    // key.
    if (rec && rec->stale_source == "rotate" && generate_and_store(name, identity, *entry)) return;
  }
  if (honour_denial(name, identity)) return;
  tasks::SecretRequest req;
  // The reason for the replacement takes the place of the requester's own text; steps, url and
  // pattern are carried over from the request.
  req.why = fmt::format("Replace {}: {}. The new value is written to {}.", name, reason,
                        env_text(ctx, root));
  req.steps = opts.request.steps;
  req.url = opts.request.url;
  req.pattern = opts.request.pattern;
  db::Task card = tasks::create_secret_task_kind(ctx.config, ctx.db, root, agent, name, identity,
                                                 req, db::Expects::Replace);
  outcomes.push_back(Outcome::pending(name, identity, card.id, card.title, card.url));
}

void Request::settle_group(tasks::ApprovalGroup g) {
  const std::vector<std::string>& keys = groups[static_cast<int>(g)];
  if (keys.empty()) return;
  // The empty task_id tells outcomes added by to_group from pending ones that already have a card,
  // which must keep it.
  auto waiting = [&](const Outcome& o, const std::string& key) {
    return o.status == Outcome::Status::Pending && o.task_id.empty() &&
           stash::stash_key(o.name, o.identity) == key;
  };

  std::vector<std::string> ask;
  std::vector<std::pair<std::string, std::string>> refused;  // key, card id
  std::vector<db::Task> denied;
  // With force the list stays empty, so every key of the group goes on to a new card.
  if (!opts.force) denied = ctx.db.recent_denied_approvals(ptext, since);
  for (const std::string& key : keys) {
    const db::Task* match = nullptr;
    for (const db::Task& card : denied) {
      // A refusal of single use does not count against a pairing or sensitive request. The other
      // way round it does: any denied card that lists the key also blocks a once request.
      if (card.expects == db::Expects::Once && g != tasks::ApprovalGroup::Once) continue;
      if (lists(card, key)) {
        match = &card;
        break;
      }
    }
    if (match)
      refused.emplace_back(key, match->id);
    else
      ask.push_back(key);
  }

  // Goes through all outcomes instead of stopping at the first, so repeated names are all marked
  // denied.
  for (const auto& [key, id] : refused)
    for (Outcome& o : outcomes)
      if (waiting(o, key)) o = Outcome::denied(o.name, id);
  if (ask.empty()) return;

  // The keys that are left share one card, and their outcomes all receive its id. wait needs that
  // id to find the card.
  db::Task card = tasks::create_approval_task(ctx, root, agent, ask, g);
  for (const std::string& key : ask)
    for (Outcome& o : outcomes)
      if (waiting(o, key)) {
        o.task_id = card.id;
        o.title = card.title;
      }
}

}  // namespace

bool valid_name(std::string_view name) {
  if (name.empty() || name.size() > kMaxNameBytes) return false;
  if (!ascii_alpha(name[0]) && name[0] != '_') return false;
  return std::all_of(name.begin(), name.end(),
                     [](char c) { return ascii_alpha(c) || ascii_digit(c) || c == '_'; });
}

std::string project_identity(const fs::path& project) {
  // Joins the directory's name and the first six hex digits of the path's hash: /work/my.app gives
  // "my-app-" and six digits. The hash keeps equally named directories apart, but another spelling
  // of the same path gives another identity, so callers pass the resolved one. At most 24 + 1 + 6
  // = 31 characters result, within the identity limit.
  std::string last = text::lossy_utf8(project.filename().native());
  std::string slug;
  size_t chars = 0;
  for (size_t i = 0; i < last.size() && chars < kSlugChars; ++chars) {
    char32_t cp = 0;
    size_t n = text::decode_at(last, i, cp);
    if (n == 0) n = 1;
    char c = last[i];
    // A character of several bytes becomes a single "-", so the slug never holds part of one and
    // counts against the limit in characters.
    bool keep = n == 1 && (ascii_alpha(c) || ascii_digit(c) || c == '_');
    slug += keep ? c : '-';
    i += n;
  }
  if (slug.empty()) slug = "project";
  return fmt::format("{}-{}", slug, crypto::sha256_hex(project.native()).substr(0, 6));
}

std::optional<Secret> generate(std::string_view rule) {
  // A rule reads "kind:count", where count is the number of random bytes, not of characters:
  // "hex:32" gives 64 digits, "base64:32" gives 44 characters. Anything else returns nothing, and
  // the caller asks the person instead.
  size_t colon = rule.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view kind = rule.substr(0, colon);
  std::string_view count = rule.substr(colon + 1);
  if (count.starts_with('+')) count.remove_prefix(1);
  if (count.empty() || !std::all_of(count.begin(), count.end(), ascii_digit)) return std::nullopt;
  if (kind != "hex" && kind != "base64") return std::nullopt;
  // Far beyond any sensible key: refused rather than exhausting memory.
  constexpr size_t kMaxBytes = size_t{1} << 20;
  size_t n = 0;
  for (char c : count) {
    // The limit is tested after each digit, so n stays near ten times kMaxBytes at most and cannot
    // overflow, however long the count is.
    n = n * 10 + static_cast<size_t>(c - '0');
    if (n > kMaxBytes) return std::nullopt;
  }

  std::string bytes = crypto::random_bytes(n);
  Secret out;
  if (kind == "hex") {
    std::string h = text::hex(bytes);
    out = Secret::adopt(std::move(h));
  } else {
    // The length from libsodium includes the closing zero byte: 45 for 32 bytes. The resize below
    // cuts it off, leaving 44; otherwise it would become part of the value.
    std::string b(sodium_base64_encoded_len(n, sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(b.data(), b.size(), reinterpret_cast<const unsigned char*>(bytes.data()), n,
                      sodium_base64_VARIANT_ORIGINAL);
    b.resize(std::strlen(b.c_str()));
    out = Secret::adopt(std::move(b));
  }
  // The raw bytes are enough to rebuild the value, so they are wiped once the encoded form is in
  // its holder.
  wipe(bytes);
  return out;
}

std::optional<Secret> adoptable(const fs::path& project, std::string_view env_file,
                                std::string_view name) {
  std::optional<Secret> v = envfile::read_value(project, env_file, name);
  if (!v) return std::nullopt;
  // Values too short or recognised as a placeholder are not worth keeping, and the caller goes on
  // to generate one. "abc12" has five characters and is refused; six would pass this test.
  if (loose_char_count(v->view()) < kMinValueChars || envcrawl::is_placeholder(v->view()))
    return std::nullopt;  // the holder wipes it
  return v;
}

std::optional<db::Task> denied_card_for(db::Db& db, std::string_view project, std::string_view key,
                                        std::string_view since) {
  // The loop owns the list of cards, so the match is moved out before the list goes away. Once
  // cards are skipped, as their refusal concerned a single use.
  for (db::Task& card : db.recent_denied_approvals(project, since))
    if (card.expects != db::Expects::Once && lists(card, key)) return std::move(card);
  return std::nullopt;
}

std::vector<Outcome> need(const tasks::Ctx& ctx, const fs::path& project, std::string_view agent,
                          const std::vector<std::string>& names, const NeedOpts& opts) {
  Budget budget{0};
  return need_with_budget(ctx, project, agent, names, opts, budget);
}

std::vector<Outcome> need_with_budget(const tasks::Ctx& ctx, const fs::path& project,
                                      std::string_view agent, const std::vector<std::string>& names,
                                      const NeedOpts& opts, Budget& budget) {
  db::Db& db = ctx.db;
  db.expire_overdue();

  std::error_code ec;
  // The resolved path feeds the workspace lookup, the generated identity and the audit text, so
  // reaching the project through a link leads to the same records. A directory that does not exist
  // fails here.
  fs::path root = fs::canonical(project, ec);
  if (ec)
    throw Error(fmt::format("project directory {} does not exist", text::display(project)),
                ec.message());
  // Tested on the resolved path, so a link that leads to a refused place is refused too.
  if (std::optional<std::string> why = trust::refused_root(root))
    throw Error::format(
        "{} is {}; bramblekey does not deliver keys there. Run the agent (or this command) in the "
        "project directory.",
        text::display(root), *why);
  db::Workspace ws = db.workspace_for(root);

  // The values follow the order of Request's members, so moving a member means changing this list
  // as well.
  Request r{
      ctx, root, ws, text::display(root), std::string(agent), opts, budget, ctx.config.ttl_since(),
      {},  {}};
  r.outcomes.reserve(names.size());

  // Each pass adds exactly one outcome, so the results line up with `names`, repeats included.
  for (const std::string& name : names) {
    if (!valid_name(name))
      throw Error::format(
          "{} is not an environment variable name (letters, digits and underscores, not starting "
          "with a digit)",
          text::quoted(name));
    const registry::Provider* entry = registry::lookup(name);
    if (opts.identity && !valid_identity(*opts.identity))
      throw Error::format(
          "identity {} is not valid: use 1 to 64 ASCII letters, digits, \"-\" or \"_\"",
          text::quoted(*opts.identity));

    std::string identity;
    if (entry && entry->generate) {
      // A generated value belongs to one project, so an identity given by the caller is checked
      // above but not used here.
      identity = project_identity(root);
    } else {
      std::optional<std::string> bound = db.binding(ws.id, name);
      // The caller's identity wins over the workspace's binding, and the binding over "default".
      identity = opts.identity ? *opts.identity : bound ? *bound : "default";
    }

    std::optional<Secret> value = ctx.stash.get(stash::stash_key(name, identity));
    if (!value)
      r.missing(name, identity, entry);
    else
      r.stored(name, identity, entry, *value);
  }

  // Settled after the loop, so that keys of one group share a card, and before the wait, which
  // looks cards up by the ids filled in here.
  r.settle_group(tasks::ApprovalGroup::Pairing);
  r.settle_group(tasks::ApprovalGroup::Sensitive);
  r.settle_group(tasks::ApprovalGroup::Once);

  bool pending = std::any_of(r.outcomes.begin(), r.outcomes.end(),
                             [](const Outcome& o) { return o.status == Outcome::Status::Pending; });
  if (opts.blocking && pending) wait(ctx, root, r.outcomes, opts.timeout);
  // A member is not moved on return by itself; without std::move the whole list would be copied.
  return std::move(r.outcomes);
}

}  // namespace bramblekey::need
