/*
 * Writes a payload as JSON text, reads it back, and holds the rules for what its entries and
 * bindings may contain. Writing appends straight to one Secret. Reading is driven by tables: each
 * record type lists its fields with a reader for each, and read_record walks the JSON, fills the
 * record through them and reports what is wrong or missing. Reading checks shape only, so a caller
 * runs validate_entry and validate_binding on the result, and clean_entry after validate_entry has
 * passed.
 */
#include "payload.hpp"

#include <fmt/core.h>

#include <cstdint>
#include <functional>

#include "core/clock.hpp"
#include "core/error.hpp"
#include "core/json_text.hpp"
#include "core/names.hpp"
#include "core/text.hpp"
#include "core/value.hpp"

namespace bramblekey::bundle {
namespace {

// --- Writing

void put_key(Secret& out, std::string_view key, bool first) {
  // `first` is the caller's word that nothing precedes this key in its object; a wrong one leaves
  // a comma missing or one too many.
  if (!first) out.push_back(',');
  json_text::append_string(out, key);
  out.push_back(':');
}

void put_opt(Secret& out, const std::optional<std::string>& v) {
  if (v)
    json_text::append_string(out, *v);
  else
    out.append("null");
}

void put_bool(Secret& out, bool b) {
  out.append(b ? "true" : "false");
}

// Writes all twelve keys for every entry. They must match those in read_entry, where an unknown
// key is skipped in silence and a required one that is absent is an error.
void put_entry(Secret& out, const Entry& e) {
  out.push_back('{');
  put_key(out, "name", true);
  json_text::append_string(out, e.name);
  put_key(out, "identity", false);
  json_text::append_string(out, e.identity);
  put_key(out, "value", false);
  json_text::append_string(out, e.value.view());
  put_key(out, "provider", false);
  put_opt(out, e.provider);
  put_key(out, "sensitive", false);
  put_bool(out, e.sensitive);
  put_key(out, "source_url", false);
  put_opt(out, e.source_url);
  put_key(out, "created", false);
  json_text::append_string(out, e.created);
  put_key(out, "last_used", false);
  put_opt(out, e.last_used);
  put_key(out, "stale", false);
  put_bool(out, e.stale);
  put_key(out, "stale_reason", false);
  put_opt(out, e.stale_reason);
  put_key(out, "stale_source", false);
  put_opt(out, e.stale_source);
  put_key(out, "verify_off", false);
  put_bool(out, e.verify_off);
  out.push_back('}');
}

// --- Reading

using json_text::Reader;

// One field of a record: its key, whether it may be left out, what its
// value must be (as the person is told when it is something else), and how
// it is read. The bundle is told about in its own terms: its members by
// their keys, its entries and bindings by their place in it.
struct Field {
  const char* key;
  bool required;
  const char* must_be;
  // Sees only the first character of the value, before `read` consumes it, so a wrong type is
  // reported in the words of `must_be`.
  std::function<bool(char)> starts;
  std::function<void(Reader&)> read;
  // A list's errors name the element instead ("entry 12: ...").
  bool names_its_elements = false;
};

// Reads one record given as an object or as an array of its field values.
// `record` names it in its own errors ("an entry"); those of its fields
// name the field's key.
void read_record(Reader& r, const char* record, const std::vector<Field>& fields) {
  std::vector<bool> seen(fields.size(), false);
  auto read_field = [&](size_t k) {
    const Field& f = fields[k];
    // Stands outside with_context because this message already names the key.
    if (!f.starts(r.peek())) r.fail(fmt::format("`{}` must be {}", f.key, f.must_be));
    if (f.names_its_elements)
      f.read(r);
    else
      with_context(fmt::format("`{}`", f.key), [&] { f.read(r); });
    seen[k] = true;
  };
  char c = r.peek();
  if (c == '{') {
    r.object(
        [&](std::string_view key) {
          size_t k = 0;
          while (k < fields.size() && key != fields[k].key)
            ++k;
          if (k == fields.size()) {
            // The unknown key's value still has to be consumed, or the reader would stand in the
            // middle of the member.
            r.skip();
            return;
          }
          if (seen[k]) r.fail(fmt::format("`{}` is given twice", key));
          read_field(k);
        },
        record);
  } else if (c == '[') {
    // Here a value's place decides its field. An entry has 12 fields, and its array may stop after
    // the ninth, `stale`, since the last three are optional; an unset `provider`, the fourth, must
    // still be given as null.
    r.array([&](size_t k) {
      if (k == fields.size())
        r.fail(fmt::format("given as an array, {} has more than its {} fields", record,
                           fields.size()));
      read_field(k);
    });
  } else {
    r.fail(fmt::format("{} must be an object (or an array of its fields)", record));
  }
  // Holds both forms to the same rule, and names the first missing field in list order.
  for (size_t k = 0; k < fields.size(); ++k)
    if (fields[k].required && !seen[k]) throw Error(fmt::format("`{}` is missing", fields[k].key));
}

bool is_string(char c) {
  return c == '"';
}
bool is_string_or_null(char c) {
  return c == '"' || c == 'n';
}
bool is_boolean(char c) {
  return c == 't' || c == 'f';
}
bool is_list(char c) {
  return c == '[';
}

// Like the other field builders, captures `out` by reference, so the Field must not outlive the
// record it fills; read_entry and read_binding build theirs for the read_record call alone.
Field text_field(const char* key, bool required, std::string& out) {
  return {key, required, "a string", is_string, [&out](Reader& r) {
            out.clear();
            r.string(out);
          }};
}
Field opt_field(const char* key, std::optional<std::string>& out) {
  return {key, false, "a string or null", is_string_or_null, [&out](Reader& r) {
            // A leading "n" was enough for is_string_or_null; whether the value really is null is
            // settled here.
            if (r.null()) {
              out.reset();
              return;
            }
            std::string v;
            r.string(v);
            out = std::move(v);
          }};
}
Field bool_field(const char* key, bool required, bool& out) {
  return {key, required, "true or false", is_boolean, [&out](Reader& r) {
            std::optional<bool> b = r.boolean();
            if (!b) r.fail("expected true or false");
            out = *b;
          }};
}
// A list whose elements are told apart by `element` and their place, from
// 1: "entry 12".
template <typename T, typename ReadOne>
Field list_field(const char* key, bool required, const char* must_be, const char* element,
                 std::vector<T>& out, ReadOne read_one) {
  // Places count from 0 in the array and from 1 in messages, so the element at index 11 is "entry
  // 12". The closing `true` keeps read_record from adding the list's key in front of that.
  return {key, required, must_be, is_list, [&out, element, read_one](Reader& r) {
            out.clear();
            r.array([&](size_t k) {
              with_context(fmt::format("{} {}", element, k + 1),
                           [&] { out.push_back(read_one(r)); });
            });
          },
          true};
}

Entry read_entry(Reader& r) {
  Entry e;
  // The order of this list is the order of the array form. Moving a field, or inserting one before
  // the end, would make existing arrays read into the wrong fields.
  read_record(r, "an entry",
              {text_field("name", true, e.name),
               text_field("identity", true, e.identity),
               {"value", true, "a string", is_string,
                [&e](Reader& r) {
                  // Goes directly into the Secret; text_field would need a plain std::string to
                  // hold the value.
                  e.value.clear();
                  r.string(e.value);
                }},
               opt_field("provider", e.provider),
               bool_field("sensitive", true, e.sensitive),
               opt_field("source_url", e.source_url),
               text_field("created", true, e.created),
               opt_field("last_used", e.last_used),
               bool_field("stale", true, e.stale),
               opt_field("stale_reason", e.stale_reason),
               opt_field("stale_source", e.stale_source),
               bool_field("verify_off", false, e.verify_off)});
  return e;
}

Binding read_binding(Reader& r) {
  Binding b;
  read_record(r, "a binding",
              {text_field("project", true, b.project), text_field("name", true, b.name),
               text_field("identity", true, b.identity)});
  return b;
}

bool is_identity_char(char c) {
  return text::is_ascii_alpha(c) || text::is_ascii_digit(c) || c == '-' || c == '_';
}

}  // namespace

Secret write_payload(const Payload_& payload) {
  // An estimate from fixed allowances: one entry with a 100-byte value and two bindings reserve
  // 256 + 2 x 128 + 384 + 200 = 1096 bytes. Values count double because JSON writes some
  // characters, such as a quote, as two.
  size_t size = 256 + payload.bindings.size() * 128;
  for (const Entry& e : payload.entries)
    size += 384 + e.value.size() * 2;
  Secret out;
  // Reserved up front, so that growing never leaves copies of the values.
  out.reserve(size);
  out.push_back('{');
  put_key(out, "created", true);
  json_text::append_string(out, payload.created);
  put_key(out, "tool_version", false);
  json_text::append_string(out, payload.tool_version);
  put_key(out, "entries", false);
  out.push_back('[');
  for (size_t k = 0; k < payload.entries.size(); ++k) {
    if (k) out.push_back(',');
    put_entry(out, payload.entries[k]);
  }
  out.push_back(']');
  put_key(out, "bindings", false);
  out.push_back('[');
  for (size_t k = 0; k < payload.bindings.size(); ++k) {
    const Binding& b = payload.bindings[k];
    if (k) out.push_back(',');
    out.push_back('{');
    put_key(out, "project", true);
    json_text::append_string(out, b.project);
    put_key(out, "name", false);
    json_text::append_string(out, b.name);
    put_key(out, "identity", false);
    json_text::append_string(out, b.identity);
    out.push_back('}');
  }
  out.append("]}");
  return out;
}

// The payload itself may be an array too: created, tool_version, entries, bindings. Without
// `bindings` that list stays empty.
Payload_ read_payload(std::string_view json) {
  Reader r(json);
  Payload_ p;
  read_record(r, "the payload",
              {text_field("created", true, p.created),
               text_field("tool_version", true, p.tool_version),
               list_field("entries", true, "a list of entries", "entry", p.entries, read_entry),
               list_field("bindings", false, "a list of bindings", "binding", p.bindings,
                          read_binding)});
  r.end("the payload");
  return p;
}

namespace {

// The limit of 64 counts bytes, which here equal characters, since only ASCII letters, digits, "-"
// and "_" pass.
bool valid_identity(std::string_view id) {
  bool ok = !id.empty() && id.size() <= 64;
  for (char c : id)
    ok = ok && is_identity_char(c);
  return ok;
}

bool is_control(char32_t cp) {
  return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F);
}

// Tests decoded characters, not bytes: "À" is C3 80 in UTF-8, and its second byte alone would look
// like a control from the range 0x80 to 0x9F. Where nothing decodes, it steps one byte on, so the
// loop always ends.
bool has_controls(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    char32_t cp = 0;
    size_t n = text::decode_at(s, i, cp);
    if (n > 0 && is_control(cp)) return true;
    i += n > 0 ? n : 1;
  }
  return false;
}

