// A key of several lines (a PEM key file) through every way a person pastes
// one: carried whole, byte for byte, into the env file that the apps'
// dotenv readers read, or refused before anything is stored, with the way
// that works; never cut to its first line, and never a line of it left for
// the shell to run.
#include <map>
#include <sstream>

#include "core/envfile/file.hpp"
#include "support/dotenv_readers.hpp"
#include "support/pem.hpp"
#include "support/support.hpp"
#include "world.hpp"

namespace bramblekey::e2e {
namespace {

// A paste as a terminal sends it: each line break as a carriage return.
std::string as_typed(std::string text) {
  for (char& c : text)
    if (c == '\n') c = '\r';
  return text;
}

class MultilinePaste : public ::testing::Test {
 protected:
  void SetUp() override {
    a = world.project("a");
    pem = test::fresh_pem_key();
    stored = pem.substr(0, pem.size() - 1);
    // No line of the key may be shown, nor reach the index.
    std::istringstream lines(pem);
    for (std::string l; std::getline(lines, l);)
      if (l.rfind("-----", 0) != 0) world.stored(l);
  }

  db::Task file(const std::string& name) {
    auto r = world.agent(a, {"need", name});
    EXPECT_EQ(r.status, 10) << r.out << r.err;
    for (const db::Task& t : world.open_cards())
      if (t.name == name) return t;
    ADD_FAILURE() << "no card for " << name;
    return {};
  }

  // The key went into the env file whole, as every reader of it reads it.
  void expect_carried_whole(const std::string& name) {
    auto ours = envfile::read_value(fs::canonical(a), ".env.local", name);
    ASSERT_TRUE(ours) << name;
    EXPECT_EQ(ours->view(), stored) << name;
    for (const auto& [reader, value] : test::read_by_apps(a / ".env.local", name))
      EXPECT_EQ(value, stored) << name << " as " << reader << " reads it";
  }

  World world;
  fs::path a;
  std::string pem;     // as openssl wrote it, with its final line break
  std::string stored;  // what a paste of it stores: without that line break
};

TEST_F(MultilinePaste, AKeyFilePipedInIsStoredWholeAndItsTrimSaid) {
  db::Task card = file("DEPLOY_KEY");
  auto r = world.agent(a, {"answer", card.id, "--stdin"}, pem);
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("\u2713 DEPLOY_KEY stored in the insecure-file stash; trimmed a line break "
                       "from its end\n"),
            std::string::npos)
      << r.out;
  expect_carried_whole("DEPLOY_KEY");
  world.expect_no_value_leaked({a / ".env.local"});
}

// A terminal that marks pastes lets the prompt read one to its end, line
// breaks and all; the prompt asks for the marks only while it reads.
TEST_F(MultilinePaste, AMarkedPasteAtTheHiddenPromptIsCarriedWhole) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
  } cases[] = {{"DEPLOY_KEY", {}}, {"SIGNING_KEY", {"--stdin"}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    db::Task card = file(c.name);
    std::vector<std::string> args{"answer", card.id};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto t = world.terminal(a, args);
    const std::string prompt = fmt::format("Paste {} (input hidden): ", c.name);
    ASSERT_TRUE(t->wait_for(prompt)) << t->output();
    EXPECT_FALSE(t->echo_on());
    EXPECT_NE(t->output().find("\x1b[?2004h" + prompt), std::string::npos) << t->output();
    // The key file ends with a line break, which stands for the Enter.
    t->type("\x1b[200~" + as_typed(pem) + "\x1b[201~");
    EXPECT_EQ(t->wait(), 0) << t->output();
    world.keep_output(t->output());
    std::string after = t->output().substr(t->output().find(prompt));
    EXPECT_EQ(after.rfind(prompt + "\x1b[?2004l\n", 0), 0u) << after;
    EXPECT_NE(after.find(fmt::format("\u2713 {} stored in the insecure-file stash; trimmed a line "
                                     "break from its end\n",
                                     c.name)),
              std::string::npos)
        << after;
    expect_carried_whole(c.name);
  }
  world.expect_no_value_leaked({a / ".env.local"});
}

