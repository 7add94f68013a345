/*
 * Registers the bramblekey MCP server with the agent tools whose folders exist under a home
 * folder. `register_agents` drives it: edits of other programs' files run inside
 * `Manifest::mutate`, which saves an undo entry before a file's first change, and new folders and
 * the Claude registration are likewise recorded before they are made. The two merge functions read
 * the present text, check it, build the new text in memory and write last, so a refusal leaves the
 * file alone. Claude Code is registered through its own `claude` program when that is on PATH, and
 * by editing its JSON file otherwise.
 */
#include "registrations.hpp"

#include <fmt/core.h>
#include <sys/stat.h>

#include <toml++/toml.h>
#include <algorithm>
#include <iostream>
#include <nlohmann/json.hpp>

#include "cli/util.hpp"
#include "core/config.hpp"
#include "core/error.hpp"
#include "core/fsutil.hpp"
#include "core/platform/process.hpp"
#include "core/reader_fault.hpp"
#include "core/sys.hpp"
#include "core/text.hpp"
#include "core/toml_edit.hpp"
#include "json_edit.hpp"
#include "texts.hpp"
#include "tool_files.hpp"

namespace bramblekey::cli::cmd::init {

namespace {

// The one-line form of an error in a "!" line: the outermost message.
std::string outermost(const std::exception& e) {
  if (auto* err = dynamic_cast<const Error*>(&e)) return err->message();
  return e.what();
}

// Runs `claude` with its output thrown away, so the exit status is the whole answer. A program
// that cannot be started counts the same as one that ran and failed: callers get false for both.
bool run_claude(std::vector<std::string> args) {
  bramblekey::platform::process::Command c;
  c.program = "claude";
  c.args = std::move(args);
  c.out = bramblekey::platform::process::Io::Null;
  c.err = bramblekey::platform::process::Io::Null;
  try {
    return bramblekey::platform::process::Child::spawn(c).wait().success();
  } catch (const Error&) {
    return false;
  }
}

void make_parent(const fs::path& path) {
  fs::path dir = path.parent_path();
  // A bare file name has an empty parent, and there is nothing to create for it.
  if (dir.empty()) return;
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) throw sys_error(ec.value(), fmt::format("creating {}", text::lossy_utf8(dir)));
}

// A missing file and an empty one look alike to the merges, which then build the content from
// nothing.
std::string read_or_empty(const fs::path& path) {
  return read_tool_file(path).value_or("");
}

}  // namespace

// Looks for a regular file named `claude` in each PATH entry, in order. With PATH "/a::/b" it
// tries /a/claude, ./claude and /b/claude. `stat` follows links, so a link to a regular file
// counts, while a folder of that name does not.
bool which() {
  std::optional<std::string> path = sys::env("PATH");
  if (!path) return false;
  size_t from = 0;
  for (;;) {
    size_t colon = path->find(':', from);
    // For the last entry `colon` is npos, and `substr` with that length takes the rest of the
    // string.
    std::string dir = path->substr(from, colon == std::string::npos ? colon : colon - from);
    // An empty entry is the current directory.
    fs::path candidate = fs::path(dir.empty() ? "." : dir) / "claude";
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return true;
    if (colon == std::string::npos) return false;
    from = colon + 1;
  }
}

bool claude_get() {
  return run_claude({"mcp", "get", "bramblekey"});
}

bool claude_add(const std::string& program, const std::optional<std::string>& home_var) {
  std::vector<std::string> args{"mcp", "add", "-s", "user"};
  if (home_var) {
    args.push_back("-e");
    args.push_back("BRAMBLEKEY_HOME=" + *home_var);
  }
  // The "--" ends the options of `claude mcp add`; what follows is the command line of the server,
  // here `program mcp`.
  for (const char* a : {"bramblekey", "--"})
    args.push_back(a);
  args.push_back(program);
  args.push_back("mcp");
  return run_claude(std::move(args));
}

bool claude_remove() {
  return run_claude({"mcp", "remove", "-s", "user", "bramblekey"});
}

