// `import`: merges a bundle written by `export` into this machine's stash and
// index. New keys are added, equal ones stay, a different value is a conflict
// the person settles, a key its person asked to rotate is marked for rotation
// here too; project bindings are listed and applied only on request.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "core/bundle/payload.hpp"

namespace CLI {
class App;
}

namespace bramblekey::cli::cmd::bundle {

struct ImportArgs {
  std::filesystem::path bundle;
  bool keep_existing = false;
  bool replace = false;
  bool no_verify = false;
  bool apply_bindings = false;
};

// What happens to one entry, decided for every entry before anything is
// written. Keep: the same value is here already; KeepOurs: a conflict
// settled for this machine's value; Record: the same value is in the stash
// but this home's index does not know it (a store cut short), so the entry
// is stored and recorded as an added one is.
enum class Plan : std::uint8_t { Add, Keep, Replace, MarkStale, KeepOurs, Record };

// The largest bundle file read, and the most entries taken from one.
inline constexpr std::uint64_t kMaxBundleBytes = 64ull << 20;
inline constexpr size_t kMaxEntries = 10000;

void declare_options(CLI::App& sub, ImportArgs& a);

// Runs the whole import and returns 0; every refusal is an error, and a
// refusal before the entries are applied changes nothing.
int import_bundle(ImportArgs args);

// The file's bytes: a regular file of at most kMaxBundleBytes, never read
// beyond that, or the refusal.
std::string read_bundle_file(const std::filesystem::path& path);

}  // namespace bramblekey::cli::cmd::bundle
