// Delivering a stored key into a project's env file (re-checked with its
// provider when that is due) and settling what that came to, and the two
// other ways a key reaches a project without the person typing it: a value
// the env file already holds, and one made by the registry's generation
// rule.
#pragma once

#include <chrono>
#include <exception>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/db/db.hpp"
#include "core/secret.hpp"
#include "core/tasks/types.hpp"

namespace bramblekey::tasks {

// The wall-clock time one request has spent on provider checks at delivery.
// The caller owns it and passes it to every delivery of the request.
using Budget = std::chrono::nanoseconds;
// A check is started only while less than this much of the budget is used.
inline constexpr Budget kProbeBudget = std::chrono::seconds(6);
// The longest a single check may take.
inline constexpr Budget kProbeTimeout = std::chrono::seconds(4);
// The reason shown for a key marked stale without a reason of its own.
inline constexpr std::string_view kStaleFallback = "the stored key was marked stale";

// The reason a stored key is held back when something other than its
// provider's rejection marked it stale (a rotation, a report, an import);
// nothing for a key its provider rejected.
std::optional<std::string> held_back_reason(const db::SecretMeta& rec);

// What is said of a value written into `path` whose "inject" row could not
// be written (`why`): the write stands, and so does the failure.
std::string unrecorded_text(std::string_view name, const fs::path& path, std::string_view why);
// What is said of the value of `key` stored (and, with `card`, that card
// answered) that could not be written into the env file of `project`
// (`why`): the store stands, and the `bramblekey need {need_args}` there
// that finishes the delivery is named.
std::string unwritten_text(std::string_view key, const fs::path& project,
                           std::optional<std::string_view> card, std::string_view why,
                           std::string_view need_args);

// A value written into a project's env file, and whether its delivery is on
// record.
struct Delivered {
  fs::path path;                       // the env file
  std::optional<std::string> failure;  // why it is not on record (unrecorded_text)
};
// The one way a value is written into a project's env file and its delivery
// recorded, whoever delivers it (a request, an answer, a store, a rotation
// reaching another directory): the write, then in one transaction the key's
// last use and an "inject" row with `detail` and the grant label `grant`.
// The record follows the write, so that it never claims a write that
// failed; the write's failure is thrown. Once the value is out, a record
// that fails cannot take it back: it is given back worded, for the caller
// to say as every delivery says it.
Delivered write_delivery(const Ctx& ctx, const fs::path& project, db::OptText agent,
                         std::string_view name, std::string_view identity, const Secret& value,
                         db::OptText detail, std::string_view grant);

// A caller's own way out of a stale key, asked before a replacement card is
// filed with the reason the key is stale; true: the key is seen to, and no
// card is filed.
using StaleWay = std::function<bool(std::string_view reason)>;

class Settled;

// Writes the stored `value` of NAME@identity into the project's env file,
// after the at-use provider check when it is due and the budget allows, and
// records an "inject" row with `detail` and the grant label `grant`; then
// settles what that came to for `agent`. The label "on_disk" (the env file
// held the value) does not cover a value that changed while it was being
// checked. A record that fails once the value is written does not unsay the
// write: the key is Injected, with the failure worded in `failure`. A stale
// key is first offered to `otherwise`, then given its replacement card,
// with the steps, link and pattern of `asked` (what the agent said about
// getting the key). What keeps the value from being written or checked is
// thrown.
[[nodiscard]] Settled deliver(const Ctx& ctx, const fs::path& project, std::string_view agent,
                              std::string_view name, std::string_view identity, const Secret& value,
                              db::OptText detail, std::string_view grant, Budget& budget,
                              const SecretRequest& asked = {}, const StaleWay& otherwise = {});
// deliver() for the key of an answered card: the person's answer (`grant`)
// covers whatever value the stash holds, and a stale key is given its
// replacement card, so the delivery is Injected or Replacing, never
// Unapproved or TakenOtherwise.
[[nodiscard]] Settled deliver_answered(const Ctx& ctx, const fs::path& project,
                                       std::string_view agent, std::string_view name,
                                       std::string_view identity, const Secret& value,
                                       db::OptText detail, std::string_view grant,
                                       Budget& budget);

// What delivering a stored key came to, the same for every caller (a
// request, the wait for an answer, an approval). Only the two deliveries
// above make one, and nothing changes it once made; what the write and the
// check gave on their way to it stays inside the delivery, so a caller
// cannot settle a stale key or an unrecorded write a way of its own.
class Settled {
 public:
  enum class Kind {
    // In the env file; `failure` says so when the delivery is not on record.
    Injected,
    // The stored key is stale (marked so before, or rejected by the provider
    // just now): card() asks the person for a replacement, and nothing was
    // written.
    Replacing,
    // The value changed while it was checked, and the only grant was the
    // env file holding the old one: the person must approve it anew.
    Unapproved,
    // The stored key is stale and the caller's StaleWay saw to it: nothing
    // was written, and no card filed.
    TakenOtherwise,
  };
  Kind kind() const { return kind_; }
  // Injected: the env file.
  const fs::path& path() const { return path_; }
  // Injected: the check was due but gave no verdict.
  bool unverified() const { return unverified_; }
  // Injected: why the delivery is not on record.
  const std::optional<std::string>& failure() const { return failure_; }
  // Replacing: the reason of the mark that held the key back when it was
  // marked stale by something other than its provider's rejection (the
  // person asked to rotate it, an agent's report, an import), as `list`
  // gives it; none when the provider rejected it.
  const std::optional<std::string>& marked() const { return marked_; }

