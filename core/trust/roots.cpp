#include "core/trust/roots.hpp"

#include <string_view>
#include <vector>

#include "core/config.hpp"
#include "core/fsutil.hpp"
#include "core/sys.hpp"

namespace bramblekey::trust {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kShared = "a shared temporary directory";
constexpr std::string_view kHome = "your home directory";
constexpr std::string_view kTool = "a tool or credential directory";
constexpr std::string_view kContains = "a directory containing the bramblekey home";

// Directories under the home that hold tools' state or credentials; a
// project there could hand keys to whatever reads them.
constexpr const char* kToolDirs[] = {".ssh",      ".aws",    ".kube",  ".local",  ".vscode",
                                     ".windsurf", ".claude", ".codex", ".cursor", ".gemini"};

struct Entry {
  fs::path path;
  std::string_view reason;
  bool subtree;
};

// `dir` and each parent as built (not resolved), stopping before "/".
void add_with_ancestors(std::vector<Entry>& out, const fs::path& dir) {
  fs::path p = dir;
  while (!p.empty() && p != p.root_path()) {
    out.push_back({p, kContains, false});
    fs::path parent = p.parent_path();
    if (parent == p) break;
    p = parent;
  }
}

}  // namespace

std::optional<std::string> refused_root(const fs::path& dir) {
  fs::path d = fsutil::resolve_or_keep(dir);
  if (fsutil::same_path(d, "/")) return std::string("the filesystem root");

  std::vector<Entry> entries = {
      {"/tmp", kShared, false},
      {"/var/tmp", kShared, false},
      {"/private/tmp", kShared, false},
      {"/private/var/tmp", kShared, false},
      // Linux's shared memory directory is as writable by everyone as /tmp.
      {"/dev/shm", kShared, false},
  };
  if (auto home = sys::user_home()) {
    entries.push_back({*home, kHome, false});
    for (const char* t : kToolDirs)
      entries.push_back({*home / t, kTool, true});
  }
  add_with_ancestors(entries, config::config_dir());
  add_with_ancestors(entries, config::default_config_dir());

  for (const Entry& e : entries) {
    fs::path p = fsutil::resolve_or_keep(e.path);
    if (e.subtree ? fsutil::is_within(d, p) : fsutil::same_path(d, p)) return std::string(e.reason);
  }
  return std::nullopt;
}

}  // namespace bramblekey::trust
