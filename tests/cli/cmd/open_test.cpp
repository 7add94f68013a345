// `open` through the built program: who may open the inbox and which link
// the person gets.
#include <fmt/core.h>
#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <thread>

#include "cli/cmd/open.hpp"
#include "support/ports.hpp"
#include "support/pty.hpp"
#include "support/stand_in_inbox.hpp"
#include "support/support.hpp"

namespace bramblekey {
namespace {

using test::TempDir;
namespace fs = std::filesystem;

// A person's terminal in a fresh home with a private runtime directory, and a
// browser opener that writes down what it was given: the argument, and the
// mode and text of the file it names.
class Open : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(home);
    fs::create_directories(runtime);
    fs::permissions(runtime, fs::perms::owner_all);
    test::write_file(
        tmp / "bin/xdg-open",
        "#!/bin/sh\nstat -c %a \"$1\" > \"$OPENED.mode\"; cat \"$1\" > "
        "\"$OPENED.page\"\nprintf '%s' \"$1\" > \"$OPENED.part\" && mv \"$OPENED.part\" "
        "\"$OPENED\"\n");
    fs::permissions(tmp / "bin/xdg-open", fs::perms::owner_all);
  }

  void use_port(std::uint16_t port) {
    test::write_file(home / "config.toml", fmt::format("inbox_port = {}\n", port));
  }

  test::ProcessOptions person() {
    test::ProcessOptions o;
    o.env = {{"BRAMBLEKEY_HOME", home.string()},
             {"PATH", (tmp / "bin").string() + ":" + std::getenv("PATH")},
             {"OPENED", opened.string()},
             {"XDG_RUNTIME_DIR", runtime.string()},
             {"DBUS_SESSION_BUS_ADDRESS", std::nullopt}};
    for (auto var :
         {"BRAMBLEKEY_AGENT", "CLAUDECODE", "CLAUDE_CODE_ENTRYPOINT", "CODEX_SANDBOX", "CODEX_CI",
          "OPENAI_CODEX", "CURSOR_TRACE_ID", "CURSOR_AGENT", "GEMINI_CLI", "OPENCODE"})
      o.env[var] = std::nullopt;
    o.cwd = tmp.path();
    return o;
  }

  // The link the browser was sent to: the opener got a private file, gone
  // by the time the command has finished, whose page leads on to the link.
  // The file had to be in `dir`.
  std::string opened_link(const fs::path& dir) {
    if (!fs::exists(opened)) return "(never opened)";
    fs::path page = test::read_file(opened);
    EXPECT_EQ(page.parent_path(), dir);
    EXPECT_FALSE(fs::exists(page)) << page;
    EXPECT_EQ(test::read_file(tmp / "opened.mode"), "600\n");
    std::string html = test::read_file(tmp / "opened.page");
    EXPECT_NE(html.find("location.replace("), std::string::npos) << html;
    EXPECT_EQ(html, cli::cmd::open::redirect_page(link_in(html)));
    return link_in(html);
  }
  std::string opened_link() { return opened_link(runtime); }

  // Where the page's refresh leads.
  static std::string link_in(const std::string& html) {
    static const std::regex refresh("content=\"0;url=([^\"]*)\"");
    std::smatch m;
    return std::regex_search(html, m, refresh) ? m[1].str() : "(no refresh)";
  }

  TempDir tmp;
  fs::path home = tmp / "home";
  fs::path runtime = tmp / "run";
  fs::path opened = tmp / "opened";
};

TEST_F(Open, AnAgentIsRefusedBeforeAnythingIsStarted) {
  test::StandInInbox inbox(home);
  use_port(inbox.port());
  // Standard streams on pipes: no person at a terminal, though no agent.
  auto r = test::run_program({"open"}, person());
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "bramblekey: error: `bramblekey open` is for a person at a terminal: it prints the full "
            "inbox session, which can approve cards, and its standard input is not a terminal. "
            "Run it at your terminal, with no pipe or file on its standard input.\n");
  // A terminal, but an agent tool's marker in the environment.
  auto o = person();
  o.env["CLAUDECODE"] = "1";
  r = test::run_program_on_pty({"open"}, o);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out,
            "bramblekey: error: `bramblekey open` is for a person at a terminal, not an agent: it "
            "prints the full inbox session, which can approve cards; it was taken for an agent "
            "because CLAUDECODE is set in its environment. Run it yourself.\n");
  EXPECT_EQ(inbox.probes(), 0);
  EXPECT_FALSE(fs::exists(opened));
}

