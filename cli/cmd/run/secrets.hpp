// Which values `run` hides in a program's output: every value of the
// project's env file, and the inherited values that look like credentials.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/redact.hpp"
#include "core/secret.hpp"

namespace bramblekey::cli::cmd::run {

// The env file's variables; a later line for a name replaces an earlier one.
using EnvMap = std::map<std::string, Secret, std::less<>>;

struct EnvFile {
  // Loaded into the program's environment.
  EnvMap vars;
  // Quoted values that run over several lines: not variables to our line
  // reader, but the dotenv readers of apps take them (a PEM key, say), so
  // they are hidden all the same.
  std::vector<Secret> spanning;
};

// The env file at `path` (a symbolic link followed, lines in any encoding);
// empty when nothing is there. Throws, naming the file, when something is
// there that cannot be read.
EnvFile read_env_file(const std::filesystem::path& path);

// Whether an inherited variable's value is treated as a secret: any value of
// a name the registry knows; otherwise a value of 6 characters or more,
// unless the name is an ordinary one (PATH, LANG, LC_*, ...) or the value
// starts with an existing directory (search-path-like values stay readable).
// Relative directories are taken against the working directory, "~/" against
// `home`.
bool inherited_is_secret(std::string_view name, std::string_view value,
                         const std::optional<std::filesystem::path>& home);

// Fills `r` with the env file's values (the spanning ones too), then with the inherited values of
// `environment` ("NAME=value" entries, in their order) that the rule above
// keeps. A value that spans lines is also added line by line, so that no
// line of it is shown on its own.
void fill(redact::Redactor& r, const EnvFile& env_file, const std::vector<std::string>& environment,
          const std::optional<std::filesystem::path>& home);

}  // namespace bramblekey::cli::cmd::run
