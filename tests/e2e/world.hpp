// One person's machine for an end-to-end test: a user home holding projects
// (some of them git checkouts), the program's own home with the plaintext
// stash, a free inbox port, a desktop bus of its own with a notification
// service that records what it shows, and a browser opener that records the
// links it is given. The built program runs in it as an agent does (pipes,
// an agent tool's marker in the environment) or as a person does (a
// pseudo-terminal, no marker). Everything every run printed is kept, so a
// test can prove that no stored value was ever shown.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <fmt/core.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/config.hpp"
#include "core/db/db.hpp"
#include "core/text.hpp"
#include "support/desktop_bus.hpp"
#include "support/inbox_client.hpp"
#include "support/ports.hpp"
#include "support/pty.hpp"
#include "support/stand_in_inbox.hpp"
#include "support/support.hpp"

namespace bramblekey::e2e {

namespace fs = std::filesystem;

// What every run of the plaintext stash prints first on standard error.
inline const std::string kStashWarning =
    "bramblekey: WARNING \u2014 using insecure-file stash (plaintext, 0600). For CI/tests only.\n";

// The details of the lines of a `doctor` report with `mark` (✓ or ✗) and
// `label` ("stash entry", "database").
inline std::vector<std::string> doctor_lines(const std::string& report, const std::string& mark,
                                             const std::string& label) {
  std::vector<std::string> out;
  std::istringstream in(report);
  const std::string head = mark + " " + text::pad_right(label, 28) + " ";
  for (std::string l; std::getline(in, l);)
    if (l.rfind(head, 0) == 0) out.push_back(l.substr(head.size()));
  return out;
}

// The variables by which agent tools make themselves known.
inline const char* const kAgentMarkers[] = {
    "BRAMBLEKEY_AGENT", "CLAUDECODE",      "CLAUDE_CODE_ENTRYPOINT", "CODEX_SANDBOX", "CODEX_CI",
    "OPENAI_CODEX",     "CURSOR_TRACE_ID", "CURSOR_AGENT",           "GEMINI_CLI",    "OPENCODE"};

class World {
 public:
  World() {
    fs::create_directories(user_);
    fs::create_directories(home_);
    port_ = reserved_port_.port();
    test::write_file(home_ / "config.toml", fmt::format("inbox_port = {}\n", port_));
    test::write_file(tmp_ / "bin/xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$1\" >> \"$OPENED\"\n");
    fs::permissions(tmp_ / "bin/xdg-open", fs::perms::owner_all);
    if (!bus_.address().empty()) {
      notes_ = std::make_unique<test::FakeNotifications>(bus_.address());
      if (!notes_->owns_name()) notes_.reset();
    }
  }
  World(const World&) = delete;
  World& operator=(const World&) = delete;
  ~World() { stop_inbox(); }

  bool has_bus() const { return notes_ != nullptr; }
  // The settings file naming `env_file`, the inbox port kept.
  void set_env_file(const std::string& env_file) {
    test::write_file(home_ / "config.toml", fmt::format("inbox_port = {}\nenv_file = {}\n", port_,
                                                        config::toml_string(env_file)));
  }
  const fs::path& home() const { return home_; }
  const fs::path& user() const { return user_; }
  std::uint16_t port() const { return port_; }
  test::FakeNotifications& notes() { return *notes_; }

  // A project directory under the user's home; a git checkout when `git`.
  fs::path project(const std::string& name, bool git = false) {
    fs::path p = user_ / "projects" / name;
    fs::create_directories(p);
    if (git) {
      auto r = test::run_process({"git", "-C", p.string(), "init", "-q"});
      EXPECT_EQ(r.status, 0) << r.err;
    }
    return p;
  }

