// Reading the entries of a key request.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "cli/cmd/mcp/frame.hpp"

namespace bramblekey::cli::cmd::mcp {

// One requested key, as an object or as an array of the fields in order
// (name, why and url at least).
struct SecretSpec {
  std::string name;
  std::optional<std::string> why;
  std::optional<std::string> url;
  std::vector<std::string> steps;
  std::optional<std::string> pattern;
  std::optional<std::string> identity;
};

// The arguments' `secrets`; throws for a missing member or any other form,
// naming the entry and member that is wrong and what it must be.
std::vector<SecretSpec> read_specs(const json& args);

}  // namespace bramblekey::cli::cmd::mcp
