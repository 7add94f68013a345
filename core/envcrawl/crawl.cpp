#include "crawl.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/core.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "core/crypto.hpp"
#include "core/envfile/git.hpp"
#include "core/envfile/line.hpp"
#include "core/fsutil.hpp"
#include "core/reader.hpp"
#include "core/text.hpp"

namespace bramblekey::envcrawl {
namespace {

// Version control, dependencies, build output, virtual environments and
// caches: large, never the user's own settings, and full of other people's
// example files.
constexpr std::array<std::string_view, 25> kSkippedDirs = {
    ".git",         ".svn",          ".hg",     ".next",      ".nuxt",       ".venv", ".tox",
    ".cache",       ".turbo",        ".gradle", ".terraform", ".pnpm-store", ".yarn", ".Trash",
    "node_modules", "target",        "vendor",  "dist",       "build",       "venv",  "env",
    "__pycache__",  "site-packages", "Library", "pkg"};

constexpr std::array<std::string_view, 5> kEnvNames = {".env", ".envrc", ".envrc.local",
                                                       ".envrc.private", ".env.local"};

constexpr std::array<std::string_view, 4> kTemplateWords = {"example", "sample", "template",
                                                            "dist"};

// A directory waiting to be listed, with the identity it had when it was
// found, so that one swapped for another (or for a link) is not entered.
struct Pending {
  fs::path path;
  int depth = 0;
  dev_t dev = 0;
  ino_t ino = 0;
  bool root = false;
};

// The entry name as the tests see it.
std::string decoded(const char* raw) {
  std::string_view name(raw);
  return text::valid_utf8(name) ? std::string(name) : text::lossy_utf8(name);
}

class Walk {
 public:
  explicit Walk(const fs::path& root) { stack_.push_back({root, 0, 0, 0, true}); }

  Crawl run() {
    while (!stack_.empty()) {
      Pending dir = std::move(stack_.back());
      stack_.pop_back();
      list(dir);
    }
    for (Candidate& c : out_.candidates)
      std::sort(c.paths.begin(), c.paths.end());
    std::stable_sort(out_.candidates.begin(), out_.candidates.end(),
                     [](const Candidate& a, const Candidate& b) {
                       bool pa = a.cls == Class::Plausible, pb = b.cls == Class::Plausible;
                       if (pa != pb) return pa;
                       if (a.name != b.name) return a.name < b.name;
                       return a.paths.front() < b.paths.front();
                     });
    return std::move(out_);
  }

 private:
  void note(std::string text) { out_.notes.push_back(std::move(text)); }

  // A directory that could not be listed, or not to its end.
  void unreadable(const Pending& dir, int err) {
    if (dir.root) {
      out_.root_error = err != 0 ? err : EIO;
      return;
    }
    ++out_.unreadable;
    note(fmt::format("{} \u2014 unreadable directory", text::lossy_utf8(dir.path)));
  }

  void list(const Pending& dir) {
    // The root is canonical; below it, a directory that became a link
    // since it was seen is not followed.
    int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK | (dir.root ? 0 : O_NOFOLLOW);
    fsutil::UniqueFd fd(::open(dir.path.c_str(), flags));
    struct stat st {};
    if (!fd || ::fstat(fd.get(), &st) != 0) return unreadable(dir, errno);
    if (!dir.root && (st.st_dev != dir.dev || st.st_ino != dir.ino)) return;
    DIR* d = ::fdopendir(fd.get());
    if (!d) return unreadable(dir, errno);
    fd.release();
    git_root_.reset();
    git_root_known_ = false;
    int failed = 0;
    for (;;) {
      // The end of a listing and a failure to read both come back as no
      // entry: only errno tells them apart.
      errno = 0;
      dirent* e = ::readdir(d);
      if (!e) {
        failed = errno;
        break;
      }
      const char* raw = e->d_name;
      if (raw[0] == '.' && (raw[1] == 0 || (raw[1] == '.' && raw[2] == 0))) continue;
      if (e->d_type == DT_LNK) continue;
      // Most of a tree is files that are no env files: they need no status.
      if (e->d_type == DT_REG && !is_env_file_name(decoded(raw))) continue;
      if (e->d_type != DT_REG && e->d_type != DT_DIR && e->d_type != DT_UNKNOWN) continue;
      struct stat es {};
      if (::fstatat(::dirfd(d), raw, &es, AT_SYMLINK_NOFOLLOW) != 0) continue;
      if (S_ISDIR(es.st_mode))
        subdirectory(dir, raw, es);
      else if (S_ISREG(es.st_mode) && is_env_file_name(decoded(raw)))
        env_file(dir, raw, es);
    }
    ::closedir(d);
    if (failed != 0) unreadable(dir, failed);
  }

