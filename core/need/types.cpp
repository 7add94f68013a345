#include "types.hpp"

#include <nlohmann/json.hpp>

#include "core/text.hpp"

namespace bramblekey::need {

Unfinished::Unfinished(const std::vector<std::string>& failures, std::vector<Outcome> done)
    : Error(text::join(failures, "; ")), outcomes(std::move(done)) {}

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

}  // namespace bramblekey::need
