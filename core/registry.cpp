/*
 * Turns the embedded JSON registry into Provider objects and answers queries about them. all() and
 * count() run the whole document through parse() into a static table, while lookup() finds a name
 * in the embedded index and parses that entry alone into a cache of its own. Both routes end in
 * parse_provider, so an entry meets the same key and type checks either way. The Provider that
 * lookup() returns is a different object from the one all() lists for that name, so compare them
 * by value, not by address.
 */
#include "registry.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <initializer_list>
#include <map>
#include <mutex>
#include <set>

#include "core/error.hpp"
#include "core/pattern.hpp"

namespace bramblekey::registry {
namespace {

using json = nlohmann::json;

[[noreturn]] void invalid(const std::string& why) {
  throw Error(why);
}

// Refusing unknown keys catches misspelt optional ones: "sensitve" would otherwise read as absent
// and leave the entry's sensitive flag false.
void only_keys(const json& obj, const std::string& where,
               std::initializer_list<std::string_view> allowed) {
  for (const auto& [key, value] : obj.items()) {
    bool known = false;
    for (std::string_view a : allowed)
      known = known || key == a;
    if (!known) invalid(fmt::format("{}: unknown key '{}'", where, key));
  }
}

// The pointer leads into `obj` and lives no longer than it. A key holding null still gives a
// pointer, so callers decide whether null counts as absent.
const json* member(const json& obj, const char* key) {
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

std::string text_of(const json& v, const std::string& where) {
  if (!v.is_string()) invalid(fmt::format("{}: expected a string", where));
  return v.get<std::string>();
}

std::string required_text(const json& obj, const char* key, const std::string& where) {
  const json* v = member(obj, key);
  if (!v) invalid(fmt::format("{}: missing key '{}'", where, key));
  return text_of(*v, fmt::format("{}.{}", where, key));
}

// An optional text: absent or null is none.
std::optional<std::string> optional_text(const json& obj, const char* key,
                                         const std::string& where) {
  const json* v = member(obj, key);
  if (!v || v->is_null()) return std::nullopt;
  return text_of(*v, fmt::format("{}.{}", where, key));
}

// Absent means false, but unlike in optional_text a null is refused as not being a boolean.
bool optional_bool(const json& obj, const char* key, const std::string& where) {
  const json* v = member(obj, key);
  if (!v) return false;
  if (!v->is_boolean()) invalid(fmt::format("{}.{}: expected true or false", where, key));
  return v->get<bool>();
}

Check parse_check(const json& j, const std::string& where) {
  if (!j.is_object()) invalid(fmt::format("{}: expected an object", where));
  only_keys(j, where, {"method", "url", "auth", "headers", "reject_status", "at_use"});
  Check c;
  // An absent or null method leaves the "GET" that Check starts with.
  if (auto m = optional_text(j, "method", where)) c.method = *m;
  c.url = required_text(j, "url", where);
  c.auth = required_text(j, "auth", where);
  if (const json* h = member(j, "headers")) {
    if (!h->is_object()) invalid(fmt::format("{}.headers: expected an object", where));
    for (const auto& [name, value] : h->items())
      c.headers[name] = text_of(value, fmt::format("{}.headers.{}", where, name));
  }
  if (const json* r = member(j, "reject_status")) {
    if (!r->is_array()) invalid(fmt::format("{}.reject_status: expected a list", where));
    for (const json& s : *r) {
      // The type test comes first because get() on a string would throw the library's own error
      // instead of this one. 401.0 is refused as a float, and 65535 is the most the uint16_t cast
      // below can hold.
      if (!s.is_number_integer() || s.get<std::int64_t>() < 0 || s.get<std::int64_t>() > 65535)
        invalid(fmt::format("{}.reject_status: expected numbers from 0 to 65535", where));
      c.reject_status.push_back(static_cast<std::uint16_t>(s.get<std::int64_t>()));
    }
  }
  c.at_use = optional_bool(j, "at_use", where);
  return c;
}

Provider parse_provider(const json& j, const std::string& where) {
  if (!j.is_object()) invalid(fmt::format("{}: expected an object", where));
  only_keys(j, where,
            {"name", "provider", "url", "steps", "pattern", "sensitive", "sensitive_pattern",
             "check", "generate"});
  Provider p;
  p.name = required_text(j, "name", where);
  p.provider = required_text(j, "provider", where);
  p.url = required_text(j, "url", where);
  if (const json* s = member(j, "steps")) {
    if (!s->is_array()) invalid(fmt::format("{}.steps: expected a list", where));
    for (const json& step : *s)
      p.steps.push_back(text_of(step, fmt::format("{}.steps", where)));
  }
  p.pattern = optional_text(j, "pattern", where);
  p.sensitive = optional_bool(j, "sensitive", where);
  p.sensitive_pattern = optional_text(j, "sensitive_pattern", where);
  if (const json* c = member(j, "check"); c && !c->is_null())
    p.check = parse_check(*c, where + ".check");
  p.generate = optional_text(j, "generate", where);
  return p;
}

using Table = std::map<std::string, Provider, std::less<>>;

const Table& table() {
  // Built once, on first use; the initialisation of a function-local static
  // is safe against threads calling in at the same time.
  static const Table t = [] {
    Table out;
    for (Provider& p : parse(detail::embedded_json()).providers) {
      std::string name = p.name;
      // Entries arrive in document order, so a later one replaces an earlier one of the same name,
      // which agrees with the index lookup() searches.
      out.insert_or_assign(std::move(name), std::move(p));
    }
    return out;
  }();
  return t;
}

}  // namespace

std::string default_get() {
  return "GET";
}

RegistryFile parse(std::string_view text) {
  try {
    // The stock parser keeps the last of two equal keys; a repeated key in
    // the registry is a mistake in the document, so it is refused.
    std::vector<std::set<std::string>> seen;
    // Keeps one set of keys per open object, innermost last, so a key clashes only within its own
    // object: "url" in an entry and "url" in its check land in different sets. Returning true
    // keeps the parsed values in the document.
    json::parser_callback_t strict = [&seen](int, json::parse_event_t event, json& parsed) {
      switch (event) {
        case json::parse_event_t::object_start:
          seen.emplace_back();
          break;
        case json::parse_event_t::object_end:
          seen.pop_back();
          break;
        case json::parse_event_t::key: {
          std::string key = parsed.get<std::string>();
          if (!seen.back().insert(key).second)
            invalid(fmt::format("key '{}' appears twice in one object", key));
          break;
        }
        default:
          break;
      }
      return true;
    };
    json doc = json::parse(text.begin(), text.end(), strict);
    if (!doc.is_object()) invalid("the document is not a JSON object");
    const json* list = member(doc, "providers");
    if (!list) invalid("missing key 'providers'");
    if (!list->is_array()) invalid("providers: expected a list");
    RegistryFile out;
    for (size_t i = 0; i < list->size(); ++i)
      out.providers.push_back(parse_provider((*list)[i], fmt::format("providers[{}]", i)));
    return out;
  } catch (const std::exception& e) {
    throw Error("registry/providers.json is invalid", e.what());
  }
}

const Provider* lookup(std::string_view name) {
  // Most commands look up a name or two: parsing the one entry costs far
  // less than the whole document at every start.
  static std::mutex mu;
  // Entries are never erased and a std::map does not move its nodes on insertion, so the pointers
  // handed out stay good after the lock is released.
  static std::map<std::string, Provider, std::less<>> parsed;
  std::span<const detail::IndexEntry> index = detail::embedded_index();
  // The binary search relies on the index being in byte order of the names. An unknown name
  // returns before the lock is taken and is not cached.
  auto it =
      std::lower_bound(index.begin(), index.end(), name,
                       [](const detail::IndexEntry& e, std::string_view n) { return e.name < n; });
  if (it == index.end() || it->name != name) return nullptr;
  // Held through the parse, so two threads asking for one name parse it once. A parse that throws
  // stores nothing, and the next call tries again.
  std::lock_guard lock(mu);
  if (auto found = parsed.find(name); found != parsed.end()) return &found->second;
  Provider p;
  try {
    p = parse_provider(json::parse(it->json), fmt::format("providers[{}]", it->position));
  } catch (const std::exception& e) {
    throw Error("registry/providers.json is invalid", e.what());
  }
  return &parsed.emplace(std::string(name), std::move(p)).first->second;
}

std::vector<const Provider*> all() {
  // The table's order is already the byte order of the names.
  std::vector<const Provider*> out;
  for (const auto& [name, p] : table())
    out.push_back(&p);
  return out;
}

std::size_t count() {
  return table().size();
}

// The flag is tested first, so a sensitive_pattern that does not compile throws only for an entry
// whose flag is false.
bool is_sensitive(const Provider* entry, std::string_view value) {
  if (!entry) return false;
  if (entry->sensitive) return true;
  if (entry->sensitive_pattern) return pattern::matches(*entry->sensitive_pattern, value);
  return false;
}

}  // namespace bramblekey::registry