TEST_F(Open, APersonGetsTheFullSessionLinkPrintedAndOpened) {
  test::StandInInbox inbox(home);
  use_port(inbox.port());
  std::string session(64, 'c');
  test::write_file(home / "inbox.session", session + "\n");
  auto r = test::run_program_on_pty({"open"}, person());
  std::string link = fmt::format("http://127.0.0.1:{}/?t={}", inbox.port(), session);
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out, link + "\n");
  EXPECT_EQ(opened_link(), link);
  // No command line ever held the session.
  EXPECT_EQ(test::read_file(opened).find(session), std::string::npos);
  EXPECT_EQ(inbox.probes(), 1);
}

// The page goes to the runtime directory only when it is ours and private;
// the home takes it otherwise.
TEST_F(Open, WithoutAPrivateRuntimeDirectoryThePageIsWrittenInTheHome) {
  test::StandInInbox inbox(home);
  use_port(inbox.port());
  std::string session(64, 'd');
  test::write_file(home / "inbox.session", session + "\n");
  std::string link = fmt::format("http://127.0.0.1:{}/?t={}", inbox.port(), session);
  fs::permissions(runtime, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  for (std::optional<std::string> dir :
       {std::optional<std::string>(runtime.string()), std::optional<std::string>("run"),
        std::optional<std::string>()}) {
    fs::remove(opened);
    auto o = person();
    o.env["XDG_RUNTIME_DIR"] = dir;
    auto r = test::run_program_on_pty({"open"}, o);
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out, link + "\n");
    EXPECT_EQ(opened_link(home), link) << dir.value_or("(unset)");
  }
}

TEST_F(Open, WithoutAReadableSessionTheBareLinkIsPrintedAndOpened) {
  test::StandInInbox inbox(home);
  use_port(inbox.port());
  test::write_file(home / "inbox.session", "not a token\n");
  auto r = test::run_program_on_pty({"open"}, person());
  std::string link = fmt::format("http://127.0.0.1:{}/", inbox.port());
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out, link + "\n");
  EXPECT_EQ(opened_link(), link);
}

// No opener on the search path, or one that fails as xdg-open does without
// a desktop: the link is printed, and the person is told to open it by hand.
TEST_F(Open, WithoutABrowserThePersonIsToldToOpenTheLinkByHand) {
  test::StandInInbox inbox(home);
  use_port(inbox.port());
  test::write_file(tmp / "nodesktop/xdg-open",
                   "#!/bin/sh\necho \"xdg-open: no method available for opening '$1'\" >&2\n"
                   "exit 3\n");
  fs::permissions(tmp / "nodesktop/xdg-open", fs::perms::owner_all);
  const std::string link = fmt::format("http://127.0.0.1:{}/", inbox.port());
  struct Case {
    std::string path;
    std::string why;
  } cases[] = {
      {"/nonexistent", "xdg-open could not be started: No such file or directory (os error 2)"},
      {(tmp / "nodesktop").string() + ":/usr/bin:/bin", "xdg-open exited with status 3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto o = person();
    o.env["PATH"] = c.path;
    auto r = test::run_program_on_pty({"open"}, o);
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out, link + "\nbramblekey: no browser was opened: " + c.why +
                         "; open the link above in your browser by hand.\n");
    // The page written for it is not left behind.
    EXPECT_TRUE(fs::is_empty(runtime));
  }
}

TEST_F(Open, APortHeldByAnotherProcessIsNotOpened) {
  test::StandInInbox foreign(home, test::StandInInbox::Kind::Foreign);
  use_port(foreign.port());
  auto r = test::run_program_on_pty({"open"}, person());
  std::string config = (home / "config.toml").string();
  EXPECT_EQ(r.status, 1);
  // The cause once, in one wording.
  EXPECT_EQ(r.out,
            fmt::format("bramblekey: port {0} is held by another process (often a bramblekey "
                        "inbox started under a different BRAMBLEKEY_HOME); not sending you "
                        "there. Stop it, free the port, or change inbox_port in {1}.\n",
                        foreign.port(), config));
  EXPECT_FALSE(fs::exists(opened));
}

TEST_F(Open, AnInboxThatDoesNotComeUpIsReported) {
  test::ReservedPort reserved;
  const std::uint16_t port = reserved.port();
  use_port(port);
  // No proof key can be made, so no inbox can prove itself here.
  fs::create_directories(home / "inbox.proof.key");
  auto r = test::run_program_on_pty({"open"}, person());
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, fmt::format("bramblekey: the inbox did not come up on port {}\nbramblekey: the "
                               "inbox is not running; start it with `bramblekey open`.\n",
                               port));
  EXPECT_FALSE(fs::exists(opened));
}

TEST_F(Open, ASettingsFileThatDoesNotParseIsTheError) {
  test::write_file(home / "config.toml", "inbox_port = \"high\"\n");
  auto r = test::run_program_on_pty({"open"}, person());
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out.rfind("bramblekey: error: parsing " + (home / "config.toml").string(), 0), 0u)
      << r.out;
}

}  // namespace
}  // namespace bramblekey
