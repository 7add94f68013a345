/*
 * Reads single members out of a tool's JSON arguments and checks their type. The readers for text,
 * flags, lists and counts go through supplied(), so null and a missing member give the same empty
 * result. A value of the wrong type throws an Error whose text names the member and what it must
 * be.
 */
#include "cli/cmd/mcp/args.hpp"

#include <cmath>

#include "core/error.hpp"

namespace bramblekey::cli::cmd::mcp {
namespace {

// The name for the error text: the caller's own when given, else the key itself.
std::string_view shown(std::string_view key, std::string_view name) {
  return name.empty() ? key : name;
}

}  // namespace

const json* supplied(const json& args, std::string_view key) {
  const json* v = member_at(args, {key});
  if (!v || v->is_null()) return nullptr;
  return v;
}

std::optional<std::string> text_arg(const json& args, std::string_view key,
                                    std::string_view name) {
  const json* v = supplied(args, key);
  if (!v) return std::nullopt;
  if (!v->is_string()) throw Error::format("{} must be a string", shown(key, name));
  return v->get<std::string>();
}

std::optional<bool> flag_arg(const json& args, std::string_view key) {
  const json* v = supplied(args, key);
  if (!v) return std::nullopt;
  // "yes", 1 or "true" are not taken for either answer: the agent hears its
  // call was not what it meant.
  if (!v->is_boolean()) throw Error::format("{} must be true or false", key);
  return v->get<bool>();
}

std::vector<std::string> texts_arg(const json& args, std::string_view key,
                                   std::string_view name) {
  std::vector<std::string> out;
  const json* v = supplied(args, key);
  if (!v) return out;
  // One text for both refusals, so ["a", 1] reads the same as "a". Nothing is returned from a list
  // that is partly text.
  auto refused = [&] { return Error::format("{} must be a list of strings", shown(key, name)); };
  if (!v->is_array()) throw refused();
  for (const json& s : *v) {
    if (!s.is_string()) throw refused();
    out.push_back(s.get<std::string>());
  }
  return out;
}

std::optional<std::uint64_t> count_arg(const json& args, std::string_view key,
                                       std::string_view what) {
  const json* v = supplied(args, key);
  if (!v) return std::nullopt;
  if (v->is_number_unsigned()) return v->get<std::uint64_t>();
  // -1 fails this test and the one for floats below, and so ends in the refusal.
  if (v->is_number_integer() && v->get<std::int64_t>() >= 0)
    return static_cast<std::uint64_t>(v->get<std::int64_t>());
  // A schema's integer is any number without a fraction, 10.0 included.
  if (v->is_number_float()) {
    double d = v->get<double>();
    // The upper bound comes before the cast because 1e18 lies within 64 bits, where converting a
    // larger double could be undefined. 10.0 gives 10; 10.5 is refused, as its floor is 10.
    if (d >= 0 && d < 1e18 && std::floor(d) == d) return static_cast<std::uint64_t>(d);
  }
  throw Error::format("{} must be {}", key, what);
}

}  // namespace bramblekey::cli::cmd::mcp
