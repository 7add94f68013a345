// Delivering a stored key into a project's env file (re-checked with its
// provider when that is due), and the two other ways a key reaches a project
// without the person typing it: a value the env file already holds, and one
// made by the registry's generation rule.
#pragma once

#include <chrono>
#include <filesystem>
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

// The result of delivering one stored key.
struct Delivery {
  enum class Kind {
    // In the env file, with an "inject" row.
    Written,
    // Not written: the key is marked stale (before the call, or because the
    // provider rejected it just now).
    Stale,
    // Not written: the stored value changed during the provider check, and
    // the only grant was the env file holding the old value.
    NeedsApproval,
  };
  Kind kind = Kind::Written;
  fs::path path;            // Written: the env file
  bool unverified = false;  // Written: the check was due but gave no verdict
  std::string reason;       // Stale
  // Written: why the delivery is not on record (no "inject" row), though the
  // value is in the env file.
  std::optional<std::string> unrecorded;

  static Delivery written(fs::path path, bool unverified) {
    return {Kind::Written, std::move(path), unverified, {}, std::nullopt};
  }
  static Delivery stale(std::string reason) {
    return {Kind::Stale, {}, false, std::move(reason), std::nullopt};
  }
  static Delivery needs_approval() { return {Kind::NeedsApproval, {}, false, {}, std::nullopt}; }

  // For a delivery written but not recorded: what was written, and why it
  // is not on record.
  std::string unrecorded_text(std::string_view name) const;
};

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

// Writes the stored `value` of NAME@identity into the project's env file,
// after the at-use provider check when it is due and the budget allows, and
// records an "inject" row with `detail` and the grant label `grant`. The
// label "on_disk" (the env file held the value) does not cover a value that
// changed while it was being checked. A record that fails once the value is
// written does not unsay the write: the delivery is Written, with the
// failure in `unrecorded`.
Delivery deliver(const Ctx& ctx, const fs::path& project, std::string_view agent,
                 std::string_view name, std::string_view identity, const Secret& value,
                 db::OptText detail, std::string_view grant, Budget& budget);

// What a delivery comes to, the same for every caller (a request, the wait
// for an answer, an approval).
struct Settled {
  enum class Kind {
    // In the env file; `failure` says so when the delivery is not on record.
    Injected,
    // The provider rejected the stored key: `card` asks the person for a
    // replacement, and nothing was written.
    Replacing,
    // The value changed while it was checked, and the only grant was the
    // env file holding the old one: the person must approve it anew.
    Unapproved,
  };
  Kind kind = Kind::Injected;
  fs::path path;                       // Injected: the env file
  bool unverified = false;             // Injected
  std::optional<std::string> failure;  // Injected: why it is not on record
  std::optional<db::Task> card;        // Replacing
};
// Settles the delivery `d` of NAME@identity into `project` for `agent`. A
// stale key gets its replacement card, with the steps, link and pattern of
// `asked` (what the agent said about getting the key); a caller with other
// ways out of a stale key takes them before it settles.
Settled settle(const Ctx& ctx, const fs::path& project, std::string_view agent,
               std::string_view name, std::string_view identity, const Delivery& d,
               const SecretRequest& asked = {});

// A fresh value for a generation rule ("hex:N" or "base64:N", N random
// bytes); none for a rule that cannot be used, or whose values the value
// rule refuses.
std::optional<Secret> generate(std::string_view rule);
// The project's env-file value for `name` when it can stand as the key:
// within the value rule and no placeholder.
std::optional<Secret> adoptable(const fs::path& project, std::string_view env_file,
                                std::string_view name);

}  // namespace bramblekey::tasks
