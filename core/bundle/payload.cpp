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

// One field of a record: its key, whether it may be left out, and how its
// value is read.
struct Field {
  const char* key;
  bool required;
  std::function<void(Reader&)> read;
};

// Reads one record given as an object or as an array of its field values.
void read_record(Reader& r, const char* record, const std::vector<Field>& fields) {
  std::vector<bool> seen(fields.size(), false);
  auto read_field = [&](size_t k) {
    with_context(fmt::format("field `{}` of {}", fields[k].key, record),
                 [&] { fields[k].read(r); });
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
            r.skip();
            return;
          }
          if (seen[k]) r.fail(fmt::format("duplicate field `{}` in {}", key, record));
          read_field(k);
        },
        record);
  } else if (c == '[') {
    r.array([&](size_t k) {
      if (k == fields.size())
        r.fail(
            fmt::format("{} given as an array has more than its {} fields", record, fields.size()));
      read_field(k);
    });
  } else {
    r.fail(fmt::format("expected {} (an object or an array)", record));
  }
  for (size_t k = 0; k < fields.size(); ++k)
    if (fields[k].required && !seen[k])
      throw Error(fmt::format("missing field `{}` in {}", fields[k].key, record));
}

auto text_field(std::string& out) {
  return [&out](Reader& r) {
    out.clear();
    r.string(out);
  };
}
auto opt_field(std::optional<std::string>& out) {
  return [&out](Reader& r) {
    if (r.null()) {
      out.reset();
      return;
    }
    if (r.peek() != '"') r.fail("expected a string or null");
    std::string v;
    r.string(v);
    out = std::move(v);
  };
}
auto bool_field(bool& out) {
  return [&out](Reader& r) {
    std::optional<bool> b = r.boolean();
    if (!b) r.fail("expected a boolean");
    out = *b;
  };
}
template <typename T, typename ReadOne>
auto list_field(std::vector<T>& out, ReadOne read_one) {
  return [&out, read_one](Reader& r) {
    out.clear();
    r.array([&](size_t k) {
      with_context(fmt::format("element {}", k), [&] { out.push_back(read_one(r)); });
    });
  };
}

Entry read_entry(Reader& r) {
  Entry e;
  read_record(r, "struct Entry",
              {{"name", true, text_field(e.name)},
               {"identity", true, text_field(e.identity)},
               {"value", true,
                [&e](Reader& r) {
                  e.value.clear();
                  r.string(e.value);
                }},
               {"provider", false, opt_field(e.provider)},
               {"sensitive", true, bool_field(e.sensitive)},
               {"source_url", false, opt_field(e.source_url)},
               {"created", true, text_field(e.created)},
               {"last_used", false, opt_field(e.last_used)},
               {"stale", true, bool_field(e.stale)},
               {"stale_reason", false, opt_field(e.stale_reason)},
               {"stale_source", false, opt_field(e.stale_source)},
               {"verify_off", false, bool_field(e.verify_off)}});
  return e;
}

Binding read_binding(Reader& r) {
  Binding b;
  read_record(r, "struct Binding",
              {{"project", true, text_field(b.project)},
               {"name", true, text_field(b.name)},
               {"identity", true, text_field(b.identity)}});
  return b;
}

bool is_identity_char(char c) {
  return text::is_ascii_alpha(c) || text::is_ascii_digit(c) || c == '-' || c == '_';
}

}  // namespace

Secret write_payload(const Payload_& payload) {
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

Payload_ read_payload(std::string_view json) {
  Reader r(json);
  Payload_ p;
  read_record(r, "struct Payload_",
              {{"created", true, text_field(p.created)},
               {"tool_version", true, text_field(p.tool_version)},
               {"entries", true, list_field(p.entries, read_entry)},
               {"bindings", false, list_field(p.bindings, read_binding)}});
  r.end("struct Payload_");
  return p;
}

namespace {

bool valid_identity(std::string_view id) {
  bool ok = !id.empty() && id.size() <= 64;
  for (char c : id)
    ok = ok && is_identity_char(c);
  return ok;
}

bool is_control(char32_t cp) {
  return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F);
}

bool has_controls(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    char32_t cp = 0;
    size_t n = text::decode_at(s, i, cp);
    if (n > 0 && is_control(cp)) return true;
    i += n > 0 ? n : 1;
  }
  return false;
}

void check_time(const Entry& e, std::string_view field, std::string_view value) {
  if (!parse_time(value))
    throw Error(fmt::format("entry {}@{}: {} {} is not an RFC 3339 time", e.name, e.identity, field,
                            text::quoted(value)));
}

}  // namespace

void clean_entry(Entry& e) {
  for (std::optional<std::string>* field :
       {&e.provider, &e.source_url, &e.stale_reason, &e.stale_source})
    if (*field) **field = text::for_terminal(**field);
  // The index compares times as text, which holds for one form only.
  if (std::optional<Seconds> t = parse_time(e.created)) e.created = format_time(*t);
  if (e.last_used)
    if (std::optional<Seconds> t = parse_time(*e.last_used)) e.last_used = format_time(*t);
}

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

void validate_entry(const Entry& e) {
  if (!names::valid_name(e.name))
    throw Error(fmt::format("entry name {} is not a valid variable name", text::quoted(e.name)));
  if (!valid_identity(e.identity))
    throw Error(
        fmt::format("entry {} has an invalid identity {}", e.name, text::quoted(e.identity)));
  // The value rule of every door, in the bundle format's own words; the rule
  // itself follows as the cause.
  if (std::optional<value::Fault> f = value::fault(e.value.view())) {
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
