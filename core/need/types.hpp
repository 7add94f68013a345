// What a request for keys gives back and is given: one outcome per key, the
// keys asked for and the options of the request. The names of delivery, generation and the
// agent label that callers reach through `need::` are declared here too.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/project/project.hpp"
#include "core/tasks/deliver.hpp"
#include "core/tasks/types.hpp"

namespace bramblekey::need {

namespace fs = std::filesystem;

using project::clean_agent;

using tasks::adoptable;
using tasks::Budget;
using tasks::deliver;
using tasks::generate;
using tasks::kProbeBudget;
using tasks::kProbeTimeout;
using tasks::kStaleFallback;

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
  // The key as a reply to the agent names it: "NAME@identity", so that the
  // agent can tell apart the values of one name under two identities; the
  // name alone for the identity "default", and for a generated key, whose
  // identity is its project's own and never one to choose.
  std::string key_label() const;
  // {"status": ..., and the variant's fields}; printed, its keys come out
  // sorted.
  nlohmann::json serialize() const;

  bool operator==(const Outcome&) const = default;
};

// What failed for one key of a request: the error, worded to say what had
// already been done for the key (a value written, say) where anything had.
struct Failure {
  std::string name;
  std::string identity;
  std::string error;

  bool operator==(const Failure&) const = default;
};

// What a request did: the outcome of every key it decided, in request order,
// and the failures, in the order they came. A key whose decision failed has
// no outcome; one whose value went out before something else failed (its
// record, say) has both.
struct Result {
  std::vector<Outcome> outcomes;
  std::vector<Failure> failures;

  bool any_pending() const;
  // Whether `name` was written into the env file.
  bool injected(std::string_view name) const;
  // The failures' errors as one text, each said once; none without
  // failures.
  std::optional<std::string> failure_text() const;
};

// One key a request asks for.
struct Wanted {
  std::string name;
  // An explicit identity; none: the directory's binding, else "default".
  // Names with a generation rule ignore it.
  std::optional<std::string> identity;
  // What a new secret card for this key says about getting it; also the
  // steps, link and pattern of a replacement card.
  tasks::SecretRequest request;
};

// How a request is carried out, for every key it asks for. The person's
// answers are waited for apart from it (wait.hpp), once the cards it filed
// are announced.
struct Mode {
  // Ask again although the person recently declined.
  bool force = false;
  // One-time approval: nothing goes out on standing grants, and nothing is
  // adopted or generated without the person's yes for this run.
  bool once = false;
};

// The options of a request whose names share one identity and one card text.
struct NeedOpts : Mode {
  tasks::SecretRequest request;
  std::optional<std::string> identity;
};

}  // namespace bramblekey::need
