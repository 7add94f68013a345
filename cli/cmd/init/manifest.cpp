#include "manifest.hpp"

#include <fmt/core.h>
#include <sys/stat.h>

#include <algorithm>
#include <iostream>
#include <nlohmann/json.hpp>
#include <set>

#include "core/config.hpp"
#include "core/error.hpp"
#include "core/fsutil.hpp"
#include "core/reader_fault.hpp"
#include "core/text.hpp"
#include "tool_files.hpp"

namespace bramblekey::cli::cmd::init {

namespace {

using ordered = nlohmann::ordered_json;

constexpr const char* kRecordName = "init.manifest.json";
// What init left in each file, after the three keys every version reads.
constexpr const char* kLeftKey = "left_by_init";
// The permission bits each copied file had, which its private copy does not
// carry.
constexpr const char* kModeKey = "mode_before_init";
// The folders made to hold the record itself.
constexpr const char* kRecordDirsKey = "record_dirs";

bool is_there(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}

// The file's contents and permission bits, copied to `to` in one step.
void copy_with_mode(const fs::path& from, const fs::path& to) {
  struct stat st {};
  if (::stat(from.c_str(), &st) != 0)
    throw sys_error(errno, fmt::format("reading {}", text::lossy_utf8(from)));
  std::optional<std::string> bytes = with_context(fmt::format("reading {}", text::lossy_utf8(from)),
                                                  [&] { return fsutil::read_if_exists(from); });
  if (!bytes) throw Error::format("{} disappeared while it was copied", text::lossy_utf8(from));
  with_context(fmt::format("writing {}", text::lossy_utf8(to)),
               [&] { fsutil::write_atomic(to, *bytes, fsutil::with_mode(st.st_mode)); });
}

// What a file held before a change: its bytes and permission bits, none
// when it was not there.
struct Before {
  std::optional<std::string> bytes;
  mode_t mode = 0;
};

// The copy of another program's file taken before init first changes it,
// read by the same careful rule as every change; returns what it copied.
// The copy is private whatever the file's mode: it often holds other
// programs' keys.
Before back_up(const fs::path& from, const fs::path& to) {
  std::optional<std::string> bytes = read_tool_file(from);
  if (!bytes) throw Error::format("{} disappeared while it was copied", text::lossy_utf8(from));
  struct stat st {};
  if (::stat(from.c_str(), &st) != 0)
    throw sys_error(errno, fmt::format("reading {}", text::lossy_utf8(from)));
  with_context(fmt::format("writing {}", text::lossy_utf8(to)),
               [&] { fsutil::write_atomic(to, *bytes, fsutil::kPrivateFile); });
  return {std::move(bytes), st.st_mode & 07777};
}

// Whether the file at `path` is still what it was before a change.
bool unchanged(const fs::path& path, const Before& before) {
  std::optional<std::string> now;
  try {
    now = read_tool_file(path);
  } catch (const Error&) {
    return false;
  }
  if (!now || !before.bytes) return !now && !before.bytes;
  struct stat st {};
  return *now == *before.bytes && ::stat(path.c_str(), &st) == 0 &&
         (st.st_mode & 07777) == before.mode;
}

// A copy of another program's file often holds that program's keys: it goes
// as soon as nothing needs it.
void drop_copy(const std::optional<fs::path>& copy) {
  if (!copy) return;
  std::error_code ec;
  fs::remove(*copy, ec);
}

// Makes the default home for the record, noting in `made` each folder
// made for it, outermost first. A new home is private, as the program's
// home always is: the copies beside the record can hold other programs'
// tokens.
void make_record_home(std::vector<fs::path>& made) {
  const fs::path home = config::default_config_dir();
  std::vector<fs::path> missing;
  for (fs::path p = home; !p.empty() && !is_there(p); p = p.parent_path()) {
    missing.insert(missing.begin(), p);
    if (p == p.parent_path()) break;
  }
  std::error_code ec;
  fs::create_directories(home, ec);
  if (ec) throw sys_error(ec.value(), fmt::format("creating {}", text::lossy_utf8(home)));
  if (!missing.empty()) ::chmod(home.c_str(), 0700);
  for (const fs::path& p : missing)
    if (std::find(made.begin(), made.end(), p) == made.end()) made.push_back(p);
}

// The record's move from the configured home, where older versions kept it.
void adopt_old_record(const fs::path& record) {
  if (is_there(record)) return;
  fs::path old = config::config_dir() / kRecordName;
  if (fsutil::same_path(old, record)) return;
  std::error_code ec;
  if (!fs::is_regular_file(old, ec)) return;
  fs::create_directories(record.parent_path(), ec);
  if (ec)
    throw sys_error(ec.value(), fmt::format("creating {}", text::lossy_utf8(record.parent_path())));
  if (::rename(old.c_str(), record.c_str()) != 0) {
    // Another file system: copy, then delete; a failed delete leaves both.
    copy_with_mode(old, record);
    if (!fs::remove(old, ec) || ec)
      throw sys_error(ec.value(), fmt::format("removing {}", text::lossy_utf8(old)));
  }
  std::cout << fmt::format("(moved the init undo record from {} to {})\n", text::for_terminal(old),
                           text::for_terminal(record));
}

const nlohmann::json& member(const nlohmann::json& doc, const char* key) {
  auto it = doc.find(key);
  if (it == doc.end()) throw Error::format("missing field `{}`", key);
  return *it;
}

fs::path path_of(const nlohmann::json& v, const std::string& where) {
  if (!v.is_string()) throw Error::format("{}: expected a path string", where);
  return fs::path(v.get<std::string>());
}

// The notes on recorded files kept under a key of their own, each a pair
// [path, note]: `apply` gets each note that `fits`, with every entry of that
// path; any other is refused as not the `expected` pair.
template <class Fits, class Apply>
void read_notes(const nlohmann::json& doc, const char* key, std::string_view expected,
                std::vector<FileEntry>& files, Fits&& fits, Apply&& apply) {
  auto it = doc.find(key);
  if (it == doc.end()) return;
  if (!it->is_array()) throw Error::format("{}: expected an array", key);
  for (size_t i = 0; i < it->size(); ++i) {
    std::string where = fmt::format("{}[{}]", key, i);
    const nlohmann::json& pair = (*it)[i];
    if (!pair.is_array() || pair.size() != 2 || !fits(pair[1]))
      throw Error::format("{}: expected [path, {}]", where, expected);
    fs::path path = path_of(pair[0], where);
    for (FileEntry& e : files)
      if (e.path == path) apply(e, pair[1]);
  }
}

// The notes `note` gives (none for a file without one) as such pairs under
// `key`, which is left out when no file has one.
template <class Note>
void write_notes(ordered& doc, const char* key, const std::vector<FileEntry>& files, Note&& note) {
  ordered notes = ordered::array();
  for (const FileEntry& e : files) {
    std::optional<ordered> n = note(e);
    if (!n) continue;
    ordered pair = ordered::array();
    pair.push_back(e.path.native());
    pair.push_back(std::move(*n));
    notes.push_back(std::move(pair));
  }
  if (!notes.empty()) doc[key] = std::move(notes);
}

}  // namespace

fs::path manifest_path() {
  return config::default_config_dir() / kRecordName;
}

fs::path backups_dir() {
  return config::default_config_dir() / "init-backups";
}

std::string backup_name(const fs::path& path) {
  std::string name = text::lossy_utf8(path.native());
  for (char& c : name)
    if (c == '/' || c == '\\') c = '_';
  return name;
}

Manifest Manifest::parse(std::string_view json) {
  // The reader keeps the last of two equal keys without a word; a record
  // with one is not one this program wrote, so it is refused.
  std::vector<std::set<std::string>> open_objects;
  auto check = [&](int, nlohmann::json::parse_event_t ev, nlohmann::json& parsed) {
    using E = nlohmann::json::parse_event_t;
    if (ev == E::object_start) open_objects.emplace_back();
    if (ev == E::object_end) open_objects.pop_back();
    if (ev == E::key && !open_objects.back().insert(parsed.get<std::string>()).second)
      throw Error::format("duplicate field `{}`", parsed.get<std::string>());
    return true;
  };
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(json.begin(), json.end(), check);
  } catch (const nlohmann::json::exception& e) {
    throw Error(reader_fault::json(e, json));
  }
  if (!doc.is_object()) throw Error("expected an object");
  Manifest m;
  const nlohmann::json& files = member(doc, "files");
  const nlohmann::json& dirs = member(doc, "dirs");
  const nlohmann::json& flag = member(doc, "claude_mcp_registered");
  if (!files.is_array()) throw Error("files: expected an array");
  for (size_t i = 0; i < files.size(); ++i) {
    std::string where = fmt::format("files[{}]", i);
    const nlohmann::json& pair = files[i];
    if (!pair.is_array() || pair.size() != 2)
      throw Error::format("{}: expected [path, backup or null]", where);
    FileEntry e{path_of(pair[0], where), std::nullopt};
    if (!pair[1].is_null()) e.backup = path_of(pair[1], where);
    m.files.push_back(std::move(e));
  }
  if (!dirs.is_array()) throw Error("dirs: expected an array");
  for (size_t i = 0; i < dirs.size(); ++i)
    m.dirs.push_back(path_of(dirs[i], fmt::format("dirs[{}]", i)));
  if (!flag.is_boolean()) throw Error("claude_mcp_registered: expected true or false");
  m.claude_mcp_registered = flag.get<bool>();
  if (auto made = doc.find(kRecordDirsKey); made != doc.end()) {
    if (!made->is_array()) throw Error::format("{}: expected an array", kRecordDirsKey);
    for (size_t i = 0; i < made->size(); ++i)
      m.record_dirs.push_back(path_of((*made)[i], fmt::format("{}[{}]", kRecordDirsKey, i)));
  }
  read_notes(
      doc, kModeKey, "octal mode", m.files,
      [](const nlohmann::json& v) {
        if (!v.is_string()) return false;
        const std::string& octal = v.get_ref<const std::string&>();
        return !octal.empty() && octal.size() <= 4 &&
               octal.find_first_not_of("01234567") == std::string::npos;
      },
      [](FileEntry& e, const nlohmann::json& v) {
        e.mode = static_cast<mode_t>(std::stoul(v.get<std::string>(), nullptr, 8));
      });
  read_notes(
      doc, kLeftKey, "fingerprint or null", m.files,
      [](const nlohmann::json& v) { return v.is_string() || v.is_null(); },
      [](FileEntry& e, const nlohmann::json& v) {
        if (v.is_null())
          e.changed = true;
        else
          e.left = v.get<std::string>();
      });
  return m;
}