// Sets one server entry in a JSON settings file, keeping the other values. `typed` adds the `type`
// key, which only the Claude Code call asks for.
void merge_mcp_json_typed(const fs::path& path, const std::string& program, bool typed,
                          const std::optional<std::string>& home_var) {
  std::string body = read_or_empty(path);
  // Starts from an empty object, so a missing, empty or blank file skips the parser, which would
  // reject it, and ends up holding just our entry.
  json_edit::Parsed parsed{nlohmann::json::object(), std::nullopt};
  if (!text::trim_ascii(body).empty()) {
    try {
      parsed = json_edit::parse(body);
    } catch (const Error& e) {
      throw Error::format("{} is not valid JSON ({}); fix it or add the MCP server by hand",
                          text::lossy_utf8(path), e.full());
    }
  }
  nlohmann::json& doc = parsed.doc;
  if (!doc.is_object()) throw Error::format("{} root is not a JSON object", text::lossy_utf8(path));
  if (!doc.contains("mcpServers")) doc["mcpServers"] = nlohmann::json::object();
  // The check comes after the insertion above, so it can only fail on a value the file already
  // had, such as a list or null.
  if (!doc["mcpServers"].is_object())
    throw Error::format("{} has a non-object mcpServers", text::lossy_utf8(path));
  // The file is written back whole: only when that gives back every value
  // the person had.
  if (parsed.unclean)
    throw Error(fmt::format("refusing to write {}: could not set the bramblekey entry cleanly; "
                            "edit it by hand",
                            text::lossy_utf8(path)),
                *parsed.unclean);
  // The braces decide the JSON type: a list of pairs that each start with a string becomes an
  // object, while {"mcp"} becomes the array ["mcp"]. The `env` value below needs its double braces
  // for the same reason: with single ones it would be a two-item array.
  nlohmann::json entry = {{"args", {"mcp"}}, {"command", program}};
  if (home_var) entry["env"] = {{"BRAMBLEKEY_HOME", *home_var}};
  if (typed) entry["type"] = "stdio";
  // Replaces an earlier bramblekey entry as a whole, so a stale `env` from a previous run does not
  // survive when `home_var` is now unset. Other servers are not touched.
  doc["mcpServers"]["bramblekey"] = std::move(entry);
  std::string out;
  try {
    // `dump` throws on a string that is not valid UTF-8, which a program path can be; nothing has
    // been written at that point.
    out = doc.dump(2);
  } catch (const nlohmann::json::exception& e) {
    throw Error(reader_fault::json_write(e));
  }
  make_parent(path);
  fsutil::write_atomic(path, out, fsutil::kSettingsFile);
}

