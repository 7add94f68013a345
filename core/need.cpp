#include "need.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <limits>
#include <thread>

#include "clock.hpp"
#include "envfile.hpp"
#include "error.hpp"
#include "project.hpp"
#include "registry.hpp"
#include "stash.hpp"
#include "text.hpp"

namespace bramblekey::need {
namespace {

using std::chrono::steady_clock;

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
  enum class Kind { Write, Stale, Changed };
  Kind kind = Kind::Write;
  bool unverified = false;
  std::string reason;  // Stale
  Secret current;      // Changed: the value now in the stash

  static AtUse write(bool unverified) { return {Kind::Write, unverified, {}, {}}; }
  static AtUse stale(std::string reason) { return {Kind::Stale, false, std::move(reason), {}}; }
  static AtUse changed(Secret current) { return {Kind::Changed, true, {}, std::move(current)}; }
};

Seconds clamp_seconds(std::uint64_t s) {
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<Seconds>::max());
  return static_cast<Seconds>(std::min(s, kMax));
}

// How long to leave a key alone after a check without a verdict: a rate
// limit an hour; a refusal that may only mean "not from here" (403) at least
// the configured interval; anything else ten minutes.
Seconds unknown_delay(const config::VerifyEvery& every, std::string_view reason) {
  if (reason == "HTTP 429") return kAfterRateLimitSeconds;
  if (reason == "HTTP 403") {
    if (every.kind != config::VerifyEvery::Kind::Every) return kMinForbiddenSeconds;
    return std::max(kMinForbiddenSeconds, clamp_seconds(every.seconds));
  }
  return kAfterUnknownSeconds;
}

bool fresh(const config::VerifyEvery& every, const std::optional<std::string>& last_verified) {
  if (every.kind != config::VerifyEvery::Kind::Every || !last_verified) return false;
  std::optional<Seconds> at = parse_time(*last_verified);
  if (!at) return false;
  Seconds now = now_seconds();
  if (*at > now) return false;
  return static_cast<std::uint64_t>(now - *at) < every.seconds;
}

AtUse verify_at_use(const tasks::Ctx& ctx, const fs::path& project, std::string_view agent,
                    std::string_view name, std::string_view identity,
                    const registry::Provider& entry, const Secret& value, Budget& budget) {
  db::Db& db = ctx.db;
  std::optional<db::SecretMeta> rec = db.get_secret(name, identity);
  if (!rec || rec->verify_off || rec->stale) return AtUse::write(false);
  if (fresh(ctx.config.verify_every, rec->last_verified)) return AtUse::write(false);
  if (budget >= kProbeBudget) return AtUse::write(true);
  if (!db.claim_probe(name, identity, now_plus(kLeaseSeconds))) return AtUse::write(true);

  Budget limit = std::min(kProbeTimeout, kProbeBudget - budget);
  auto started = steady_clock::now();
  std::optional<validate::Liveness> verdict =
      ctx.probe.run(*entry.check, value, std::chrono::ceil<std::chrono::milliseconds>(limit));
  budget += std::chrono::duration_cast<Budget>(steady_clock::now() - started);
  if (!verdict) return AtUse::write(false);

  // The verdict is about the value probed; if the stash holds another one
  // now (answered or imported meanwhile), it says nothing about that one.
  std::optional<Secret> current = ctx.stash.get(stash::stash_key(name, identity));
  if (!current) return AtUse::write(true);
  if (!current->equals(value.view())) return AtUse::changed(std::move(*current));

  switch (verdict->kind) {
    case validate::Liveness::Kind::Live:
      db.set_verified(name, identity);
      db.set_next_probe(name, identity, now_plus(kAfterLiveSeconds));
      return AtUse::write(false);
    case validate::Liveness::Kind::Rejected: {
      std::string provider = entry.provider.empty() ? "the provider" : entry.provider;
      std::string reason =
          fmt::format("rejected by {} (HTTP {}) on {}, found at use by {} in {}", provider,
                      verdict->status, now(), agent, project::short_path(project));
      db.mark_stale(name, identity, true, reason, "probe");
      db.audit(text::display(project), agent, db::action::kProbeRejected, name, identity,
               fmt::format("HTTP {}", verdict->status));
      return AtUse::stale(std::move(reason));
    }
    case validate::Liveness::Kind::Unknown:
      db.set_next_probe(name, identity,
                        now_plus(unknown_delay(ctx.config.verify_every, verdict->reason)));
      return AtUse::write(true);
  }
  return AtUse::write(true);
}

Delivery write_value(const tasks::Ctx& ctx, const fs::path& project, std::string_view agent,
                     std::string_view name, std::string_view identity, const Secret& value,
                     db::OptText detail, std::string_view grant, bool unverified) {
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
  tasks::ApprovalGroup group = answered.expects == "sensitive" ? tasks::ApprovalGroup::Sensitive
                                                               : tasks::ApprovalGroup::Pairing;
  db::Task card = tasks::create_approval_task(ctx, root, answered.agent,
                                              {stash::stash_key(o.name, o.identity)}, group);
  o = Outcome::pending(o.name, o.identity, card.id, card.title, std::nullopt);
}

bool covers(const tasks::Ctx& ctx, const fs::path& root, const db::Task& card,
            const std::string& key, std::string_view name, std::string_view identity) {
  if (card.expects == "once")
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
    if (approval && entry && entry->generate) return true;
    throw Error::format("task {} is answered but {}@{} is not in the stash", card.id, o.name,
                        o.identity);
  }

  std::string label = "paste";
  if (approval) {
    label = card.expects == "sensitive" ? "sensitive" : card.expects == "once" ? "once" : "pairing";
    if (!covers(ctx, root, card, key, o.name, o.identity)) {
      ask_again(ctx, root, card, o);
      return true;
    }
  }

  Delivery d;
  try {
    d = deliver(ctx, root, card.agent, o.name, o.identity, *value, "after-answer", label, budget);
  } catch (Error& e) {
    e.context(fmt::format("{} is stored but could not be delivered to {}", o.name,
                          env_path_text(ctx, root)));
    throw;
  }
  switch (d.kind) {
    case Delivery::Kind::Written:
      o = Outcome::injected(o.name, o.identity, text::display(d.path), false, d.unverified);
      return false;
    case Delivery::Kind::Stale: {
      tasks::SecretRequest req;
      req.why = fmt::format("Replace {}: {}. The new value is written to {}.", o.name, d.reason,
                            env_path_text(ctx, root));
      db::Task t = tasks::create_secret_task_kind(ctx.config, ctx.db, root, card.agent, o.name,
                                                  o.identity, req, "replace");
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
  if (std::optional<db::SecretMeta> rec = ctx.db.get_secret(name, identity); rec && rec->stale)
    return Delivery::stale(stale_reason(*rec));

  Secret mine = value.clone();
  const registry::Provider* entry = registry::lookup(name);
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
      if (std::optional<db::SecretMeta> rec = ctx.db.get_secret(name, identity); rec && rec->stale)
        return Delivery::stale(stale_reason(*rec));
      if (grant == "on_disk") return Delivery::needs_approval();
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
  if (ec) root = project;
  auto started = steady_clock::now();
  Budget budget{0};
  if (outcomes.empty()) return;

  for (;;) {
    bool going = false;
    for (Outcome& o : outcomes) {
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
          if (settle_answered(ctx, root, *card, o, budget)) going = true;
          break;
      }
    }
    if (!going) return;
    if (steady_clock::now() - started >= timeout) return;
    std::this_thread::sleep_for(kPollInterval);
  }
}

}  // namespace bramblekey::need