  void subdirectory(const Pending& dir, const char* raw, const struct stat& st) {
    if (st.st_uid != ::geteuid() || skipped_dir_name(decoded(raw))) return;
    fs::path path = dir.path / raw;
    if (dir.depth >= kMaxDepth) {
      note(fmt::format("{} \u2014 deeper than {} levels, not scanned", text::lossy_utf8(path),
                       kMaxDepth));
      return;
    }
    stack_.push_back({std::move(path), dir.depth + 1, st.st_dev, st.st_ino, false});
  }

  // Tracked by git, or git could not say: committed env files are test
  // fixtures or planted values, not the user's keys.
  bool tracked(const fs::path& dir, const fs::path& file) {
    if (!git_root_known_) {
      git_root_ = envfile::git_root(dir);
      git_root_known_ = true;
    }
    if (!git_root_) return false;
    try {
      return envfile::git_trackedness(dir, file);
    } catch (const std::exception&) {
      // Git could not say: such a file is passed over with the tracked ones.
      return true;
    }
  }

  void env_file(const Pending& dir, const char* raw, const struct stat& st) {
    fs::path path = dir.path / raw;
    std::string shown = text::lossy_utf8(path);
    auto not_ours = [&] { note(fmt::format("{} \u2014 not owned by you, skipped", shown)); };
    auto too_large = [&] {
      note(fmt::format("{} \u2014 larger than {} bytes, skipped", shown, kMaxFileBytes));
    };
    if (st.st_uid != ::geteuid()) return not_ours();
    if (static_cast<unsigned long long>(st.st_size) > kMaxFileBytes) return too_large();
    char buf[PATH_MAX];
    std::string canonical = ::realpath(path.c_str(), buf) ? std::string(buf) : path.native();
    if (!seen_.insert(std::move(canonical)).second) return;
    if (tracked(dir.path, path)) {
      note(
          fmt::format("{} \u2014 tracked by git, skipped (committed env files are fixtures or "
                      "plants, not your secrets)",
                      shown));
      return;
    }
    // The same reader as every other env-file read: the descriptor it opens
    // is judged again (a regular file of ours, within the bound), so a file
    // swapped for a FIFO, a device or a larger file is never read past it.
    reader::Read r = reader::read_trusted(path, {.ours = true, .max_bytes = kMaxFileBytes});
    switch (r.found) {
      case reader::Found::Ok:
        break;
      case reader::Found::NotOurs:
        return not_ours();
      case reader::Found::TooLarge:
        return too_large();
      case reader::Found::NotUtf8:
        note(fmt::format("{} \u2014 not UTF-8 text, skipped", shown));
        return;
      case reader::Found::Failed:
        // Keys may be in it: it counts with the folders that could not be read.
        ++out_.unreadable_files;
        note(fmt::format("{} \u2014 unreadable file: {}", shown, reader::unreadable(r).full()));
        return;
      case reader::Found::Missing:
      case reader::Found::Symlink:
      case reader::Found::NotRegular:
        return;  // no longer the file that was listed
    }
    ++out_.files;
    read_lines(path, shown, decoded(raw), r.content.view());
  }

  void read_lines(const fs::path& path, const std::string& shown, const std::string& name,
                  std::string_view content) {
    if (text::starts_with(content, "\xEF\xBB\xBF")) content.remove_prefix(3);
    // Only direnv files run as shell code, so only there can a line compute
    // its value instead of stating it.
    bool envrc = text::starts_with(name, ".envrc");
    size_t number = 0;
    bool stopped = false;
    envfile::for_each_line(content, [&](std::string_view line) {
      ++number;
      if (stopped) return;
      if (envrc && shell_line(text::trim(line))) return;
      std::optional<envfile::Entry> entry = envfile::parse_line(line);
      if (!entry || !kept_name(entry->key) || !kept_value(entry->value.view())) return;
      std::optional<Classified> c = classify(entry->key, entry->value.view());
      if (!c) return;
      if (out_.candidates.size() >= kMaxCandidates) {
        note(fmt::format("{}:{} \u2014 more than {} distinct values; the rest were not read", shown,
                         number, kMaxCandidates));
        stopped = true;
        return;
      }
      merge(path, std::move(*entry), std::move(*c));
    });
  }