std::string Manifest::render() const {
  ordered doc = ordered::object();
  doc["files"] = ordered::array();
  for (const FileEntry& e : files) {
    ordered pair = ordered::array();
    pair.push_back(e.path.native());
    pair.push_back(e.backup ? ordered(e.backup->native()) : ordered(nullptr));
    doc["files"].push_back(std::move(pair));
  }
  doc["dirs"] = ordered::array();
  for (const fs::path& d : dirs)
    doc["dirs"].push_back(d.native());
  if (!record_dirs.empty()) {
    doc[kRecordDirsKey] = ordered::array();
    for (const fs::path& d : record_dirs)
      doc[kRecordDirsKey].push_back(d.native());
  }
  doc["claude_mcp_registered"] = claude_mcp_registered;
  // Older versions skip a key they do not know, so the notes go in keys of
  // their own rather than into the pairs they read.
  write_notes(doc, kLeftKey, files, [](const FileEntry& e) -> std::optional<ordered> {
    if (!e.left && !e.changed) return std::nullopt;
    return e.left ? ordered(*e.left) : ordered(nullptr);
  });
  write_notes(doc, kModeKey, files, [](const FileEntry& e) -> std::optional<ordered> {
    if (!e.mode) return std::nullopt;
    return ordered(fmt::format("{:04o}", *e.mode));
  });
  try {
    return doc.dump(2);
  } catch (const nlohmann::json::exception& e) {
    throw Error(reader_fault::json_write(e));
  }
}

