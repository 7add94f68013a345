#include "undo.hpp"

#include <fmt/core.h>
#include <sys/stat.h>
#include <unistd.h>

#include <toml++/toml.h>
#include <cerrno>
#include <iostream>

#include "cli/util.hpp"
#include "core/error.hpp"
#include "core/fsutil.hpp"
#include "core/text.hpp"
#include "core/toml_edit.hpp"
#include "json_edit.hpp"
#include "manifest.hpp"
#include "registrations.hpp"
#include "texts.hpp"
#include "tool_files.hpp"

namespace bramblekey::cli::cmd::init {

namespace {

// The copy taken before the first change, read whole.
std::string backup_text(const fs::path& backup) {
  struct stat st {};
  if (::lstat(backup.c_str(), &st) != 0)
    throw Error::format("backup missing at {}", text::lossy_utf8(backup));
  std::optional<std::string> bytes = fsutil::read_if_exists(backup);
  if (!bytes) throw Error::format("backup missing at {}", text::lossy_utf8(backup));
  return *bytes;
}

// Puts the copy back, contents and the file's mode before init (`mode`, else
// the copy's own), in one step (through a link the person put there since),
// and makes sure the file now reads as the copy: only then may the copy go.
void restore(const fs::path& path, const fs::path& backup, std::optional<mode_t> mode) {
  std::string bytes = backup_text(backup);
  struct stat st {};
  if (::stat(backup.c_str(), &st) != 0) throw sys_error(errno);
  fsutil::write_atomic(path, bytes, fsutil::with_mode(mode.value_or(st.st_mode)));
  if (read_tool_file(path) != bytes)
    throw Error::format("it does not read back as the copy at {}", text::lossy_utf8(backup));
}

void remove_file(const fs::path& path) {
  std::error_code ec;
  fs::remove(path, ec);
  if (ec) throw sys_error(ec.value());
}

// Only an empty directory goes: anything in it now was put there by someone
// else after init wrote its files.
void remove_dir(const fs::path& dir) {
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) {
    if (errno == ENOENT) return;
    throw sys_error(errno);
  }
  if (!S_ISDIR(st.st_mode)) throw Error("no longer a directory");
  if (::rmdir(dir.c_str()) == 0) return;
  if (errno == ENOTEMPTY || errno == EEXIST)
    throw Error("not empty: it holds files that init did not write");
  throw sys_error(errno);
}

// The files init writes, told apart by their fixed names.
enum class Kind { Toml, Json, Snippet, Skill, Other };

Kind kind_of(const fs::path& path) {
  const std::string name = path.filename().string();
  if (name == "config.toml") return Kind::Toml;
  if (name == "AGENTS.md") return Kind::Snippet;
  if (name == "SKILL.md") return Kind::Skill;
  if (path.extension() == ".json") return Kind::Json;
  return Kind::Other;
}

// What is left of a file once init's own part is taken out of it.
struct Stripped {
  std::string text;
  bool nothing_of_ours = false;  // init added nothing to this file
};

std::optional<toml::table> toml_of(std::string_view text) {
  try {
    return toml::parse(text);
  } catch (const toml::parse_error&) {
    return std::nullopt;
  }
}

// A table init created for its entry alone does not count as a difference.
void drop_empty_servers(toml::table& t) {
  if (const toml::table* s = t["mcp_servers"].as_table(); s && s->empty()) t.erase("mcp_servers");
}

Stripped strip_toml(const std::string& now) {
  std::optional<toml::table> was = toml_of(now);
  if (!was) throw Error("it is not valid TOML any more");
  std::optional<std::string> out;
  try {
    out = toml_edit::remove_table(now, "mcp_servers", "bramblekey");
  } catch (const Error& e) {
    throw Error::format("its [mcp_servers.bramblekey] table could not be taken out cleanly ({})",
                        e.full());
  }
  if (!out) throw Error("its [mcp_servers.bramblekey] table is gone");
  // It must mean exactly what the file meant, less that table.
  if (toml::table* s = (*was)["mcp_servers"].as_table()) s->erase("bramblekey");
  drop_empty_servers(*was);
  std::optional<toml::table> got = toml_of(*out);
  if (got) drop_empty_servers(*got);
  if (!got || *got != *was)
    throw Error("its [mcp_servers.bramblekey] table could not be taken out cleanly");
  return {std::move(*out)};
}

std::optional<nlohmann::json> json_of(std::string_view text) {
  if (text::trim_ascii(text).empty()) return nlohmann::json::object();
  try {
    return nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
}

Stripped strip_json(const std::string& now, const std::optional<std::string>& before) {
  std::optional<nlohmann::json> was = json_of(now);
  if (!was) throw Error("it is not valid JSON any more");
  std::optional<std::string> out;
  try {
    out = json_edit::remove_member(now, "mcpServers", "bramblekey");
  } catch (const Error& e) {
    throw Error::format("its bramblekey entry could not be taken out cleanly: {}", e.full());
  }
  if (!out) throw Error("its bramblekey entry in mcpServers is gone");
  (*was)["mcpServers"].erase("bramblekey");
  // The list init made for its entry goes with it, when nothing else came
  // into it since; one the file had before init stays, even empty.
  std::optional<nlohmann::json> old = json_of(before.value_or(""));
  const bool had_list = !old || !old->is_object() || old->contains("mcpServers");
  if (!had_list && (*was)["mcpServers"].empty()) {
    out = json_edit::remove_top_member(*out, "mcpServers");
    if (!out) throw Error("its mcpServers member could not be taken out cleanly");
    was->erase("mcpServers");
  }
  std::optional<nlohmann::json> got = json_of(*out);
  if (!got || *got != *was) throw Error("its bramblekey entry could not be taken out cleanly");
  return {std::move(*out)};
}

Stripped strip_snippet(const std::string& now, const std::optional<std::string>& before) {
  const std::string old = before.value_or("");
  // A file that held the section before init was left as it was.
  if (old.find(kSnippetBegin) != std::string::npos) return {now, true};
  const std::string ours = snippet_with_breaks(text::line_break_of(old));
  size_t at = now.find(ours);
  if (at == std::string::npos) throw Error("the bramblekey section in it was changed or is gone");
  if (now.find(ours, at + 1) != std::string::npos)
    throw Error("it holds the bramblekey section more than once");
  std::string head = now.substr(0, at);
  // The empty line init put before the section goes with it.
  std::string added = snippet_after(old);
  std::string gap = added.substr(0, added.size() - ours.size());
  if (!gap.empty() && head.ends_with(gap)) head.resize(head.size() - gap.size());
  return {head + now.substr(at + ours.size())};
}

Stripped strip(Kind kind, const std::string& now, const std::optional<std::string>& before) {
  switch (kind) {
    case Kind::Toml:
      return strip_toml(now);
    case Kind::Json:
      return strip_json(now, before);
    case Kind::Snippet:
      return strip_snippet(now, before);
    case Kind::Skill:
      throw Error("all of it is the skill init wrote");
    case Kind::Other:
      break;
  }
  throw Error("init cannot tell its own part of it");
}

// For a file recorded by a version that noted nothing about it: whether
// what is left without init's part means what the file meant before init
// (nothing, for a file init created), so the copy can be put back whole.
bool means_as_before(Kind kind, const Stripped& s, const std::optional<std::string>& before) {
  const std::string old = before.value_or("");
  switch (kind) {
    case Kind::Toml: {
      std::optional<toml::table> a = toml_of(s.text), b = toml_of(old);
      if (!a || !b) return false;
      drop_empty_servers(*a);
      return *a == *b;
    }
    case Kind::Json: {
      std::optional<nlohmann::json> a = json_of(s.text), b = json_of(old);
      return a && b && *a == *b;
    }
    case Kind::Snippet:
      return s.text == old;
    case Kind::Skill:
    case Kind::Other:
      break;
  }
  return false;
}

// Undoes one file; the line that says what was done. Throws the reason it
// could not be, with the file left as it is.
std::string undo_file(const FileEntry& e) {
  const std::string where =
      e.backup ? fmt::format("the copy from before init is {}", text::lossy_utf8(*e.backup))
               : std::string("there was no such file before init");
  auto left_alone = [&](const Error& why) {
    return Error::format("changed since init, and {}; left as it is ({})", why.full(), where);
  };
  auto put_back = [&] {
    if (e.backup) {
      restore(e.path, *e.backup, e.mode);
      return fmt::format("\u2713 restored {}", text::for_terminal(e.path));
    }
    remove_file(e.path);
    return fmt::format("\u2713 removed {}", text::for_terminal(e.path));
  };

  // A temporary file init was killed before renaming into place is init's
  // own, and would keep its folder from going.
  fsutil::remove_dead_temporaries(e.path);
  std::optional<std::string> now;
  try {
    now = read_tool_file(e.path);
  } catch (const Error& why) {
    throw Error::format("{}; left as it is ({})", why.full(), where);
  }
  // Gone since: the copy comes back, as it always did; nothing of init's is
  // left in a file it created.
  if (!now) return put_back();
  std::optional<std::string> before;
  if (e.backup) before = backup_text(*e.backup);

  const Kind kind = kind_of(e.path);
  if ((e.left && fingerprint(*now) == *e.left) || (before && *now == *before)) return put_back();
  // Every init writes the skill whole, whatever was edited in it before.
  if (kind == Kind::Skill && *now == skill_text()) return put_back();
  if (!e.left && !e.changed) {
    // Recorded by an older version: the copy comes back whole only when
    // nothing but init's part differs from it (the skill is all init's).
    if (kind == Kind::Skill) return put_back();
    Stripped s;
    try {
      s = strip(kind, *now, before);
    } catch (const Error& why) {
      throw left_alone(why);
    }
    if (s.nothing_of_ours || means_as_before(kind, s, before)) return put_back();
  }

  Stripped s;
  try {
    s = strip(kind, *now, before);
  } catch (const Error& why) {
    throw left_alone(why);
  }
  if (s.nothing_of_ours)
    return fmt::format("\u2713 left {} as it is: init added nothing to it",
                       text::for_terminal(e.path));
  fsutil::write_atomic(e.path, s.text, fsutil::kSettingsFile);
  return fmt::format("\u2713 removed the bramblekey entry from {}; kept your later changes",
                     text::for_terminal(e.path));
}

}  // namespace

int undo() {
  Manifest record = Manifest::load();
  std::ostream& out = std::cout;
  if (record.empty()) {
    out << fmt::format("nothing to undo: no init manifest at {}\n",
                       text::for_terminal(manifest_path()));
    out << "(if that init ran with a custom BRAMBLEKEY_HOME under an older version, run --undo "
           "with the same BRAMBLEKEY_HOME set: the record is adopted from there)\n";
    return 0;
  }

  for (const FileEntry& entry : std::vector<FileEntry>(record.files)) {
    std::string done;
    try {
      done = undo_file(entry);
    } catch (const Error& e) {
      out << fmt::format("! {}: {} (kept in the manifest; re-run --undo to retry)\n",
                         text::for_terminal(entry.path), util::error_text(e));
      continue;
    }
    out << done << "\n";
    std::erase(record.files, entry);
    record.save();
    // Nothing is left to undo in this file, and the copy often holds another
    // program's keys.
    if (entry.backup) {
      std::error_code ec;
      if (!fs::remove(*entry.backup, ec) && ec)
        out << fmt::format("! {}: {} (the copy from before init could not be removed)\n",
                           text::for_terminal(*entry.backup),
                           util::error_text(sys_error(ec.value())));
    }
  }

  for (const fs::path& dir : std::vector<fs::path>(record.dirs)) {
    try {
      remove_dir(dir);
    } catch (const Error& e) {
      out << fmt::format("! {}: {} (kept in the manifest)\n", text::for_terminal(dir),
                         util::error_text(e));
      continue;
    }
    out << fmt::format("\u2713 removed {}\n", text::for_terminal(dir));
    std::erase(record.dirs, dir);
    record.save();
  }

  if (record.claude_mcp_registered) {
    if (which() && claude_remove()) {
      out << "\u2713 claude mcp remove bramblekey\n";
      record.claude_mcp_registered = false;
      record.save();
    } else {
      out << "! could not run `claude mcp remove -s user bramblekey` (kept in the manifest; run "
             "it by hand or re-run --undo with `claude` on PATH)\n";
    }
  }

  int code = 1;
  if (record.empty()) {
    std::error_code ec;
    fs::remove(manifest_path(), ec);
    // Only when no copy is left in it.
    ::rmdir(backups_dir().c_str());
    // The folders made to hold the record (a default home beside a
    // BRAMBLEKEY_HOME elsewhere), innermost first. One that holds anything
    // now is the program's home or someone else's, and stays.
    for (auto dir = record.record_dirs.rbegin(); dir != record.record_dirs.rend(); ++dir)
      if (::rmdir(dir->c_str()) == 0)
        out << fmt::format("\u2713 removed {}\n", text::for_terminal(*dir));
    code = 0;
  }
  out << "\nThe stash, config and database were not touched (`bramblekey forget NAME` removes "
         "secrets).\n";
  return code;
}

}  // namespace bramblekey::cli::cmd::init
