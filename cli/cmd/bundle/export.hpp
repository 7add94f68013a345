// `export`: every stored key, its index metadata and the project bindings in
// one passphrase-sealed file that the person carries to another machine.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace CLI {
class App;
}

namespace bramblekey::cli::cmd::bundle {

struct ExportArgs {
  std::optional<std::filesystem::path> out;
  std::optional<std::filesystem::path> from_env;
  std::string identity = "default";
  bool no_verify = false;
};

void declare_options(CLI::App& sub, ExportArgs& a);

// Writes the bundle and returns 0; every refusal is an error, and a refusal
// leaves the file system as it was.
int export_bundle(ExportArgs args);

// Where the bundle may be written: `out` (default ./bramblekey.bundle) made
// absolute with its parent resolved, or the refusal. `env_file` is the
// configured env-file name, which a bundle may never take.
std::filesystem::path bundle_target(const std::optional<std::filesystem::path>& out,
                                    const std::string& env_file);

}  // namespace bramblekey::cli::cmd::bundle
