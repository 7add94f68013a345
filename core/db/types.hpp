// The records of the index database and their text and JSON forms.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace bramblekey::db {

// An optional text argument; std::nullopt binds as SQL NULL.
using OptText = std::optional<std::string_view>;

// A directory's fingerprint: what tells it from one re-created at its path.
struct Fingerprint {
  std::int64_t ino = 0;              // the inode number's 64-bit pattern
  std::optional<std::string> btime;  // "secs.nnnnnnnnn", none when unknown
  std::int64_t dev = 0;              // the device number's 64-bit pattern
  bool operator==(const Fingerprint&) const = default;
};

// A paired directory.
struct Workspace {
  std::string id;    // 32 lower-case hexadecimal digits
  std::string root;  // canonical path, invalid UTF-8 replaced
  std::int64_t ino = 0;
  std::optional<std::string> btime;
  std::int64_t dev = 0;
  std::string created;
  // No birth time was recorded: the identity rests on inode and device.
  bool inode_only = false;
  // The directory now at `root` is the one that was paired (only where the
  // producing operation computes it; false otherwise).
  bool same_dir = false;
};

struct GrantRow {
  std::string name;  // a key name, or "*" for a broad grant
  std::string identity;
  std::string scope;  // "key" or "broad"
  std::string source;
};

struct BindingRow {
  std::string root;
  std::string name;
  std::string identity;
};

// What the index knows of a stored key, never its value.
struct SecretMeta {
  std::string name;
  std::string identity = "default";
  std::optional<std::string> provider;
  bool sensitive = false;
  std::optional<std::string> source_url;
  std::string created;
  std::optional<std::string> last_used;
  bool stale = false;
  std::optional<std::string> last_verified;
  std::optional<std::string> stale_reason;
  std::optional<std::string> stale_source;  // "probe", "rotate" or "report"
  std::optional<std::string> next_probe;
  bool verify_off = false;
  bool operator==(const SecretMeta&) const = default;
};
// The 13 keys in field order, absent values as null.
void to_json(nlohmann::ordered_json& j, const SecretMeta& s);

// The kind of a card. Usable as an enumeration (`switch`, `==`) with a text
// form and a parser that never fails.
class TaskKind {
 public:
  enum Value : std::uint8_t { Secret, Approval, Human };
  constexpr TaskKind(Value v = Secret) : v_(v) {}
  constexpr operator Value() const { return v_; }
  // Exactly "approval" or "human"; every other text is Secret.
  static TaskKind parse(std::string_view text);
  std::string_view text() const;

 private:
  Value v_;
};

class TaskStatus {
 public:
  enum Value : std::uint8_t { Pending, Answered, Denied, Expired };
  constexpr TaskStatus(Value v = Pending) : v_(v) {}
  constexpr operator Value() const { return v_; }
  // Exactly "answered", "denied" or "expired"; every other text is Pending.
  static TaskStatus parse(std::string_view text);
  std::string_view text() const;

 private:
  Value v_;
};

// What a card asks for, which is also its subkind: "secret" or "replace" for
// a secret card, the approval group ("pairing", "sensitive", "once") for an
// approval card, "confirm" or "text" for a human card. The text form is what
// the index and the card's JSON hold. An agent may ask a person with any
// other text: such a card is Other, keeps its text as given, and is answered
// as a confirmation.
class Expects {
 public:
  enum Value : std::uint8_t { Secret, Replace, Confirm, Text, Pairing, Sensitive, Once, Other };
  Expects(Value v = Secret) : v_(v) {}
  operator Value() const { return v_; }
  static Expects parse(std::string_view text);
  std::string_view text() const;

 private:
  Value v_;
  std::string other_;  // the text of an Other
};

std::ostream& operator<<(std::ostream& os, TaskKind k);
std::ostream& operator<<(std::ostream& os, TaskStatus s);
std::ostream& operator<<(std::ostream& os, Expects e);

// A card.
struct Task {
  std::string id;
  TaskKind kind;
  std::string project;
  std::string agent;
  std::optional<std::string> name;
  std::string identity = "default";
  std::string title;
  std::optional<std::string> why;
  std::optional<std::string> url;
  std::vector<std::string> steps;
  Expects expects;
  std::optional<std::string> pattern;
  std::vector<std::string> names;  // approval cards: "NAME@identity"
  TaskStatus status;
  std::string created;
  std::string deadline;
  std::optional<std::string> answered_at;
  std::optional<std::string> note;
  // Secret cards: the project's env file held a value for the name, one no
  // stash held, when the card was filed; a paste writes over it.
  bool env_held = false;
  bool operator==(const Task&) const = default;
};
// The record form: the 18 keys in field order (pretty-print it with dump(2)).
void to_json(nlohmann::ordered_json& j, const Task& t);
// The generic value: the same keys, which a json object keeps sorted.
void to_json(nlohmann::json& j, const Task& t);

struct AuditRow {
  std::string ts;
  std::optional<std::string> project;
  std::optional<std::string> agent;
  std::string action;
  std::optional<std::string> name;
  std::optional<std::string> identity;
  std::optional<std::string> detail;
  std::optional<std::string> grant_source;
};

}  // namespace bramblekey::db