  // The environment every run shares.
  test::ProcessOptions base(const fs::path& cwd) const {
    test::ProcessOptions o;
    o.env = {{"BRAMBLEKEY_HOME", home_.string()},
             {"BRAMBLEKEY_STASH", "insecure-file"},
             {"HOME", user_.string()},
             {"XDG_CONFIG_HOME", std::nullopt},
             {"PATH", (tmp_ / "bin").string() + ":" + std::getenv("PATH")},
             {"OPENED", (tmp_ / "opened").string()},
             {"DBUS_SESSION_BUS_ADDRESS", bus_.address()}};
    for (const char* m : kAgentMarkers)
      o.env[m] = std::nullopt;
    o.cwd = cwd;
    return o;
  }

  // As an agent tool runs it: pipes for standard streams, its marker set.
  test::ProcessResult agent(const fs::path& cwd, const std::vector<std::string>& args,
                            const std::string& input = {}) {
    test::ProcessOptions o = base(cwd);
    o.env["CLAUDECODE"] = "1";
    o.input = input;
    return keep(test::run_program(args, o));
  }

  // As a person runs it at a terminal: the whole session is given as `typed`.
  test::ProcessResult person(const fs::path& cwd, const std::vector<std::string>& args,
                             const std::string& typed = {}) {
    test::ProcessOptions o = base(cwd);
    o.input = typed;
    return keep(test::run_program_on_pty(args, o));
  }

  // A person's terminal session the test drives step by step.
  std::unique_ptr<test::PtyProcess> terminal(const fs::path& cwd,
                                             const std::vector<std::string>& args) {
    std::vector<std::string> argv{test::program().string()};
    argv.insert(argv.end(), args.begin(), args.end());
    return std::make_unique<test::PtyProcess>(argv, base(cwd));
  }
  // Whether strace can trace here (scripts/setup --tests installs it).
  static bool can_trace() { return test::run_process({"strace", "-qq", "true"}).status == 0; }
  // The built program with `args` under strace, which kills it as it lets go
  // of the stash file's lock after its first write: the stash has taken the
  // value, and the index has not recorded it.
  std::vector<std::string> killed_once_stashed(const std::vector<std::string>& args) const {
    std::string lock = (home_ / "insecure-stash.lock").string();
    std::vector<std::string> argv({"strace", "-f", "-qq", "-o", "/dev/null", "-P", lock, "-e",
                                   "trace=flock", "-e", "inject=flock:signal=KILL:when=2"});
    argv.push_back(test::program().string());
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
  }
  // Keeps what a terminal session showed, once it has ended.
  void keep_output(const std::string& shown) { seen_.push_back(shown); }

  test::ProcessResult keep(test::ProcessResult r) {
    seen_.push_back(r.out);
    seen_.push_back(r.err);
    return r;
  }

  // The bare text after "NAME=" in the project's .env.local; "(no file)" or
  // "(none)" when there is no such file or line.
  static std::string env_value(const fs::path& project, const std::string& name) {
    if (!fs::exists(project / ".env.local")) return "(no file)";
    std::istringstream in(test::read_file(project / ".env.local"));
    for (std::string l; std::getline(in, l);)
      if (l.rfind(name + "=", 0) == 0) return l.substr(name.size() + 1);
    return "(none)";
  }

  // Marks a value the test stored: no output, index or foreign env file may
  // ever hold it.
  void stored(const std::string& value) { values_.push_back(value); }

  // The pending cards of every project, oldest first.
  std::vector<db::Task> open_cards() {
    db::Db db = db::Db::open(home_ / "bramblekey.db");
    return db.list_tasks(std::nullopt, true);
  }
  std::optional<db::Task> card(const std::string& id) {
    db::Db db = db::Db::open(home_ / "bramblekey.db");
    return db.get_task(id);
  }