// Edits the TOML as text rather than writing the parsed table back, which would lose the person's
// comments. The edited text is then parsed again and must mean exactly what was intended before it
// replaces the file.
void merge_codex_toml(const fs::path& path, const std::string& program,
                      const std::optional<std::string>& home_var) {
  const std::string where = text::lossy_utf8(path);
  std::string body = read_or_empty(path);
  toml::table meant;
  try {
    meant = toml::parse(body);
  } catch (const toml::parse_error& e) {
    const auto& b = e.source().begin;
    throw Error::format("{} is not valid TOML ({}); fix it or add the MCP server by hand", where,
                        reader_fault::toml(e.description(), b.line, b.column));
  }
  if (toml::node* servers = meant.get("mcp_servers"); servers && !servers->is_table())
    throw Error::format("{}: mcp_servers is not a table; add the MCP server by hand", where);

  // The entry is built twice: as TOML text for the edit, and as the `server` table for the check
  // afterwards. A key added to one must be added to the other, or the comparison below refuses
  // every write.
  std::vector<toml_edit::Entry> entries{{"command", config::toml_string(program)},
                                        {"args", "[\"mcp\"]"}};
  toml::table server{{"command", program}, {"args", toml::array{"mcp"}}};
  if (home_var) {
    entries.push_back(
        {"env", fmt::format("{{ BRAMBLEKEY_HOME = {} }}", config::toml_string(*home_var))});
    server.insert("env", toml::table{{"BRAMBLEKEY_HOME", *home_var}});
  }
  // What the file must mean afterwards: everything it meant, with our table.
  if (!meant.contains("mcp_servers")) meant.insert("mcp_servers", toml::table{});
  // `as_table` cannot give null here: a value of another type was refused above and a missing
  // table has just been inserted.
  meant["mcp_servers"].as_table()->insert_or_assign("bramblekey", std::move(server));

  const std::string unclean = fmt::format(
      "refusing to write {}: could not set the bramblekey entry cleanly; edit it by hand", where);
  std::string edited;
  try {
    edited = toml_edit::set_table(body, "mcp_servers", "bramblekey", entries);
  } catch (const Error& e) {
    throw Error(unclean, e.full());
  }
  toml::table got;
  try {
    got = toml::parse(edited);
  } catch (const toml::parse_error& e) {
    const auto& b = e.source().begin;
    throw Error::format("refusing to write {}: result would not parse ({})", where,
                        reader_fault::toml(e.description(), b.line, b.column));
  }
  std::optional<std::string> command =
      got["mcp_servers"]["bramblekey"]["command"].value<std::string>();
  // An absent `command` reads as an empty optional, which differs from any program. Comparing the
  // whole tables also catches an edit that lost or altered another setting, or left an old key in
  // our entry.
  if (command != program || got != meant) throw Error(unclean);
  make_parent(path);
  fsutil::write_atomic(path, edited, fsutil::kSettingsFile);
}

