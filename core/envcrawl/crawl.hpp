// The crawl of a directory tree for keys already kept in env files: it walks
// the tree without following links, reads only the user's own env files that
// git does not track, keeps the lines that look like credentials, merges the
// sightings of one value, and reports everything it passed over as notes. It
// writes nothing and prints nothing; what it could not read it says, never
// passing it over as a place where nothing was found.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/envcrawl/lines.hpp"
#include "core/secret.hpp"

namespace bramblekey::envcrawl {

namespace fs = std::filesystem;

// One distinct value found in the tree.
struct Candidate {
  // The name shown for it.
  std::string name;
  // Every env file where the value was seen, ascending, never empty.
  std::vector<fs::path> paths;
  // The other names it was seen under, in the order first seen.
  std::vector<std::string> also_as;
  // The registry's provider display name, for a registered name.
  std::optional<std::string> provider;
  Secret value;
  bool sensitive = false;
  Class cls = Class::Unregistered;
};

struct Crawl {
  // Plausible ones first, then by name, then by first path.
  std::vector<Candidate> candidates;
  // One line per directory or file passed over for a reason worth telling, in the order
  // the walk met them, quoting paths as they are: whoever shows one makes it fit to show.
  std::vector<std::string> notes;
  // Env files actually read.
  size_t files = 0;
  // Why the root itself could not be listed whole (an errno), 0 when it
  // was: then nothing, or only part of it, was looked at.
  int root_error = 0;
  // Directories below the root that could not be listed (each has a note).
  size_t unreadable = 0;
  // Env files that could not be read (each has a note with the reason).
  size_t unreadable_files = 0;
};

// Limits of one crawl.
inline constexpr int kMaxDepth = 12;
inline constexpr size_t kMaxFileBytes = size_t{1} << 20;
inline constexpr size_t kMaxCandidates = 500;

// Crawls the tree under `root` (a canonical path).
Crawl crawl(const fs::path& root);

// Whether a file of this name is read as an env file (.env, .env.local,
// .env.production, .envrc, ...; never an example, a template or a backup).
bool is_env_file_name(std::string_view name);
// Whether a directory of this name is never entered (.git, node_modules,
// build, virtual environments, caches, ...).
bool skipped_dir_name(std::string_view name);

// Whether another candidate in the list has the same name as the one at
// `index`.
bool is_ambiguous(const std::vector<Candidate>& list, size_t index);
// The identity for the candidate at `index`: `base` for the first of its
// name, then base2, base3, ... for the later ones.
std::string identity_for(const std::vector<Candidate>& list, size_t index, std::string_view base);
// The same, counting only the earlier candidates of that name that `chosen`
// accepts.
std::string identity_among(const std::vector<Candidate>& list, size_t index, std::string_view base,
                           const std::function<bool(size_t)>& chosen);

}  // namespace bramblekey::envcrawl
