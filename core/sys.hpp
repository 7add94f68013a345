// The process environment and the user account, read through one place so
// tests can substitute them. The substitution lives in `sys::testing` and is
// reachable only from code that calls it: nothing in the program (no setting,
// no environment variable) switches it on.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace bramblekey::sys {

// The raw bytes of an environment variable, or none when unset.
std::optional<std::string> env(const char* name);
// The variable when it is set, valid UTF-8 and not empty.
std::optional<std::string> env_text(const char* name);

// The user's home directory: $HOME when set and not empty, else the
// password database's entry for the real user id.
std::optional<std::filesystem::path> user_home();

namespace testing {
struct Overrides {
  // Replaces the process environment; returns none for "unset".
  std::function<std::optional<std::string>(const char*)> env;
  // Replaces the password-database look-up of the user's home.
  std::function<std::optional<std::string>()> passwd_home;
};
void set(Overrides o);
void reset();
}  // namespace testing

}  // namespace bramblekey::sys
