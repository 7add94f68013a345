// The one project directory a tool-server process serves, fixed at the
// first tool call: the client's workspace roots when it declares them, else
// the working directory, never a directory that must not be served.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "cli/cmd/mcp/frame.hpp"

namespace bramblekey::cli::cmd::mcp {

namespace fs = std::filesystem;

// The id of the only request this server ever sends.
inline constexpr std::string_view kRootsRequestId = "bramblekey-roots-1";

struct Binding {
  struct Undecided {};
  struct Refused {
    std::string text;
  };
  using Decision = std::variant<Undecided, fs::path, Refused>;

  Decision decision = Undecided{};
  // Each root's uri as the client sent it, in its order.
  std::vector<std::string> roots_raw;
  // The usable roots once an answer with a result was taken: canonical,
  // sorted, without duplicates.
  std::optional<std::vector<fs::path>> roots;
  bool roots_supported = false;
  // The roots request is outstanding.
  bool asked = false;

  bool undecided() const { return std::holds_alternative<Undecided>(decision); }
  // Whether `notifications/initialized` should send the roots request now.
  bool should_ask() const { return roots_supported && undecided() && !asked && !roots; }
  // Takes the client's answer to the roots request (is_roots_answer holds).
  void take_roots(const json& message);
  // The bound directory or the refusal text; decided on the first call.
  std::variant<fs::path, Refused> decide();
};

// {"id":"bramblekey-roots-1","jsonrpc":"2.0","method":"roots/list"}
json roots_request();
// An answer to the roots request: no method member of any kind, that id as
// a text, and a result or an error.
bool is_roots_answer(const json& message);
// The local path a file URI names, or none when it names none.
std::optional<std::string> uri_to_path(std::string_view uri);
// The binding's log line, without its time and line end.
std::string log_fields(const fs::path& cwd, const Binding& b);

}  // namespace bramblekey::cli::cmd::mcp
