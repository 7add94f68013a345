// Cards: how the program files a question for the person (a missing key, an
// approval, a step only a person can do), and the one way a value the program
// obtained itself enters the stash together with its index record.
//
// Every request and card operation is given a `tasks::Ctx`: the liveness
// probe to use and the three parts of the command context, lent for one call.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/config.hpp"
#include "core/db/db.hpp"
#include "core/db/transaction.hpp"
#include "core/error.hpp"
#include "core/registry.hpp"
#include "core/secret.hpp"
#include "core/stash.hpp"
#include "core/validate.hpp"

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

// What every request and card operation is given.
struct Ctx {
  Probe probe;
  const config::Config& config;
  db::Db& db;
  stash::Stash& stash;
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

// --- Texts an agent supplies ---

// Drops control, zero-width, direction and byte-order characters, keeps the
// first `limit` characters and trims white space at both ends.
std::string clean_text(std::string_view text, size_t limit);
// Each step cleaned to 200 characters; empty ones dropped; at most 8.
std::vector<std::string> clean_steps(const std::vector<std::string>& steps);
// The link, trimmed, when it is an http(s) link of at most 300 bytes with no
// white space or control character in it; else none.
std::optional<std::string> clean_url(const std::optional<std::string>& url);

// --- Ids and times ---

// The kind letter, "_" and six lower-case hexadecimal digits (never ffffff).
std::string new_id(char letter);
// Now plus task_ttl_hours, as time text.
std::string deadline(const config::Config& config);

// --- Card makers ---

// The open secret card for the key in this directory, or a new one. Asked
// with `expects` "replace", an open plain card becomes a replacement card.
db::Task create_secret_task_kind(const config::Config& config, db::Db& db, const fs::path& project,
                                 std::string_view agent, std::string_view name,
                                 std::string_view identity, const SecretRequest& request,
                                 db::Expects expects);
// The open approval card of this directory and group with the keys merged
// in (pairing and sensitive), or a new card. `keys` are "NAME@identity".
db::Task create_approval_task(const Ctx& ctx, const fs::path& project, std::string_view agent,
                              const std::vector<std::string>& keys, ApprovalGroup group);
// The open human card asking exactly this, or a new one.
db::Task create_human_task(const Ctx& ctx, const fs::path& project, std::string_view agent,
                           const HumanRequest& request);

// --- Storing a value ---

// What a store records about the provider check of the new value.
enum class StoreCheck {
  Passed,     // the provider accepted the value just now
  Unchecked,  // no verdict
  Skipped,    // the person stored it without the provider's check
};

// Stores the value in the stash and records it (record, "store" row, key
// grant for the project) in one transaction; then writes it into the
// project's env file with an "inject" row. Returns the env file written,
// none when the project is no longer a directory. Refuses to run inside an
// open transaction.
std::optional<fs::path> store_and_inject(const Ctx& ctx, std::string_view name,
                                         std::string_view identity, const Secret& value,
                                         db::OptText provider, db::OptText source_url,
                                         bool sensitive, const fs::path& project,
                                         std::string_view agent, StoreCheck check,
                                         std::string_view grant);
// The index writes of a store, inside the caller's open transaction.
void record_stored(db::Db& db, std::string_view name, std::string_view identity,
                   db::OptText provider, db::OptText source_url, bool sensitive,
                   const fs::path& project, std::string_view agent, StoreCheck check,
                   std::string_view grant);
// Ends a failed store's transaction and gives back the error to throw,
// annotated when the transaction could not be ended.
Error rollback_store(db::Transaction& tx, Error failure);

// --- Answers ---

// What a replacement value did to the other directories that had received
// the key, each in the order it was examined; a directory is in at most one
// list.
struct RotationReport {
  // Directories whose env file now holds the new value.
  std::vector<std::string> updated;
  // Directories still holding the old value, with the reason.
  std::vector<std::pair<std::string, std::string>> still_old;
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
  // Approved: the keys delivered now.
  std::vector<std::string> injected;
  // Approved: the keys the provider rejected at delivery, each now waiting
  // on a replacement card.
  std::vector<std::string> rejected;

  static AnswerResult stored(std::optional<fs::path> written_to,
                             std::optional<RotationReport> rotation,
                             std::optional<validate::Liveness> liveness, bool sensitive);
  static AnswerResult approved(std::vector<std::string> injected,
                               std::vector<std::string> rejected);
  static AnswerResult denied() { return {Kind::Denied, {}, {}, {}, false, {}, {}}; }
  static AnswerResult done() { return {Kind::Done, {}, {}, {}, false, {}, {}}; }
  bool operator==(const AnswerResult&) const = default;
};

// The person's answer to an approval card.
enum class ApprovalDecision {
  Deny = 0,
  Allow = 1,
  // Also every non-sensitive key of the same identities (pairing cards only).
  AllowBroadly = 2,
};

// Stores a pasted value for a pending secret card: checked (length, the
// card's pattern, the provider unless `skip_check`), then stashed, recorded
// and the card closed in one transaction, then written into the card
// project's env file, and for a replacement into every other directory with
// a standing grant. `limited` callers (not the person with full access) may
// not reach directories other than the card's. `value` is wiped on return.
AnswerResult answer_secret_by(const Ctx& ctx, bool limited, const db::Task& task, Secret value,
                              bool skip_check);
// Whether storing a value for this card would also reach directories other
// than its project.
bool fans_out(const Ctx& ctx, const db::Task& task);
// Writes a replacement value into the other directories that received the
// key and still hold a standing grant for it; reports the others.
RotationReport rewrite_replaced_value(const Ctx& ctx, std::string_view name,
                                      std::string_view identity, const Secret& value,
                                      std::string_view card_project);

// Denies or allows an approval card. `seen` is what the person was shown;
// when given, the card must still list exactly those entries. Allowing
// records the grants and closes the card in one transaction, then delivers
// the listed keys.
AnswerResult answer_approval(const Ctx& ctx, const db::Task& task, ApprovalDecision decision,
                             const std::optional<std::vector<std::string>>& seen);
// Marks a human card done, with the person's answer as its note.
AnswerResult answer_human(const Ctx& ctx, const db::Task& task,
                          const std::optional<std::string>& answer);
// Declines a card of any kind, with an optional note for the agent.
AnswerResult deny(const Ctx& ctx, const db::Task& task, const std::optional<std::string>& note);
// "NAME@identity" into its name and identity; "default" when there is no
// "@" or it is the last character.
std::pair<std::string, std::string> split_identity(std::string_view text);

// --- Rotation and reports ---

// Marks the key stale because the person wants it replaced, and returns the
// replacement card (an open secret card for the key is reused).
db::Task rotate(const Ctx& ctx, const fs::path& project, std::string_view agent,
                std::string_view name, std::string_view identity);

// What a rejected-key report did.
enum ReportResult : int {
  kReportNothing = 0,  // nothing changed
  kReportFalse = 1,    // the provider accepted the key
  kReportStale = 2,    // the key is now stale
};
// An agent says the key it was delivered was rejected. Believed only as far
// as the provider confirms it, once per project and key within the card
// lifetime.
int report_bad(const Ctx& ctx, const fs::path& project, std::string_view agent,
               std::string_view name, std::string_view identity,
               std::optional<std::uint16_t> status);

}  // namespace bramblekey::tasks
