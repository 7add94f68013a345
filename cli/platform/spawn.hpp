// Starting a program that outlives its caller.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace bramblekey::platform {

// The path of the running executable, when the system can tell.
std::optional<std::filesystem::path> self_executable();

// Starts `exe` with `args` (argv[0] is `exe`) fully detached: in a process
// group of its own, standard streams on the null device, no other inherited
// descriptor, the caller's environment and working directory. The caller
// keeps no child: an intermediate process is reaped before this returns, so
// long-lived callers collect no defunct processes. Throws Error with the
// system's reason when the program could not be started (exec included).
void spawn_detached(const std::filesystem::path& exe, const std::vector<std::string>& args);

}  // namespace bramblekey::platform
