// The request decision: what happens when an agent asks for keys by name;
// delivering a stored key into a project's env file (re-checked with its
// provider when that is due), and waiting for the person's answers.
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/db/db.hpp"
#include "core/secret.hpp"
#include "core/tasks.hpp"

namespace bramblekey::need {

namespace fs = std::filesystem;

// An agent label fit for cards and audit rows: only ASCII letters, digits,
// space, "-", "." and "_", at most 48 of them, trimmed; "agent" when nothing
// is left.
std::string clean_agent(std::string_view label);

// --- Delivery ---

// The wall-clock time one request has spent on provider checks at delivery.
// The caller owns it and passes it to every delivery of the request.
using Budget = std::chrono::nanoseconds;
// A check is started only while less than this much of the budget is used.
inline constexpr Budget kProbeBudget = std::chrono::seconds(6);
// The longest a single check may take.
inline constexpr Budget kProbeTimeout = std::chrono::seconds(4);
// How often `wait` reads the cards again.
inline constexpr std::chrono::milliseconds kPollInterval{500};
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

  static Delivery written(fs::path path, bool unverified) {
    return {Kind::Written, std::move(path), unverified, {}};
  }
  static Delivery stale(std::string reason) { return {Kind::Stale, {}, false, std::move(reason)}; }
  static Delivery needs_approval() { return {Kind::NeedsApproval, {}, false, {}}; }
};

// Writes the stored `value` of NAME@identity into the project's env file,
// after the at-use provider check when it is due and the budget allows, and
// records an "inject" row with `detail` and the grant label `grant`. The
// label "on_disk" (the env file held the value) does not cover a value that
// changed while it was being checked.
Delivery deliver(const tasks::Ctx& ctx, const fs::path& project, std::string_view agent,
                 std::string_view name, std::string_view identity, const Secret& value,
                 db::OptText detail, std::string_view grant, Budget& budget);

// --- Outcomes ---

// The result of a request for one name.
struct Outcome {
  enum class Status { Injected, Pending, Denied, Expired };
  Status status = Status::Pending;
  std::string name;
  std::string identity;            // Injected, Pending
  std::string written_to;          // Injected: the env file
  bool generated = false;          // Injected: the value was made by this request
  bool unverified = false;         // Injected: written without a verdict of the due check
  std::string task_id;             // Pending, Denied, Expired
  std::string title;               // Pending: the card's title
  std::optional<std::string> url;  // Pending: the card's link (none for approvals)

  static Outcome injected(std::string name, std::string identity, std::string written_to,
                          bool generated, bool unverified);
  static Outcome pending(std::string name, std::string identity, std::string task_id,
                         std::string title, std::optional<std::string> url);
  static Outcome denied(std::string name, std::string task_id);
  static Outcome expired(std::string name, std::string task_id);

  // "injected", "pending", "denied" or "expired".
  std::string_view status_text() const;
  // {"status": ..., and the variant's fields}; printed, its keys come out
  // sorted.
  nlohmann::json serialize() const;

  bool operator==(const Outcome&) const = default;
};

// Watches the cards of the pending outcomes, every 500 ms, until none is
// pending or `timeout` has passed (a zero timeout reads them once), and
// rewrites the outcomes as answers arrive: an answered card's key is
// delivered, a denied or expired card ends its outcome, and a key that cannot
// go out on that answer gets a new card and stays pending.
void wait(const tasks::Ctx& ctx, const fs::path& project, std::vector<Outcome>& outcomes,
          std::chrono::milliseconds timeout);

// --- The request decision ---

// The options of one request.
struct NeedOpts {
  // What a new secret card says about getting the key; also the steps, link
  // and pattern of a replacement card.
  tasks::SecretRequest request;
  // An explicit identity; names with a generation rule ignore it.
  std::optional<std::string> identity;
  // How long a blocking request waits for the person.
  std::chrono::milliseconds timeout{0};
  // Wait for the person while an outcome is pending.
  bool blocking = false;
  // Ask again although the person recently declined.
  bool force = false;
  // One-time approval: nothing goes out on standing grants, and nothing is
  // adopted or generated without the person's yes for this run.
  bool once = false;
};

// Decides a request for `names` from an agent working in `project`: one
// outcome per name, in the order of `names`. Provider checks made at
// delivery share a fresh budget.
std::vector<Outcome> need(const tasks::Ctx& ctx, const fs::path& project, std::string_view agent,
                          const std::vector<std::string>& names, const NeedOpts& opts);
// The same with a budget the caller shares across several requests. The
// agent label is used as given (clean it with clean_agent first).
std::vector<Outcome> need_with_budget(const tasks::Ctx& ctx, const fs::path& project,
                                      std::string_view agent, const std::vector<std::string>& names,
                                      const NeedOpts& opts, Budget& budget);

// 1 to 128 bytes: an ASCII letter or "_", then ASCII letters, digits or "_".
bool valid_name(std::string_view name);
// The identity under which a generated value is kept for one project: a
// slug of the directory's name, "-" and six hexadecimal digits of the
// SHA-256 of the path's bytes.
std::string project_identity(const fs::path& project);
// A fresh value for a generation rule ("hex:N" or "base64:N", N random
// bytes); none for a rule that cannot be used.
std::optional<Secret> generate(std::string_view rule);
// The project's env-file value for `name` when it can stand as the key: at
// least 6 characters and no placeholder.
std::optional<Secret> adoptable(const fs::path& project, std::string_view env_file,
                                std::string_view name);
// The newest approval card (not a one-time one) declined here after `since`
// that lists the key or its bare name.
std::optional<db::Task> denied_card_for(db::Db& db, std::string_view project, std::string_view key,
                                        std::string_view since);

}  // namespace bramblekey::need