  static void add_sighting(Candidate& c, const fs::path& path, const std::string& name) {
    if (std::find(c.paths.begin(), c.paths.end(), path) == c.paths.end()) c.paths.push_back(path);
    if (name != c.name && std::find(c.also_as.begin(), c.also_as.end(), name) == c.also_as.end())
      c.also_as.push_back(name);
  }

  // Values are told apart by their digests: the maps hold no value.
  void merge(const fs::path& path, envfile::Entry entry, Classified c) {
    std::string digest = crypto::sha256_hex(entry.value.view());
    bool registered = c.cls != Class::Unregistered;
    std::string loose = std::string(1, '\0') + digest;
    std::string key = registered ? entry.key + loose : loose;
    if (auto it = by_key_.find(key); it != by_key_.end())
      return add_sighting(out_.candidates[it->second], path, entry.key);
    if (registered) {
      if (auto it = by_key_.find(loose); it != by_key_.end()) {
        // The registered name says more about the value than the loose one
        // it was first seen under.
        size_t i = it->second;
        Candidate& cand = out_.candidates[i];
        add_sighting(cand, path, cand.name);
        std::erase(cand.also_as, entry.key);
        cand.also_as.push_back(std::exchange(cand.name, entry.key));
        cand.cls = c.cls;
        cand.provider = std::move(c.provider);
        cand.sensitive = c.sensitive;
        by_key_.erase(it);
        by_key_.emplace(std::move(key), i);
        by_digest_.emplace(std::move(digest), i);
        return;
      }
    } else if (auto it = by_digest_.find(digest); it != by_digest_.end()) {
      return add_sighting(out_.candidates[it->second], path, entry.key);
    }
    size_t i = out_.candidates.size();
    Candidate cand;
    cand.name = entry.key;
    cand.paths.push_back(path);
    cand.provider = std::move(c.provider);
    cand.value = std::move(entry.value);
    cand.sensitive = c.sensitive;
    cand.cls = c.cls;
    out_.candidates.push_back(std::move(cand));
    by_key_.emplace(std::move(key), i);
    if (registered) by_digest_.emplace(std::move(digest), i);
  }

  Crawl out_;
  std::vector<Pending> stack_;
  // Canonical paths of the env files already met.
  std::unordered_set<std::string> seen_;
  // Dedup key (name, NUL, digest; or NUL, digest) to candidate.
  std::unordered_map<std::string, size_t> by_key_;
  // Digest to the first candidate holding that value under a registered name.
  std::unordered_map<std::string, size_t> by_digest_;
  // The git root of the directory being listed, found on first need.
  std::optional<fs::path> git_root_;
  bool git_root_known_ = false;
};

}  // namespace

bool is_env_file_name(std::string_view name) {
  if (std::find(kEnvNames.begin(), kEnvNames.end(), name) != kEnvNames.end()) return true;
  if (!text::starts_with(name, ".env.")) return false;
  std::string rest = text::to_lower_ascii(name.substr(4));
  return std::none_of(kTemplateWords.begin(), kTemplateWords.end(),
                      [&](std::string_view w) { return rest.find(w) != std::string::npos; }) &&
         !text::ends_with(rest, ".bak");
}

bool skipped_dir_name(std::string_view name) {
  return std::find(kSkippedDirs.begin(), kSkippedDirs.end(), name) != kSkippedDirs.end();
}

Crawl crawl(const fs::path& root) {
  try {
    return Walk(root).run();
  } catch (const std::exception&) {
    // Only memory can run out here; a crawl still reports rather than fails.
    Crawl c;
    c.root_error = ENOMEM;
    return c;
  }
}

bool is_ambiguous(const std::vector<Candidate>& list, size_t index) {
  const std::string& name = list[index].name;
  return std::count_if(list.begin(), list.end(),
                       [&](const Candidate& c) { return c.name == name; }) > 1;
}

std::string identity_among(const std::vector<Candidate>& list, size_t index, std::string_view base,
                           const std::function<bool(size_t)>& chosen) {
  size_t k = 0;
  for (size_t i = 0; i < index; ++i)
    if (list[i].name == list[index].name && chosen(i)) ++k;
  return k == 0 ? std::string(base) : fmt::format("{}{}", base, k + 1);
}

std::string identity_for(const std::vector<Candidate>& list, size_t index, std::string_view base) {
  return identity_among(list, index, base, [](size_t) { return true; });
}

}  // namespace bramblekey::envcrawl
