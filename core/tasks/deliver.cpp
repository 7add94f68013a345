#include "deliver.hpp"

#include <fmt/core.h>
#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <limits>

#include "core/clock.hpp"
#include "core/config.hpp"
#include "core/crypto.hpp"
#include "core/db/audit.hpp"
#include "core/db/transaction.hpp"
#include "core/envcrawl/placeholder.hpp"
#include "core/envfile/file.hpp"
#include "core/fsutil.hpp"
#include "core/project/project.hpp"
#include "core/registry.hpp"
#include "core/stash/stash.hpp"
#include "core/tasks/card.hpp"
#include "core/text.hpp"
#include "core/validate/validate.hpp"
#include "core/value.hpp"

namespace bramblekey::tasks {
namespace {

constexpr Seconds kLeaseSeconds = 600;
constexpr Seconds kAfterLiveSeconds = 60;
constexpr Seconds kAfterUnknownSeconds = 600;
constexpr Seconds kAfterRateLimitSeconds = 3600;
constexpr Seconds kMinForbiddenSeconds = 60;

std::string stale_reason(const db::SecretMeta& rec) {
  return rec.stale_reason.value_or(std::string(kStaleFallback));
}

// Whether the key was marked stale by something other than its provider's
// rejection (the person's rotation, an agent's report, an import), which is
// then the reason it is held back.
bool marked_otherwise(const db::SecretMeta& rec) {
  return rec.stale_source && *rec.stale_source != "probe";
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

AtUse verify_at_use(const Ctx& ctx, const fs::path& project, std::string_view agent,
                    std::string_view name, std::string_view identity,
                    const registry::Provider& entry, const Secret& value, Budget& budget) {
  db::Db& db = ctx.db;
  std::optional<db::SecretMeta> rec = db.get_secret(name, identity);
  if (!rec || rec->verify_off || rec->stale) return AtUse::write(false);
  if (fresh(ctx.config.verify_every, rec->last_verified)) return AtUse::write(false);
  if (budget >= kProbeBudget) return AtUse::write(true);
  if (!db.claim_probe(name, identity, now_plus(kLeaseSeconds))) return AtUse::write(true);

  Budget limit = std::min(kProbeTimeout, kProbeBudget - budget);
  auto started = ctx.time.clock.now();
  std::optional<validate::Liveness> verdict =
      ctx.probe.run(*entry.check, value, std::chrono::ceil<std::chrono::milliseconds>(limit));
  budget += std::chrono::duration_cast<Budget>(ctx.time.clock.now() - started);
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
      db.audit(text::lossy_utf8(project), agent, db::action::kProbeRejected, name, identity,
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

}  // namespace

std::string unrecorded_text(std::string_view name, const fs::path& path, std::string_view why) {
  return fmt::format("{} was written to {}, but the delivery could not be recorded: {}", name,
                     text::lossy_utf8(path), why);
}

std::string unwritten_text(std::string_view key, const fs::path& project,
                           std::optional<std::string_view> card, std::string_view why,
                           std::string_view need_args) {
  return fmt::format(
      "{} was stored{}, but not written into {}: {}; once that is fixed, `bramblekey need {}` "
      "there writes it",
      key, card ? fmt::format(" (card {} answered)", *card) : std::string(),
      text::lossy_utf8(project), why, need_args);
}

Delivered write_delivery(const Ctx& ctx, const fs::path& project, db::OptText agent,
                         std::string_view name, std::string_view identity, const Secret& value,
                         db::OptText detail, std::string_view grant) {
  Delivered out;
  out.path = envfile::write(project, ctx.config.env_file, name, value);
  try {
    // One commit for both rows: a request delivers key after key.
    db::Transaction tx = db::Transaction::join(ctx.db);
    ctx.db.touch_secret(name, identity);
    ctx.db.audit_grant(text::lossy_utf8(project), agent, db::action::kInject, name, identity,
                       detail, grant);
    tx.commit();
  } catch (const std::exception& e) {
    out.failure = unrecorded_text(name, out.path, e.what());
  }
  return out;
}

namespace {

// Each way a delivery can end, worked out as the parts of its outcome, which
// the delivery then makes the outcome of.
struct Settling {
  using Settled = tasks::Settled::Parts;

  // Writes the value and records the delivery. The record follows the
  // write, so that it never claims a write that failed; once the value is
  // out, a record that fails cannot take it back.
  static Settled written(const Ctx& ctx, const fs::path& project, std::string_view agent,
                         std::string_view name, std::string_view identity, const Secret& value,
                         db::OptText detail, std::string_view grant, bool unverified) {
    Settled out;
    Delivered done = write_delivery(ctx, project, agent, name, identity, value, detail, grant);
    out.path = std::move(done.path);
    out.unverified = unverified;
    out.failure = std::move(done.failure);
    return out;
  }

  // Nothing written: the caller's own way out, else the replacement card.
  static Settled stale(const Ctx& ctx, const fs::path& project, std::string_view agent,
                       std::string_view name, std::string_view identity, const std::string& reason,
                       bool marked, const SecretRequest& asked, const StaleWay& otherwise) {
    Settled out;
    if (marked) out.marked = reason;
    if (otherwise && otherwise(reason)) {
      out.kind = Settled::Kind::TakenOtherwise;
      return out;
    }
    SecretRequest req;
    req.why = replace_why(name, reason, project / ctx.config.env_file);
    req.url = asked.url;
    req.steps = asked.steps;
    req.pattern = asked.pattern;
    out.kind = Settled::Kind::Replacing;
    try {
      out.card_ = create_secret_task_kind(ctx.config, ctx.db, project, agent, name, identity, req,
                                          db::Expects::Replace);
    } catch (...) {
      out.unfiled_ = std::current_exception();
    }
    return out;
  }

  static Settled unapproved() {
    Settled out;
    out.kind = Settled::Kind::Unapproved;
    return out;
  }
};

// A delivery's outcome worked out: `changed_needs_approval` when a value
// that changed while it was checked needs the person's approval before it
// goes out (its only grant was the env file holding the old value).
Settled::Parts settle(const Ctx& ctx, const fs::path& project, std::string_view agent,
                      std::string_view name, std::string_view identity, const Secret& value,
                      db::OptText detail, std::string_view grant, Budget& budget,
                      const SecretRequest& asked, const StaleWay& otherwise,
                      bool changed_needs_approval) {
  // `marked`: stale by a mark of another kind than a provider's rejection.
  auto stale = [&](const std::string& reason, bool marked) {
    return Settling::stale(ctx, project, agent, name, identity, reason, marked, asked, otherwise);
  };
  auto write = [&](const Secret& v, bool unverified) {
    return Settling::written(ctx, project, agent, name, identity, v, detail, grant, unverified);
  };
  if (std::optional<db::SecretMeta> rec = ctx.db.get_secret(name, identity); rec && rec->stale)
    return stale(stale_reason(*rec), marked_otherwise(*rec));

  Secret mine = value.clone();
  const registry::Provider* entry = registry::lookup(name);
  bool due = !ctx.probe.is_skip() &&
             ctx.config.verify_every.kind != config::VerifyEvery::Kind::Never && entry &&
             entry->check && entry->check->at_use;
  if (!due) return write(mine, false);

  AtUse r = verify_at_use(ctx, project, agent, name, identity, *entry, mine, budget);
  switch (r.kind) {
    case AtUse::Kind::Write:
      return write(mine, r.unverified);
    case AtUse::Kind::Stale:
      return stale(r.reason, false);
    case AtUse::Kind::Changed:
      if (std::optional<db::SecretMeta> rec = ctx.db.get_secret(name, identity); rec && rec->stale)
        return stale(stale_reason(*rec), marked_otherwise(*rec));
      if (changed_needs_approval) return Settling::unapproved();
      return write(r.current, true);
  }
  return Settling::unapproved();
}

}  // namespace

Settled::Settled(Parts parts)
    : kind_(parts.kind),
      path_(std::move(parts.path)),
      unverified_(parts.unverified),
      failure_(std::move(parts.failure)),
      marked_(std::move(parts.marked)),
      card_(std::move(parts.card_)),
      unfiled_(std::move(parts.unfiled_)) {}

const db::Task& Settled::card() const {
  if (unfiled_) std::rethrow_exception(unfiled_);
  return card_.value();
}

Settled deliver(const Ctx& ctx, const fs::path& project, std::string_view agent,
                std::string_view name, std::string_view identity, const Secret& value,
                db::OptText detail, std::string_view grant, Budget& budget,
                const SecretRequest& asked, const StaleWay& otherwise) {
  return Settled(settle(ctx, project, agent, name, identity, value, detail, grant, budget, asked,
                        otherwise, grant == "on_disk"));
}

Settled deliver_answered(const Ctx& ctx, const fs::path& project, std::string_view agent,
                         std::string_view name, std::string_view identity, const Secret& value,
                         db::OptText detail, std::string_view grant, Budget& budget) {
  return Settled(settle(ctx, project, agent, name, identity, value, detail, grant, budget, {}, {},
                        false));
}

void with_key_lock(std::string_view name, std::string_view identity,
                   const std::function<void()>& work) {
  fsutil::with_lock_elsewhere(config::locks_dir(),
                              fs::path("stash-key:" + stash::stash_key(name, identity)), work);
}

std::optional<Secret> generate(std::string_view rule) {
  size_t colon = rule.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view kind = rule.substr(0, colon);
  std::string_view count = rule.substr(colon + 1);
  if (count.starts_with('+')) count.remove_prefix(1);
  if (count.empty() || !std::all_of(count.begin(), count.end(), text::is_ascii_digit))
    return std::nullopt;
  if (kind != "hex" && kind != "base64") return std::nullopt;
  // Both encodings write at least one character per random byte, so a count
  // past the longest value could never make one.
  size_t n = 0;
  for (char c : count) {
    n = n * 10 + static_cast<size_t>(c - '0');
    if (n > value::kMaxBytes) return std::nullopt;
  }

  std::string bytes = crypto::random_bytes(n);
  Secret out;
  if (kind == "hex") {
    std::string h = text::hex(bytes);
    out = Secret::adopt(std::move(h));
  } else {
    std::string b(sodium_base64_encoded_len(n, sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(b.data(), b.size(), reinterpret_cast<const unsigned char*>(bytes.data()), n,
                      sodium_base64_VARIANT_ORIGINAL);
    b.resize(std::strlen(b.c_str()));
    out = Secret::adopt(std::move(b));
  }
  wipe(bytes);
  // A rule that makes a value no door would take (too short, too long) is a
  // rule that cannot be used.
  if (value::fault(out.view())) return std::nullopt;
  return out;
}

std::optional<Secret> adoptable(const fs::path& project, std::string_view env_file,
                                std::string_view name) {
  std::optional<Secret> v = envfile::read_value(project, env_file, name);
  if (!v) return std::nullopt;
  if (value::fault(v->view()) || envcrawl::is_placeholder(v->view()))
    return std::nullopt;  // the holder wipes it
  return v;
}

std::optional<std::string> held_back_reason(const db::SecretMeta& rec) {
  if (!rec.stale || !marked_otherwise(rec)) return std::nullopt;
  return stale_reason(rec);
}

}  // namespace bramblekey::tasks
