// What a bundle carries once it is opened: every stored key with its index
// metadata and value, and the project bindings of the machine that wrote it.
// The JSON text of a payload is only ever held in wiping buffers: the writer
// builds it in one, and the reader takes each value straight out of the text
// into its own holder.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/db/types.hpp"
#include "core/secret.hpp"

namespace bramblekey::bundle {

// One stored key: its index record and its value. When it was last checked
// and when it is next due are the machine's own: a bundle leaves them out,
// and what it reads leaves them unset.
struct Entry : db::SecretMeta {
  Secret value;
};

// One project binding: which identity a directory uses for a name.
struct Binding {
  std::string project;
  std::string name;
  std::string identity;
  bool operator==(const Binding&) const = default;
};

// The whole payload; releasing it wipes every entry's value with it.
struct Payload_ {
  std::string created;
  std::string tool_version;
  std::vector<Entry> entries;
  std::vector<Binding> bindings;
};

// The compact JSON text, objects only, keys in their fixed order, absent
// optional fields as null.
Secret write_payload(const Payload_& payload);

// Reads the payload from JSON text. Each record is an object or an array of
// its field values in order; unknown keys are skipped, a key given twice, a
// missing required field, a wrong type and bad syntax are errors that name
// the record being read.
Payload_ read_payload(std::string_view json);

// The first rule the entry breaks, as an error; nothing when it keeps them
// all (a valid variable name, a plain identity of 1 to 64 bytes, a value of
// 6 characters to 16384 bytes without control characters, RFC 3339 times).
void validate_entry(const Entry& entry);

// A bundle comes from outside: its texts are stored and later go out to a
// terminal, as JSON, in the inbox's pages and in the next bundle, so what
// could drive a terminal or reorder a line is taken out of them once, as
// they come in, rather than at each of those outputs. The provider, key
// page and staleness texts lose their control and bidirectional formatting
// characters (text::for_terminal), and the times take the program's one form.
// For an entry that validate_entry accepted.
void clean_entry(Entry& entry);

// The first rule a binding breaks: a valid variable name, a plain identity,
// a project path without control characters (which no cleaning could keep
// naming the same directory).
void validate_binding(const Binding& binding);

}  // namespace bramblekey::bundle