// Prints the name and identity unquoted, so it is for entries whose name and identity have already
// passed their checks.
void check_time(const Entry& e, std::string_view field, std::string_view value) {
  if (!parse_time(value))
    throw Error(fmt::format("entry {}@{}: {} {} is not an RFC 3339 time", e.name, e.identity, field,
                            text::quoted(value)));
}

}  // namespace

void clean_entry(Entry& e) {
  // The value is not in this list, as it has to stay exactly what was stored; the name and
  // identity need no cleaning once validate_entry has limited their characters.
  for (std::optional<std::string>* field :
       {&e.provider, &e.source_url, &e.stale_reason, &e.stale_source})
    if (*field) **field = text::for_terminal(**field);
  // The index compares times as text, which holds for one form only.
  if (std::optional<Seconds> t = parse_time(e.created)) e.created = format_time(*t);
  // An unset last_used stays unset, and a time that does not parse is left as it was.
  if (e.last_used)
    if (std::optional<Seconds> t = parse_time(*e.last_used)) e.last_used = format_time(*t);
}

// The order of the checks matters: a text that has not passed yet is shown through text::quoted,
// while the later messages print the name, and then the identity, as they are.
void validate_binding(const Binding& b) {
  if (!names::valid_name(b.name))
    throw Error(fmt::format("a binding names {}, which is not a valid variable name",
                            text::quoted(b.name)));
  if (!valid_identity(b.identity))
    throw Error(fmt::format("the binding of {} has an invalid identity {}", b.name,
                            text::quoted(b.identity)));
  if (has_controls(b.project))
    throw Error(fmt::format("the binding of {}@{} is for {}, a path with control characters",
                            b.name, b.identity, text::quoted(b.project)));
}