  // Every value the test stored appears in no output, not in the index
  // (rows, audit rows, journal) and in no env file but `allowed` ones.
  void expect_no_value_leaked(const std::vector<fs::path>& allowed_env_files) {
    std::vector<std::pair<std::string, std::string>> places;
    for (size_t i = 0; i < seen_.size(); ++i)
      places.emplace_back(fmt::format("output #{}", i), seen_[i]);
    for (const char* f : {"bramblekey.db", "bramblekey.db-wal", "bramblekey.db-shm"})
      if (fs::exists(home_ / f)) places.emplace_back(f, test::read_file(home_ / f));
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(user_, ec); it != fs::end(it);
         it.increment(ec)) {
      if (!it->is_regular_file(ec) || it->path().filename().string().rfind(".env", 0) != 0)
        continue;
      if (std::find(allowed_env_files.begin(), allowed_env_files.end(), it->path()) !=
          allowed_env_files.end())
        continue;
      places.emplace_back(it->path().string(), test::read_file(it->path()));
    }
    for (const std::string& v : values_)
      for (const auto& [where, text] : places)
        EXPECT_EQ(text.find(v), std::string::npos) << "a stored value in " << where;
  }

  // The one-card link a `need` or `ask` line points to.
  std::string link_in(const std::string& out) const {
    std::smatch m;
    std::regex re(fmt::format("http://127\\.0\\.0\\.1:{}/\\S*", port_));
    return std::regex_search(out, m, re) ? m.str() : std::string();
  }

  // The full session of the inbox this world's runs started.
  std::string inbox_session() const {
    std::string session = test::read_file(home_ / "inbox.session");
    session.erase(session.find_last_not_of("\n") + 1);
    return session;
  }
  // `value` pasted on the page of card `id` in that inbox, with its session,
  // and the reply, which is kept with what the runs printed.
  test::http::Reply paste_in_inbox(const std::string& id, const std::string& value) {
    std::string session = inbox_session();
    std::string body =
        "t=" + text::percent_encode(session) + "&value=" + text::percent_encode(value);
    test::http::Reply reply = test::http::parse(test::http::roundtrip(
        port_,
        test::http::request("POST", "/t/" + id, port_, "bramblekey_inbox=" + session, body)));
    keep(test::ProcessResult{0, reply.head, reply.body});
    return reply;
  }

  // The inboxes this world's runs started (found by their home), stopped.
  void stop_inbox() {
    for (pid_t pid : inbox_pids())
      ::kill(pid, SIGTERM);
    for (int i = 0; i < 100 && !inbox_pids().empty(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    for (pid_t pid : inbox_pids())
      ::kill(pid, SIGKILL);
  }
  // A /proc file of a process that may exit while it is read: a failed read
  // (ESRCH once the process is gone) is just no text, where a stream would throw.
  static std::string proc_text(const std::string& path) {
    std::string text;
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return text;
    char buf[4096];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;)
      text.append(buf, static_cast<size_t>(n));
    ::close(fd);
    return text;
  }
  std::vector<pid_t> inbox_pids() const {
    std::vector<pid_t> pids;
    const std::string want = "BRAMBLEKEY_HOME=" + home_.string();
    DIR* d = ::opendir("/proc");
    if (!d) return pids;
    while (dirent* e = ::readdir(d)) {
      pid_t pid = static_cast<pid_t>(std::atoi(e->d_name));
      if (pid <= 0) continue;
      std::string base = std::string("/proc/") + e->d_name;
      std::string args = proc_text(base + "/cmdline"), vars = proc_text(base + "/environ");
      const std::string nul(1, '\0');
      bool ours = (nul + vars + nul).find(nul + want + nul) != std::string::npos;
      if (ours && (args + nul).find(nul + "inbox" + nul) != std::string::npos) pids.push_back(pid);
    }
    ::closedir(d);
    return pids;
  }

 private:
  test::TempDir tmp_;
  fs::path user_ = tmp_ / "user";
  fs::path home_ = tmp_ / "bramblekey-home";
  // Held for the inbox the program starts on it.
  test::ReservedPort reserved_port_;
  std::uint16_t port_ = 0;
  test::PrivateBus bus_{tmp_.path()};
  std::unique_ptr<test::FakeNotifications> notes_;
  std::vector<std::string> seen_;
  std::vector<std::string> values_;
};

}  // namespace bramblekey::e2e