Manifest Manifest::load() {
  fs::path record = manifest_path();
  adopt_old_record(record);
  std::optional<std::string> textual;
  try {
    textual = fsutil::read_if_exists(record);
  } catch (const Error& e) {
    throw Error::format("reading {}: {}", text::lossy_utf8(record), e.full());
  }
  if (!textual) return Manifest{};
  try {
    return parse(*textual);
  } catch (const Error& e) {
    throw Error::format(
        "{} is unreadable ({}). It records what a previous init changed so --undo can restore it; "
        "fix or move it, do not delete it, before running init again",
        text::lossy_utf8(record), e.full());
  }
}

void Manifest::save() const {
  make_record_home(record_dirs);
  fsutil::write_atomic(manifest_path(), render(), fsutil::kPrivateFile);
}

void Manifest::record_dir(const fs::path& dir) {
  for (const fs::path& d : dirs)
    if (d == dir) return;
  dirs.push_back(dir);
  try {
    save();
  } catch (...) {
    dirs.pop_back();
    throw;
  }
}

void Manifest::mutate(const fs::path& path, const std::function<void()>& change) {
  for (FileEntry& e : files) {
    if (e.path != path) continue;
    const FileEntry was = e;
    if (e.left && fingerprint_of(path) != e.left) {
      // Changed by someone since init wrote it: an undo must keep what they
      // did, so from now on it only ever takes init's own part out.
      e.left.reset();
      e.changed = true;
    }
    std::exception_ptr failed;
    try {
      change();
    } catch (...) {
      failed = std::current_exception();
    }
    if (!failed && e.left) e.left = fingerprint_of(path);
    if (e != was) {
      // A note that cannot be saved leaves the older one, which no longer
      // matches the file: an undo then keeps the person's part, as it should.
      try {
        save();
      } catch (const Error&) {
      }
    }
    if (failed) std::rethrow_exception(failed);
    return;
  }

  std::optional<fs::path> backup;
  Before before;
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 || errno != ENOENT) {
    make_record_home(record_dirs);
    fs::path dir = backups_dir();
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) throw sys_error(ec.value(), fmt::format("creating {}", text::lossy_utf8(dir)));
    // Two paths can share a name ("a/b" and "a_b"): the later one gets a
    // numbered name, so no recorded copy is ever replaced.
    std::string name = backup_name(path);
    fs::path candidate = dir / name;
    for (int n = 2;; ++n) {
      bool taken = false;
      for (const FileEntry& e : files)
        taken = taken || (e.backup && *e.backup == candidate);
      if (!taken) break;
      candidate = dir / fmt::format("{}.{}", name, n);
    }
    before = back_up(path, candidate);
    backup = candidate;
  }

  files.push_back({path, backup});
  if (backup) files.back().mode = before.mode;
  try {
    save();
  } catch (...) {
    files.pop_back();
    drop_copy(backup);
    throw;
  }

  std::optional<Error> failed;
  try {
    change();
  } catch (const Error& e) {
    failed = e;
  } catch (const std::exception& e) {
    failed = Error(e.what());
  }
  if (!failed && !unchanged(path, before)) {
    // Without this note (a save that fails here) an undo treats the file as
    // possibly changed, which keeps everything but init's part.
    files.back().left = fingerprint_of(path);
    try {
      if (files.back().left) save();
    } catch (const Error&) {
    }
    return;
  }
  // Failed, or it left the file as it was: nothing to undo, so neither an
  // entry nor a copy stays. A record that cannot be saved without the entry
  // still names the copy, which then stays with it.
  FileEntry entry = std::move(files.back());
  files.pop_back();
  try {
    save();
  } catch (const Error& e) {
    if (!failed) {
      files.push_back(std::move(entry));
      return;
    }
    failed->context(fmt::format(
        "{} was NOT changed, but its undo record could not be withdrawn from {} ({}); remove "
        "that entry before running init --undo",
        text::lossy_utf8(path), text::lossy_utf8(manifest_path()), e.full()));
    throw *failed;
  }
  drop_copy(backup);
  if (failed) throw *failed;
}

}  // namespace bramblekey::cli::cmd::init
