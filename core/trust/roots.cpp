#include "core/trust/roots.hpp"

#include <sys/stat.h>

#include <algorithm>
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
constexpr std::string_view kIsHome = "the bramblekey home";
constexpr std::string_view kContains = "a directory containing the bramblekey home";
constexpr std::string_view kInside = "a directory inside the bramblekey home";

// Directories under the home that hold tools' state or credentials; a
// project there could hand keys to whatever reads them.
constexpr const char* kToolDirs[] = {".ssh",      ".aws",    ".kube",  ".local",  ".vscode",
                                     ".windsurf", ".claude", ".codex", ".cursor", ".gemini"};

struct Identity {
  dev_t dev;
  ino_t ino;
  bool operator==(const Identity&) const = default;
};

struct Entry {
  fs::path path;
  std::string_view reason;
  bool subtree;
};

// The home `dir` and each parent as built (not resolved), stopping before
// "/".
void add_with_ancestors(std::vector<Entry>& out, const fs::path& dir) {
  fs::path p = dir;
  while (!p.empty() && p != p.root_path()) {
    out.push_back({p, p == dir ? kIsHome : kContains, false});
    fs::path parent = p.parent_path();
    if (parent == p) break;
    p = parent;
  }
}

// A home as a path from the root: the directories that hold a relative
// home (one used as given) are found only from there. Its ".." parts are
// taken out as written, so that a parent they pass through is not taken
// for one that holds the home.
fs::path from_root(const fs::path& home, bool normal) {
  std::error_code ec;
  fs::path p = fs::absolute(home, ec);
  if (ec) return home;
  if (normal) p = p.lexically_normal();
  if (!p.has_filename() && p.has_parent_path() && p != p.root_path()) p = p.parent_path();
  return p;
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
  const fs::path homes[] = {config::config_dir(), config::default_config_dir()};
  for (const fs::path& home : homes)
    add_with_ancestors(entries, from_root(home, true));
  // Below a home lie the plaintext stash, the inbox's keys and init's copies
  // of agent tools' files: an env file written there sits beside them.
  for (const fs::path& home : homes)
    entries.push_back({from_root(home, false), kInside, true});

  // Compared by file identity rather than by resolving every entry's path:
  // the entries are many and resolving one reads each of its components.
  struct stat st {};
  if (::stat(d.c_str(), &st) != 0) {
    for (const Entry& e : entries) {
      fs::path p = fsutil::resolve_or_keep(e.path);
      if (e.subtree ? fsutil::is_within(d, p) : fsutil::same_path(d, p))
        return std::string(e.reason);
    }
    return std::nullopt;
  }
  // `d` is resolved, so its parents as written are its real parents.
  std::vector<Identity> chain = {{st.st_dev, st.st_ino}};
  for (fs::path p = d.parent_path(); !p.empty(); p = p.parent_path()) {
    if (::stat(p.c_str(), &st) == 0) chain.push_back({st.st_dev, st.st_ino});
    if (p == p.root_path()) break;
  }
  for (const Entry& e : entries) {
    if (::stat(e.path.c_str(), &st) != 0) continue;  // nothing there to be inside of
    Identity id{st.st_dev, st.st_ino};
    bool hit =
        e.subtree ? std::find(chain.begin(), chain.end(), id) != chain.end() : chain.front() == id;
    if (hit) return std::string(e.reason);
  }
  return std::nullopt;
}

}  // namespace bramblekey::trust