// Returns the paths handled. A failed merge is printed and the next tool gets its turn, but an
// error from the skill file, the usage snippet or saving the record is thrown and ends the run.
std::vector<fs::path> register_agents(Manifest& record, const AgentInputs& in) {
  std::vector<fs::path> written;
  std::ostream& out = std::cout;
  const fs::path& home = in.home;
  if (in.home_var)
    out << fmt::format(
        "  (registrations carry BRAMBLEKEY_HOME={} so agents use the same home as this shell)\n",
        text::for_terminal(*in.home_var));

  // A merge of another tool's file: written and listed, or reported and
  // skipped (the file is then as it was).
  auto merge = [&](const fs::path& path, const std::function<void()>& change,
                   std::string* failure) {
    try {
      // A file that already said the same is listed too, since `mutate` returns normally for it.
      record.mutate(path, change);
      written.push_back(path);
      return true;
    } catch (const std::exception& e) {
      *failure = outermost(e);
      return false;
    }
  };

  if (fsutil::is_dir(home / ".claude")) {
    fs::path skills = home / ".claude" / "skills";
    fs::path skill_dir = skills / "bramblekey";
    std::error_code ec;
    // A skill folder that was there before is not recorded, so an undo does not count it as one
    // init made.
    if (!fs::exists(skill_dir, ec)) {
      std::vector<fs::path> missing{skill_dir};
      if (!fs::exists(skills, ec)) missing.push_back(skills);
      // Recorded before they are made, deepest first (an undo removes them
      // in this order, each when empty): a run stopped in between leaves a
      // record naming a folder that is not there, which an undo passes
      // over, never a folder that no record names.
      for (const fs::path& dir : missing)
        record.record_dir(dir);
      fs::create_directories(skill_dir, ec);
      if (ec) {
        const Error failed =
            sys_error(ec.value(), fmt::format("creating {}", text::lossy_utf8(skill_dir)));
        std::error_code gone;
        // Creation can fail halfway: if `skills` was made but `skills/bramblekey` was not, only
        // the latter leaves the record. Folders noted by earlier runs are kept because they are
        // not in `missing`.
        std::erase_if(record.dirs, [&](const fs::path& d) {
          return std::find(missing.begin(), missing.end(), d) != missing.end() &&
                 !fs::exists(d, gone);
        });
        try {
          record.save();
        } catch (const Error&) {
          // Still naming folders that are not there: harmless to an undo.
        }
        throw failed;
      }
    }
    fs::path skill = skill_dir / "SKILL.md";
    record.mutate(skill, [&] { write_skill(skill); });
    written.push_back(skill);

    bool registered = false;
    const bool on_path = which();
    // `claude_get` starts the program, so it is asked only when `which` found one.
    const bool exists = on_path && claude_get();
    if (exists && !record.claude_mcp_registered) {
      // Someone else's registration: theirs to change.
      registered = true;
      if (in.home_var)
        out << fmt::format(
            "! Claude Code: an existing bramblekey MCP registration was left as is; it may not "
            "use BRAMBLEKEY_HOME={}. To re-register: claude mcp remove -s user bramblekey && "
            "bramblekey init\n",
            text::for_terminal(*in.home_var));
    } else if (!on_path) {
      // With no `claude` to ask, its settings file is edited directly. The undo then rests on the
      // file's entry in the record, and `claude_mcp_registered` is not set here.
      fs::path json = home / ".claude.json";
      std::string failure;
      registered = merge(
          json, [&] { merge_mcp_json_typed(json, in.program, true, in.home_var); }, &failure);
      if (!registered)
        out << fmt::format("! Claude Code: left {} untouched \u2014 {}\n", text::for_terminal(json),
                           util::error_text(failure));
    } else {
      // Ours already: the tool refuses to add a name twice, so it goes first
      // and the record keeps owning what is there.
      record.claude_mcp_registered = true;
      // Saved before the tool is called: a run stopped right after the add would otherwise leave a
      // registration that the record does not own.
      record.save();
      if (exists) claude_remove();
      registered = claude_add(in.program, in.home_var);
      if (!registered) {
        // After a failed add we own only what is still there. If the old registration was removed,
        // the flag becomes false; if the removal failed too, it stays true. With none before,
        // `exists` is false and the tool is not asked again.
        record.claude_mcp_registered = exists && claude_get();
        record.save();
      }
    }
    if (registered)
      out << "\u2713 Claude Code: skill installed, MCP server registered\n";
    else
      out << fmt::format(
          "\u2713 Claude Code: skill installed; register MCP with: claude mcp add -s user "
          "bramblekey -- {} mcp\n",
          text::for_terminal(in.program));
  }

  if (fsutil::is_dir(home / ".codex")) {
    fs::path toml_path = home / ".codex" / "config.toml";
    std::string failure;
    if (merge(
            toml_path, [&] { merge_codex_toml(toml_path, in.program, in.home_var); }, &failure)) {
      // The snippet is added only once the server is registered, so AGENTS.md is left alone when
      // config.toml was refused.
      fs::path agents = home / ".codex" / "AGENTS.md";
      record.mutate(agents, [&] { append_snippet(agents); });
      written.push_back(agents);
      out << fmt::format("\u2713 Codex: MCP server ({}) + usage snippet ({})\n",
                         text::for_terminal(toml_path), text::for_terminal(agents));
    } else {
      out << fmt::format("! Codex: left ~/.codex/config.toml untouched \u2014 {}\n",
                         util::error_text(failure));
    }
  }

  // Tools that need nothing but the JSON entry; another one with the same `mcpServers` layout
  // takes just one more row below.
  struct Plain {
    const char* dir;
    const char* file;
    const char* tool;
  };
  for (const Plain& p :
       {Plain{".cursor", "mcp.json", "Cursor"}, Plain{".gemini", "settings.json", "Gemini CLI"}}) {
    if (!fsutil::is_dir(home / p.dir)) continue;
    fs::path json = home / p.dir / p.file;
    std::string failure;
    if (merge(
            json, [&] { merge_mcp_json_typed(json, in.program, false, in.home_var); }, &failure))
      out << fmt::format("\u2713 {}: MCP server registered ({})\n", p.tool,
                         text::for_terminal(json));
    else
      out << fmt::format("! {}: left ~/{}/{} untouched \u2014 {}\n", p.tool, p.dir, p.file,
                         util::error_text(failure));
  }
  return written;
}

}  // namespace bramblekey::cli::cmd::init
