/*
 * Writes records as JSON and turns the card enumerations into text and back. The JSON objects are
 * built key by key, with enumerations going through their text() and absent optionals becoming
 * null. Both Task overloads of to_json share one template, so their keys cannot drift apart.
 * Unknown text is accepted when parsing: TaskKind and TaskStatus fall back to a fixed value, while
 * Expects keeps the text so that it survives a round trip.
 */
#include "core/db/types.hpp"

#include <nlohmann/json.hpp>

namespace bramblekey::db {
namespace {

template <typename J, typename T>
J opt_json(const std::optional<T>& v) {
  // Both branches are built as J because the conditional needs one type; J appears only in the
  // return type, so callers must name it.
  return v ? J(*v) : J(nullptr);
}

template <typename J>
void fill_task(J& j, const Task& t) {
  // Drops whatever j held before. In ordered_json the order of these assignments is the order of
  // the output, so moving a line changes the written record.
  j = J::object();
  j["id"] = t.id;
  j["kind"] = std::string(t.kind.text());
  j["project"] = t.project;
  j["agent"] = t.agent;
  j["name"] = opt_json<J>(t.name);
  j["identity"] = t.identity;
  j["title"] = t.title;
  j["why"] = opt_json<J>(t.why);
  j["url"] = opt_json<J>(t.url);
  j["steps"] = J(t.steps);
  j["expects"] = std::string(t.expects.text());
  j["pattern"] = opt_json<J>(t.pattern);
  j["names"] = J(t.names);
  j["status"] = std::string(t.status.text());
  j["created"] = t.created;
  j["deadline"] = t.deadline;
  j["answered_at"] = opt_json<J>(t.answered_at);
  j["note"] = opt_json<J>(t.note);
}

}  // namespace

void to_json(nlohmann::ordered_json& j, const SecretMeta& s) {
  using J = nlohmann::ordered_json;
  j = J::object();
  j["name"] = s.name;
  j["identity"] = s.identity;
  j["provider"] = opt_json<J>(s.provider);
  j["sensitive"] = s.sensitive;
  j["source_url"] = opt_json<J>(s.source_url);
  j["created"] = s.created;
  j["last_used"] = opt_json<J>(s.last_used);
  j["stale"] = s.stale;
  j["last_verified"] = opt_json<J>(s.last_verified);
  j["stale_reason"] = opt_json<J>(s.stale_reason);
  j["stale_source"] = opt_json<J>(s.stale_source);
  j["next_probe"] = opt_json<J>(s.next_probe);
  j["verify_off"] = s.verify_off;
}

TaskKind TaskKind::parse(std::string_view text) {
  if (text == "approval") return Approval;
  if (text == "human") return Human;
  return Secret;
}

std::string_view TaskKind::text() const {
  switch (v_) {
    case Approval:
      return "approval";
    case Human:
      return "human";
    case Secret:
      break;
  }
  return "secret";
}

TaskStatus TaskStatus::parse(std::string_view text) {
  if (text == "answered") return Answered;
  if (text == "denied") return Denied;
  if (text == "expired") return Expired;
  return Pending;
}

std::string_view TaskStatus::text() const {
  switch (v_) {
    case Answered:
      return "answered";
    case Denied:
      return "denied";
    case Expired:
      return "expired";
    case Pending:
      break;
  }
  return "pending";
}

Expects Expects::parse(std::string_view text) {
  // Compares with each value's own text(), so the spellings live in one switch. A new enumerator
  // must join this list too, or its text parses as Other: "pairing" gives Pairing, while "colour"
  // gives an Other holding "colour".
  for (Value v : {Secret, Replace, Confirm, Text, Pairing, Sensitive, Once})
    if (Expects(v).text() == text) return Expects(v);
  Expects other(Other);
  other.other_ = std::string(text);
  return other;
}

std::string_view Expects::text() const {
  switch (v_) {
    case Other:
      // This view points into the object itself, unlike the literals below, so it must not outlive
      // the Expects it came from.
      return other_;
    case Replace:
      return "replace";
    case Confirm:
      return "confirm";
    case Text:
      return "text";
    case Pairing:
      return "pairing";
    case Sensitive:
      return "sensitive";
    case Once:
      return "once";
    case Secret:
      break;
  }
  return "secret";
}

std::ostream& operator<<(std::ostream& os, TaskKind k) {
  return os << k.text();
}

std::ostream& operator<<(std::ostream& os, TaskStatus s) {
  return os << s.text();
}

std::ostream& operator<<(std::ostream& os, Expects e) {
  return os << e.text();
}

void to_json(nlohmann::ordered_json& j, const Task& t) {
  fill_task(j, t);
}

void to_json(nlohmann::json& j, const Task& t) {
  fill_task(j, t);
}

}  // namespace bramblekey::db
