// What every card and store operation is handed and gives back: the probe
// and context of one call, the agent's requests, and the answers' results.
//
// Every request and card operation is given a `tasks::Ctx`: the liveness
// probe to use, the three parts of the command context, lent for one call,
// and the clock and bounds it keeps to.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/clock.hpp"
#include "core/config.hpp"
#include "core/db/db.hpp"
#include "core/registry.hpp"
#include "core/secret.hpp"
#include "core/stash/stash.hpp"
#include "core/validate/validate.hpp"

namespace bramblekey::tasks {

namespace fs = std::filesystem;

// How a key is tested against its provider. The program always runs the
// live check; tests skip it or supply their own verdicts.
class Probe {
 public:
  using Fn = std::function<std::optional<validate::Liveness>(const registry::Check&, const Secret&,
                                                             std::chrono::milliseconds)>;

  // The provider's own check over HTTPS.
  struct Live {};
  // Tests nothing: no verdict.
  struct Skip {};
  // A supplied function, called with the check, the value and the time-out.
  struct Custom {
    Fn fn;
  };

  Probe(Live v) : v_(v) {}
  Probe(Skip v) : v_(v) {}
  Probe(Custom v) : v_(std::move(v)) {}

  bool is_live() const { return std::holds_alternative<Live>(v_); }
  bool is_skip() const { return std::holds_alternative<Skip>(v_); }
  bool is_custom() const { return std::holds_alternative<Custom>(v_); }

  // The verdict on `value`, or none when this probe tests nothing.
  std::optional<validate::Liveness> run(const registry::Check& check, const Secret& value,
                                        std::chrono::milliseconds timeout) const;

 private:
  std::variant<Live, Skip, Custom> v_;
};

// The time an operation reads and the bounds it keeps to: the steady clock
// and the program's own bounds, unless a test passes its own, shorter ones.
struct Time {
  Clock clock = Clock::steady();
  // How long the stash may wait on the person (an unlock prompt) before a
  // store or a removal takes the index's write lock.
  stash::Bound unlock = stash::kCallBound;
};

// What every request and card operation is given.
struct Ctx {
  Probe probe;
  const config::Config& config;
  db::Db& db;
  stash::Stash& stash;
  Time time = {};
};

// What the agent says about getting a key, copied onto a new secret card.
struct SecretRequest {
  std::optional<std::string> why;
  std::optional<std::string> url;
  std::vector<std::string> steps;
  std::optional<std::string> pattern;
};

// What the agent asks a person to do. `expects` is "confirm", or "text" when
// the person's typed answer goes back to the agent as the card's note.
struct HumanRequest {
  std::string title;
  std::optional<std::string> why;
  std::optional<std::string> url;
  std::vector<std::string> steps;
  db::Expects expects = db::Expects::Confirm;
};

// The three approval groups; the number is the group's scope index.
enum class ApprovalGroup { Pairing = 0, Sensitive = 1, Once = 2 };
// Pairing, Sensitive or Once: the card's `expects`.
db::Expects group_expects(ApprovalGroup g);

// How long a provider check may take while an answer or a report waits on it.
inline constexpr std::chrono::milliseconds kAnswerProbeTimeout = std::chrono::seconds(8);

// What a store records about the provider check of the new value.
enum class StoreCheck {
  Passed,     // the provider accepted the value just now
  Unchecked,  // no verdict
  Skipped,    // the person stored it without the provider's check
};

// What a replacement value did to the other directories that had received
// the key, each in the order it was examined; a directory is in at most one
// list.
struct RotationReport {
  // Directories whose env file now holds the new value.
  std::vector<std::string> updated;
  // Directories still holding the old value, with the reason.
  std::vector<std::pair<std::string, std::string>> still_old;
  // Of the updated directories, the deliveries that could not be recorded,
  // worded as every delivery words it.
  std::vector<std::string> unrecorded = {};
  bool operator==(const RotationReport&) const = default;
};

// The result of answering a card.
struct AnswerResult {
  enum class Kind { Stored, Approved, Denied, Done };
  Kind kind = Kind::Done;
  // Stored: the card project's env file that received the value (none when
  // the project is no longer a directory).
  std::optional<fs::path> written_to;
  // Stored: present for a replacement only.
  std::optional<RotationReport> rotation;
  // Stored: the verdict on the pasted value (none when no check ran); never
  // Rejected, since a rejected value is not stored.
  std::optional<validate::Liveness> liveness;
  // Stored: the key was recorded as sensitive.
  bool sensitive = false;
  // Stored: the card project's env file held another value for the name,
  // one the stash did not hold, and the paste wrote over it.
  bool replaced_env_value = false;
  // Approved: the keys delivered now.
  std::vector<std::string> injected;
  // Approved: the keys the provider rejected at delivery, each now waiting
  // on a replacement card.
  std::vector<std::string> rejected;
  // Approved: the keys whose stored value breaks the value rule (stored by
  // an earlier build), not delivered.
  std::vector<stash::BadEntry> unusable;
  // Approved: the keys held back by a mark other than their provider's
  // rejection (the person asked to rotate it, a report, an import), each
  // with the mark's reason and each waiting on a replacement card.
  std::vector<std::pair<std::string, std::string>> held;

  static AnswerResult stored(std::optional<fs::path> written_to,
                             std::optional<RotationReport> rotation,
                             std::optional<validate::Liveness> liveness, bool sensitive);
  static AnswerResult approved(std::vector<std::string> injected, std::vector<std::string> rejected,
                               std::vector<stash::BadEntry> unusable = {});
  static AnswerResult denied() { return {Kind::Denied, {}, {}, {}, false, false, {}, {}, {}, {}}; }
  static AnswerResult done() { return {Kind::Done, {}, {}, {}, false, false, {}, {}, {}, {}}; }
  bool operator==(const AnswerResult&) const = default;
};

// The person's answer to an approval card.
enum class ApprovalDecision {
  Deny = 0,
  Allow = 1,
  // Also every non-sensitive key of the same identities (pairing cards only).
  AllowBroadly = 2,
};

// What a rejected-key report did.
enum ReportResult : int {
  kReportNothing = 0,  // nothing changed
  kReportFalse = 1,    // the provider accepted the key
  kReportStale = 2,    // the key is now stale
};

}  // namespace bramblekey::tasks