// A key file kept with CRLF line ends, marked as one paste: each "\r\n" the
// terminal passes on as it is, each line break it sends as a carriage
// return, or each "\r\n" it sends as two, is one line break of the key,
// which is stored as the LF file would be, not double-spaced.
TEST_F(MultilinePaste, AMarkedCrlfPasteIsStoredWithOneLineBreakPerLine) {
  auto crlf = [](const std::string& text) {
    std::string out;
    for (char c : text)
      out += c == '\n' ? std::string("\r\n") : std::string(1, c);
    return out;
  };
  struct Case {
    const char* what;
    const char* name;
    std::string typed;
  } cases[] = {
      {"its own line ends, the last standing for Enter", "DEPLOY_KEY",
       "\x1b[200~" + crlf(pem) + "\x1b[201~"},
      {"its own line ends, then Enter", "SIGNING_KEY", "\x1b[200~" + crlf(stored) + "\x1b[201~\r"},
      {"each line end a carriage return, then Enter", "TLS_KEY",
       "\x1b[200~" + as_typed(stored) + "\x1b[201~\r"},
      {"each of its line ends two carriage returns, then Enter", "CLIENT_KEY",
       "\x1b[200~" + as_typed(crlf(stored)) + "\x1b[201~\r"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    db::Task card = file(c.name);
    auto t = world.terminal(a, {"answer", card.id});
    ASSERT_TRUE(t->wait_for(fmt::format("Paste {} (input hidden): ", c.name))) << t->output();
    t->type(c.typed);
    EXPECT_EQ(t->wait(), 0) << t->output();
    world.keep_output(t->output());
    EXPECT_NE(t->output().find(fmt::format("\u2713 {} stored in the insecure-file stash", c.name)),
              std::string::npos)
        << t->output();
    expect_carried_whole(c.name);
  }
  world.expect_no_value_leaked({a / ".env.local"});
}

// A terminal that does not mark pastes sends a key file line by line: the
// prompt cannot know where it ends, so it stores nothing, names the way that
// works, and leaves no line of it to the shell that runs after it.
TEST_F(MultilinePaste, AnUnmarkedPasteOfSeveralLinesIsRefusedAndNoLineReachesTheShell) {
  struct Case {
    const char* what;
    const char* name;
    std::vector<std::string> args;
    std::string typed;
  } cases[] = {
      {"a key file, its last line ended", "DEPLOY_KEY", {}, as_typed(pem)},
      {"a key file, its last line not ended", "SIGNING_KEY", {"--stdin"}, as_typed(stored)},
      {"two lines of no known form, the second not ended",
       "TWO_LINE_TOKEN",
       {},
       "first-line-of-the-token\rsecond-line-of-it"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    db::Task card = file(c.name);
    world.stored("first-line-of-the-token");
    world.stored("second-line-of-it");
    std::string command = fmt::format("'{}' answer {}", test::program().string(), card.id);
    for (const std::string& arg : c.args)
      command += " " + arg;
    // What the shell reads next is what the test types after the program
    // ended, unless a line of the paste was left for it.
    test::PtyProcess t({"/bin/bash", "--norc", "--noprofile", "-c",
                        command + "; echo \"status:$?\"; read -r next; echo \"next:[$next]\""},
                       world.base(a));
    const std::string prompt = fmt::format("Paste {} (input hidden): ", c.name);
    ASSERT_TRUE(t.wait_for(prompt)) << t.output();
    EXPECT_FALSE(t.echo_on());
    t.type(c.typed);
    ASSERT_TRUE(t.wait_for("status:1")) << t.output();
    t.type("probe\n");
    EXPECT_TRUE(t.wait_for("next:[")) << t.output();
    EXPECT_EQ(t.wait(), 0) << t.output();
    world.keep_output(t.output());
    EXPECT_NE(t.output().find(fmt::format(
                  "bramblekey: error: this paste has several lines, and this terminal passes them "
                  "one at a time, so the value cannot be read whole here. Not stored. Pipe it in "
                  "instead: `bramblekey answer {} --stdin < key.pem`",
                  card.id)),
              std::string::npos)
        << t.output();
    EXPECT_NE(t.output().find("next:[probe]"), std::string::npos) << t.output();
    EXPECT_EQ(t.output().find("\u2713"), std::string::npos) << t.output();
    EXPECT_EQ(world.card(card.id)->status, db::TaskStatus::Pending);
    EXPECT_FALSE(fs::exists(world.home() / "insecure-stash.json"));
    EXPECT_FALSE(fs::exists(a / ".env.local"));
  }
  world.expect_no_value_leaked({});
}

}  // namespace
}  // namespace bramblekey::e2e
