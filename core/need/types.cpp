/*
 * Builds the outcomes of a key request and turns them into what callers read: yes/no answers, one
 * error text, a label and JSON. Each factory sets a status together with the fields that status
 * uses and leaves the rest at their defaults. The serializer switches on the status to pick the
 * fields to print, so a field added to a factory needs a matching line there.
 */
#include "types.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>

#include "core/registry.hpp"
#include "core/tasks/card.hpp"
#include "core/text.hpp"

namespace bramblekey::need {

bool Result::any_pending() const {
  return std::any_of(outcomes.begin(), outcomes.end(),
                     [](const Outcome& o) { return o.status == Outcome::Status::Pending; });
}

// Compares the name alone, so a value written under any identity counts, even if the same key also
// has a failure.
bool Result::injected(std::string_view name) const {
  return std::any_of(outcomes.begin(), outcomes.end(), [&](const Outcome& o) {
    return o.status == Outcome::Status::Injected && o.name == name;
  });
}

std::optional<std::string> Result::failure_text() const {
  if (failures.empty()) return std::nullopt;
  // Keys that failed alike (one approval card that could not be filed) are
  // told once.
  std::vector<std::string> errors;
  errors.reserve(failures.size());
  // Keeps first-seen order and compares whole texts: errors "x", "y", "x" give "x; y".
  for (const Failure& f : failures)
    if (std::find(errors.begin(), errors.end(), f.error) == errors.end()) errors.push_back(f.error);
  return text::join(errors, "; ");
}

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

// Leaves the identity empty, which makes key_label fall back to the bare name.
Outcome Outcome::denied(std::string name, std::string task_id) {
  Outcome o;
  o.status = Status::Denied;
  o.name = std::move(name);
  o.task_id = std::move(task_id);
  return o;
}

// Shares the fields of a denial, so only the status has to be overwritten.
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

std::string Outcome::key_label() const {
  const registry::Provider* entry = registry::lookup(name);
  // The lookup gives null for a name without a registry entry, hence the test before reading its
  // generate flag.
  if (identity.empty() || (entry && entry->generate)) return name;
  return tasks::key_label(name, identity);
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
      // A pending outcome without a link still prints "url", as null, so readers find the field
      // either way.
      j["url"] = url ? nlohmann::json(*url) : nlohmann::json(nullptr);
      break;
    case Status::Denied:
    case Status::Expired:
      j["task_id"] = task_id;
      break;
  }
  return j;
}

}  // namespace bramblekey::need