  // Replacing: the replacement card. A card that could not be filed throws
  // here what stopped it, not from the delivery: the delivery itself did
  // not fail, and a caller that words or skips past a failed delivery must
  // not take the card's failure for one.
  const db::Task& card() const;

  // What an outcome is made of, worked out inside the delivery; only the
  // delivery makes an outcome of them.
  struct Parts {
    using Kind = Settled::Kind;
    Kind kind = Kind::Injected;
    fs::path path;
    bool unverified = false;
    std::optional<std::string> failure;
    std::optional<std::string> marked;
    std::optional<db::Task> card_;
    std::exception_ptr unfiled_;
  };

 private:
  explicit Settled(Parts parts);
  // The only makers: defined once, in deliver.cpp, so that no other file can
  // be one (a second definition does not link).
  friend Settled deliver(const Ctx&, const fs::path&, std::string_view, std::string_view,
                         std::string_view, const Secret&, db::OptText, std::string_view, Budget&,
                         const SecretRequest&, const StaleWay&);
  friend Settled deliver_answered(const Ctx&, const fs::path&, std::string_view, std::string_view,
                                  std::string_view, const Secret&, db::OptText, std::string_view,
                                  Budget&);

  Kind kind_;
  fs::path path_;
  bool unverified_;
  std::optional<std::string> failure_;
  std::optional<std::string> marked_;
  std::optional<db::Task> card_;
  std::exception_ptr unfiled_;
};

// Runs `work` under the lock every maker of a value for NAME@identity takes
// (a request, an approval, a renewal after a rotation), so that of makers
// racing for one key the first makes and stores the value and the others,
// reading the stash again under the lock, find it stored.
void with_key_lock(std::string_view name, std::string_view identity,
                   const std::function<void()>& work);

// A fresh value for a generation rule ("hex:N" or "base64:N", N random
// bytes); none for a rule that cannot be used, or whose values the value
// rule refuses.
std::optional<Secret> generate(std::string_view rule);
// The project's env-file value for `name` when it can stand as the key:
// within the value rule and no placeholder.
std::optional<Secret> adoptable(const fs::path& project, std::string_view env_file,
                                std::string_view name);

}  // namespace bramblekey::tasks