// Name and identity come first because the messages after them print both unquoted; the first
// broken rule ends the check.
void validate_entry(const Entry& e) {
  if (!names::valid_name(e.name))
    throw Error(fmt::format("entry name {} is not a valid variable name", text::quoted(e.name)));
  if (!valid_identity(e.identity))
    throw Error(
        fmt::format("entry {} has an invalid identity {}", e.name, text::quoted(e.identity)));
  // The value rule of every door, in the bundle format's own words; the rule
  // itself follows as the cause.
  if (std::optional<value::Fault> f = value::fault(e.value.view())) {
    // The message tells the entry and the kind of fault but leaves the value out, since it is a
    // secret and errors are shown to people.
    std::string what;
    switch (*f) {
      case value::Fault::TooShort:
      case value::Fault::TooLong:
        what = "value length out of range";
        break;
      case value::Fault::Control:
        what = "value contains control characters";
        break;
      case value::Fault::NotUtf8:
        // The JSON reader never gives such a value; an entry built in
        // memory can hold one.
        what = "value is not valid UTF-8 text";
        break;
    }
    throw Error(fmt::format("entry {}@{}: {}", e.name, e.identity, what),
                std::string(value::kRule));
  }
  check_time(e, "created", e.created);
  if (e.last_used) check_time(e, "last_used", *e.last_used);
}

}  // namespace bramblekey::bundle
