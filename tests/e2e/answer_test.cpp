// `answer` through the built program: which card it picks, who may answer
// what, the prompts at a terminal, and what it prints for each kind of card.
#include <map>
#include <nlohmann/json.hpp>

#include "core/config.hpp"
#include "core/stash/file.hpp"
#include "core/tasks/rotate.hpp"
#include "core/value.hpp"
#include "support/inbox_client.hpp"
#include "support/support.hpp"
#include "world.hpp"

namespace bramblekey::e2e {
namespace {

class Answer : public ::testing::Test {
 protected:
  void SetUp() override { a = world.project("a"); }

  // The card an agent's request files, by name.
  db::Task file(const fs::path& project, const std::string& name) {
    auto r = world.agent(project, {"need", name});
    EXPECT_EQ(r.status, 10) << r.out << r.err;
    for (const db::Task& t : world.open_cards())
      if (t.project == project.string() &&
          (t.name == name ||
           std::find(t.names.begin(), t.names.end(), name + "@default") != t.names.end()))
        return t;
    ADD_FAILURE() << "no card for " << name;
    return {};
  }

  // Stores NAME in `project` through its card, answered by the agent.
  void store(const fs::path& project, const std::string& name, const std::string& value) {
    file(project, name);
    world.stored(value);
    auto r = world.agent(project, {"answer", "--stdin"}, value + "\n");
    ASSERT_EQ(r.status, 0) << r.out << r.err;
  }

  // A person at a terminal runs `answer` with `args`, replying `reply` to the
  // hidden prompt that ends with `prompt`; returns the status and the screen.
  test::ProcessResult at_terminal(const fs::path& cwd, const std::vector<std::string>& args,
                                  const std::string& prompt, const std::string& reply) {
    auto t = world.terminal(cwd, args);
    test::ProcessResult r;
    if (t->wait_for(prompt)) {
      EXPECT_FALSE(t->echo_on()) << "the prompt echoes";
      t->type(reply + "\n");
    }
    r.status = t->wait();
    r.out = t->output();
    world.keep_output(r.out);
    return r;
  }

  World world;
  fs::path a;
};

TEST_F(Answer, WithoutAnIdOnlyTheOneOpenCardOfThisProjectIsTaken) {
  auto r = world.agent(a, {"answer", "--stdin"}, "x\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, kStashWarning + "bramblekey: error: no open tasks in this project\n");

  db::Task first = file(a, "FIRST_TOKEN");
  db::Task second = file(a, "SECOND_TOKEN");
  world.stored("first-value-0123");
  // Two open cards: a piped value lands on neither, and both are listed.
  r = world.agent(a, {"answer", "--stdin"}, "first-value-0123\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, fmt::format("{}  {}  secret  {}\n  {}  secret  {}\n"
                               "bramblekey: error: 2 cards are open in this project; name the one "
                               "to answer: `bramblekey answer ID`\n",
                               kStashWarning, first.id, first.title, second.id, second.title));
  EXPECT_EQ(world.card(first.id)->status, db::TaskStatus::Pending);
  EXPECT_EQ(world.card(second.id)->status, db::TaskStatus::Pending);
  EXPECT_EQ(world.env_value(a, "FIRST_TOKEN"), "(no file)");

  // With one card left, that one is answered.
  ASSERT_EQ(world.agent(a, {"answer", second.id, "--deny"}).status, 0);
  r = world.agent(a, {"answer", "--stdin"}, "  first-value-0123 \n\n");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, fmt::format("Provide FIRST_TOKEN  [~/projects/a]\n"
                               "\u2713 FIRST_TOKEN stored in the insecure-file stash; trimmed 2 "
                               "spaces from its start and a space and 2 line breaks from its end\n"
                               "  injected \u2192 {}\n",
                               (a / ".env.local").string()));
  EXPECT_EQ(world.env_value(a, "FIRST_TOKEN"), "first-value-0123");

  // Only white space is no value: the card stays open.
  db::Task third = file(a, "THIRD_TOKEN");
  r = world.agent(a, {"answer", "--stdin"}, " \n\t \n");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err.substr(r.err.find("bramblekey: error")),
            "bramblekey: error: empty value; nothing stored\n");
  EXPECT_EQ(world.card(third.id)->status, db::TaskStatus::Pending);
  world.expect_no_value_leaked({a / ".env.local"});
}

// Two directories ask for the same missing key. The first paste stores it;
// the other directory's card is closed with it, so its waiting request asks
// for approval, and no later paste through a leftover card overwrites the key.
TEST_F(Answer, ALeftoverCardNeverOverwritesAnotherDirectorysKey) {
  const std::string url_a = "postgres://a.example/app";
  const std::string url_b = "postgres://b.example/app2";
  fs::path b = world.project("b");
  db::Task card_a = file(a, "DATABASE_URL");
  test::ProcessResult waited;
  // The wait is ended by the person, never by its deadline.
  std::thread waiter([&] {
    waited = world.agent(b, {"need", "DATABASE_URL", "--blocking", "--timeout", "600"});
  });
  ASSERT_TRUE(test::eventually([&] { return world.open_cards().size() == 2; }));

  world.stored(url_a);
  auto r = world.agent(a, {"answer", card_a.id, "--stdin"}, url_a + "\n");
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  // b's card went with the paste, and b's waiting request asks for approval
  // of a's value.
  std::vector<db::Task> open;
  bool asked = test::eventually([&] {
    open = world.open_cards();
    return open.size() == 1 && open[0].kind == db::TaskKind::Approval;
  });
  if (!asked) {
    // What is open is shown; the waiter is not left running.
    for (const db::Task& t : world.open_cards())
      world.agent(b, {"answer", t.id, "--deny"});
    waiter.join();
    FAIL() << "no approval card; still open: " << open.size() << "\n" << waited.err;
  }
  EXPECT_EQ(open[0].project, b.string());
  EXPECT_EQ(world.env_value(b, "DATABASE_URL"), "(no file)");
  auto declined = world.person(b, {"answer", open[0].id, "--deny"});
  EXPECT_EQ(declined.status, 0) << declined.out;
  waiter.join();
  EXPECT_EQ(waited.status, 20) << waited.out << waited.err;
  EXPECT_NE(waited.out.find("\u2717 DATABASE_URL denied by the user"), std::string::npos)
      << waited.out;
  EXPECT_EQ(world.env_value(b, "DATABASE_URL"), "(no file)");

  // A plain card that outlived the store (here: a value stored behind its
  // back) refuses the paste and says where the key is used.
  test::ScopedEnv home("BRAMBLEKEY_HOME", world.home().string());
  stash::FileStash stash = stash::FileStash::create();
  ASSERT_TRUE(stash.remove("DATABASE_URL@default"));
  fs::path c = world.project("c");
  db::Task card_c = file(c, "DATABASE_URL");
  stash.set("DATABASE_URL@default", Secret(url_a));
  world.stored(url_b);
  // The person pastes, since a's grant makes the paste reach beyond c.
  r = at_terminal(c, {"answer", card_c.id}, "Paste DATABASE_URL (input hidden): ", url_b);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("bramblekey: error: DATABASE_URL is already stored (used by ~/projects/a); "
                       "approve this directory's request for it, or replace the key on purpose "
                       "with `bramblekey rotate DATABASE_URL`"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(world.card(card_c.id)->status, db::TaskStatus::Pending);
  EXPECT_EQ(world.env_value(a, "DATABASE_URL"), url_a);
  EXPECT_EQ(world.env_value(c, "DATABASE_URL"), "(no file)");
  world.expect_no_value_leaked({a / ".env.local"});
}

// A card filed in a directory that holds the key while the stash could not
// give it (locked, or emptied by hand) outlives the value's return: a paste
// through it is refused, and the refusal names the request that delivers it
// here, not an approval there is none of.
TEST_F(Answer, ACardOfADirectoryHoldingTheKeySendsThePasteBackToNeed) {
  const std::string url = "postgres://a.example/app";
  store(a, "DATABASE_URL", url);
  test::ScopedEnv home("BRAMBLEKEY_HOME", world.home().string());
  stash::FileStash stash = stash::FileStash::create();
  ASSERT_TRUE(stash.remove("DATABASE_URL@default"));
  fs::remove(a / ".env.local");
  // The agent is told the key was lost, not that it was never stored.
  test::ProcessOptions o = world.base(a);
  o.env["BRAMBLEKEY_MCP_LOG"] = std::nullopt;
  o.input =
      R"({"id":1,"method":"tools/call","params":{"name":"secrets_request","arguments":{"secrets":[{"name":"DATABASE_URL"}]}}})"
      "\n";
  auto tool = world.keep(test::run_program({"mcp"}, o));
  ASSERT_EQ(tool.status, 0) << tool.err;
  nlohmann::json asked =
      nlohmann::json::parse(tool.out)["result"]["structuredContent"]["results"][0];
  ASSERT_EQ(asked["status"], "pending") << tool.out;
  EXPECT_EQ(asked["next"].get<std::string>().rfind(
                "DATABASE_URL is recorded as stored, but the stash no longer holds its value; the "
                "user has been asked to add it again (",
                0),
            0u)
      << asked["next"];
  std::optional<db::Task> card = world.card(asked["task_id"].get<std::string>());
  ASSERT_TRUE(card);
  auto again = world.agent(a, {"need", "DATABASE_URL"});
  EXPECT_EQ(again.status, 10) << again.err;
  EXPECT_EQ(again.out, fmt::format("\u23f3 DATABASE_URL pending \u2014 task {} \u2192 {}\n"
                                   "  DATABASE_URL is recorded as stored, but the stash no longer "
                                   "holds its value\n",
                                   card->id, asked["inbox"].get<std::string>()))
      << again.out;
  stash.set("DATABASE_URL@default", Secret(url));

  world.stored("postgres://other.example/app");
  auto r = at_terminal(a, {"answer", card->id},
                       "Paste DATABASE_URL (input hidden): ", "postgres://other.example/app");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("bramblekey: error: DATABASE_URL is already stored (used by "
                       "~/projects/a), and this directory already receives it: re-run "
                       "`bramblekey need DATABASE_URL` in ~/projects/a to have it written into "
                       "its env file, or replace the key on purpose with `bramblekey rotate "
                       "DATABASE_URL`"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(world.card(card->id)->status, db::TaskStatus::Pending);
  EXPECT_EQ(stash.get("DATABASE_URL@default")->view(), url);

  // What it names works, and takes the card with it.
  r = world.agent(a, {"need", "DATABASE_URL"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(world.env_value(a, "DATABASE_URL"), url);
  EXPECT_NE(world.card(card->id)->status, db::TaskStatus::Pending);
  world.expect_no_value_leaked({a / ".env.local"});
}

// Eight directories wait for one missing key and eight pastes race through
// their eight cards: one value is stored, every card closes, and each of the
// seven others is told that its value was not stored and through which card
// the key was.
TEST_F(Answer, RacingPastesThroughSiblingCardsTellTheLosersWhichCardStoredTheKey) {
  constexpr int kRacers = 8;
  const std::string name = "RACE_APP_TOKEN";
  std::vector<fs::path> dirs;
  std::vector<db::Task> cards;
  for (int i = 0; i < kRacers; ++i) {
    dirs.push_back(world.project(fmt::format("race{}", i)));
    cards.push_back(file(dirs.back(), name));
  }
  // The racers are processes of their own: each leaves what it was told in
  // a file.
  auto told_file = [&](int i) { return world.user() / fmt::format("race{}.out", i); };
  std::vector<int> statuses = test::race(kRacers, [&](int i) {
    test::ProcessOptions o = world.base(dirs[i]);
    o.env["CLAUDECODE"] = "1";
    o.input = fmt::format("race-value-{}-0123\n", i);
    test::ProcessResult r =
        test::run_program({"answer", cards[i].id, "--stdin", "--skip-check"}, o);
    test::write_file(told_file(i), r.out + r.err);
    return r.status;
  });
  std::vector<test::ProcessResult> results(kRacers);
  std::vector<int> winners;
  for (int i = 0; i < kRacers; ++i) {
    results[i].status = statuses[i];
    results[i].err = test::read_file(told_file(i));
    world.keep(results[i]);
    world.stored(fmt::format("race-value-{}-0123", i));
    if (statuses[i] == 0) winners.push_back(i);
  }
  ASSERT_EQ(winners.size(), 1u);
  const db::Task& won = cards[winners.front()];
  for (int i = 0; i < kRacers; ++i) {
    SCOPED_TRACE(cards[i].id);
    EXPECT_EQ(world.card(cards[i].id)->status, db::TaskStatus::Answered);
    if (i == winners.front()) continue;
    EXPECT_EQ(results[i].status, 1) << results[i].err;
    const std::string& err = results[i].err;
    // The card may have closed before this paste read it, while it was in
    // flight, or after another paste began through another card.
    const std::string id = cards[i].id, through = "(stored through task " + won.id + ")";
    const bool told =
        err.ends_with("bramblekey: error: task " + id + " is already answered " + through +
                      "; the value given here was not stored\n") ||
        err.ends_with("bramblekey: error: task " + id +
                      " was answered somewhere else while this was in flight " + through +
                      "; nothing was stored\n") ||
        (err.find("bramblekey: error: another paste for " + name + " began through card ") !=
             std::string::npos &&
         err.ends_with(" while this one was in flight; nothing was stored\n"));
    EXPECT_TRUE(told) << err;
    EXPECT_EQ(world.env_value(dirs[i], name), "(no file)");
  }
  EXPECT_EQ(world.env_value(dirs[winners.front()], name),
            fmt::format("race-value-{}-0123", winners.front()));
}

// Whether the card was answered is what the exit code says, whatever becomes
// of the report: output that fails before the answer stops the command with
// nothing recorded, and the answer once recorded stands, with the lost
// report told on standard error.
TEST_F(Answer, AReportThatCannotBeWrittenNeverHidesWhetherTheValueWasStored) {
  const std::string value = "lost-report-value-0123";
  world.stored(value);
  auto run = [&](const std::string& redirect, const std::string& id) {
    test::ProcessOptions o = world.base(a);
    o.env["CLAUDECODE"] = "1";
    o.input = value + "\n";
    return world.keep(test::run_process({"sh", "-c", "exec \"$0\" \"$@\" " + redirect,
                                         test::program().string(), "answer", id, "--stdin",
                                         "--skip-check"},
                                        o));
  };
  db::Task card = file(a, "LOST_REPORT_TOKEN");
  for (const char* redirect : {">/dev/full", ">&-"}) {
    SCOPED_TRACE(redirect);
    auto r = run(redirect, card.id);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, kStashWarning +
                         "bramblekey: error: writing standard output failed; the card was not "
                         "answered\n");
    EXPECT_EQ(world.card(card.id)->status, db::TaskStatus::Pending);
    EXPECT_EQ(world.env_value(a, "LOST_REPORT_TOKEN"), "(no file)");
  }

  // Its first line written, the rest lost: stored, and said so.
  if (!World::can_trace()) GTEST_SKIP() << "strace cannot trace here";
  const fs::path out = world.user() / "answer.out";
  test::ProcessOptions o = world.base(a);
  o.env["CLAUDECODE"] = "1";
  o.input = value + "\n";
  // LeakSanitizer cannot run in a traced process.
  if (test::kSanitized) o.env["ASAN_OPTIONS"] = "detect_leaks=0:abort_on_error=0";
  auto r = world.keep(test::run_process(
      {"sh", "-c", "exec \"$0\" \"$@\" >\"$OUT\"", "strace", "-f", "-qq", "-o", "/dev/null", "-P",
       out.string(), "-e", "trace=write", "-e", "inject=write:error=ENOSPC:when=2+",
       test::program().string(), "answer", card.id, "--stdin", "--skip-check"},
      [&] {
        o.env["OUT"] = out.string();
        return o;
      }()));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(test::read_file(out), "Provide LOST_REPORT_TOKEN  [~/projects/a]\n");
  EXPECT_EQ(r.err, kStashWarning + "bramblekey: writing standard output failed; task " + card.id +
                       " was answered all the same\n");
  EXPECT_EQ(world.card(card.id)->status, db::TaskStatus::Answered);
  EXPECT_EQ(world.env_value(a, "LOST_REPORT_TOKEN"), value);
}

TEST_F(Answer, IdsAreLookedUpAsTypedAndTheLookupSaysWhatWentWrong) {
  db::Task one = file(a, "ONE_TOKEN");
  db::Task two = file(a, "TWO_TOKEN");
  struct Case {
    std::string id;
    std::string error;
  } cases[] = {
      {" zz9 ", "no task matching ' zz9 '"},
      {"t-1", "task id 't-1' contains invalid characters"},
      {"", "task id is empty"},
      {"t", fmt::format("task id 't' is ambiguous (2 matches: {}, {}). Use a longer prefix.",
                        two.id, one.id)},
  };
  for (const Case& c : cases) {
    auto r = world.agent(a, {"answer", c.id, "--deny"});
    EXPECT_EQ(r.status, 1) << c.id;
    EXPECT_EQ(r.err, kStashWarning + "bramblekey: error: " + c.error + "\n") << c.id;
  }
  // A prefix is enough, and the denial names the whole id.
  auto r = world.agent(a, {"answer", one.id.substr(0, 5), "--deny"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "\u2717 " + one.id + " denied\n");
  EXPECT_EQ(world.card(one.id)->status, db::TaskStatus::Denied);
}

TEST_F(Answer, ACardOfAnotherDirectoryIsForAPerson) {
  db::Task card = file(a, "ACME_API_KEY");
  fs::path b = world.project("b");
  auto r = world.agent(b, {"answer", card.id, "--deny"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, kStashWarning +
                       "bramblekey: error: `bramblekey answer` is for a person at a terminal, not "
                       "an agent: this card belongs to another directory. Run it yourself.\n");
  EXPECT_EQ(world.card(card.id)->status, db::TaskStatus::Pending);
  auto p = world.person(b, {"answer", card.id, "--deny", "--note", "not needed after all"});
  EXPECT_EQ(p.status, 0) << p.out;
  EXPECT_EQ(p.out, kStashWarning + "\u2717 " + card.id + " denied\n");
  EXPECT_EQ(world.card(card.id)->note, "not needed after all");
}

TEST_F(Answer, ADenialNoteThatLooksLikeACredentialIsRefused) {
  db::Task card = file(a, "ACME_API_KEY");
  auto r = world.agent(a, {"answer", "--deny", "--note", "use sk-live-4f9a8b7c6d5e4f3a2b1c0d9e"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, kStashWarning +
                       "bramblekey: error: that note looks like a credential; it would be shown "
                       "to the agent. Deny without it.\n");
  EXPECT_EQ(world.card(card.id)->status, db::TaskStatus::Pending);
}

TEST_F(Answer, AnOverdueCardIsExpiredBeforeItIsLookedUp) {
  db::Task card = file(a, "ACME_API_KEY");
  {
    db::Db db = db::Db::open(world.home() / "bramblekey.db");
    db.run("UPDATE tasks SET deadline = '2000-01-01T00:00:00Z' WHERE id = ?1", card.id);
  }
  auto r = world.agent(a, {"answer", card.id, "--deny"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, kStashWarning + "bramblekey: error: task " + card.id + " is already expired\n");
  r = world.agent(a, {"answer", "--deny"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, kStashWarning + "bramblekey: error: no open tasks in this project\n");
}

TEST_F(Answer, ApprovalIsThePersonsDecisionAndOnlyAClearYesAllows) {
  store(a, "ACME_API_KEY", "acme-value-0123456789");
  // An agent is refused before anything is shown; declining is still open to it.
  fs::path b = world.project("b");
  db::Task pairing = file(b, "ACME_API_KEY");
  ASSERT_EQ(pairing.kind, db::TaskKind::Approval);
  auto r = world.agent(b, {"answer", "--allow"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, kStashWarning +
                       "bramblekey: error: `bramblekey answer --allow` is for a person at a "
                       "terminal, not an agent: approving a card is your decision, not an "
                       "agent's. Run it yourself.\n");
  r = world.agent(b, {"answer", "--deny", "--allow"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "\u2717 " + pairing.id + " denied\n");

  struct Case {
    std::string reply;
    bool allows;
  } cases[] = {{"", false}, {"n", false}, {"no", false},  {"Yes", false},
               {"y", true}, {"Y", true},  {" yes ", true}};
  int n = 0;
  for (const Case& c : cases) {
    fs::path dir = world.project(fmt::format("dir{}", n++));
    db::Task card = file(dir, "ACME_API_KEY");
    auto t = at_terminal(dir, {"answer"}, "Allow? [y/N] (input hidden) ", c.reply);
    EXPECT_EQ(t.status, 0) << "[" << c.reply << "] " << t.out;
    EXPECT_NE(t.out.find(card.title + "\n  " + card.why.value_or("") +
                         "\n  keys: ACME_API_KEY\nAllow? [y/N] (input hidden) \n"),
              std::string::npos)
        << t.out;
    EXPECT_TRUE(
        t.out.ends_with(c.allows ? "\u2713 approved; injected ACME_API_KEY\n" : "\u2717 denied\n"))
        << "[" << c.reply << "] " << t.out;
    EXPECT_EQ(world.env_value(dir, "ACME_API_KEY") == "acme-value-0123456789", c.allows) << c.reply;
  }
  world.expect_no_value_leaked({a / ".env.local", world.user() / "projects/dir4/.env.local",
                                world.user() / "projects/dir5/.env.local",
                                world.user() / "projects/dir6/.env.local"});
}

TEST_F(Answer, AReplyPipedToTheApprovalPromptIsRefusedInTheWordsTyped) {
  store(a, "ACME_API_KEY", "acme-value-0123456789");
  fs::path b = world.project("b");
  db::Task card = file(b, "ACME_API_KEY");
  ASSERT_EQ(card.kind, db::TaskKind::Approval);
  struct Case {
    std::string flags, named;
  } cases[] = {{"", "answer"}, {" --allow-broad", "answer --allow-broad"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.named);
    // At the person's own terminal, with a "y" piped in instead of typed.
    test::PtyProcess t(
        {"/bin/sh", "-c",
         fmt::format("echo y | '{}' answer{} {}", test::program().string(), c.flags, card.id)},
        world.base(b));
    EXPECT_EQ(t.wait(), 1) << t.output();
    world.keep_output(t.output());
    EXPECT_EQ(t.output(), kStashWarning + "bramblekey: error: `bramblekey " + c.named +
                              "` is for a person at a terminal: approving a card is your "
                              "decision, not an agent's, and its standard input is not a "
                              "terminal. Run it at your terminal with nothing piped in, and "
                              "answer at its prompt.\n");
    EXPECT_EQ(world.card(card.id)->status, db::TaskStatus::Pending);
  }
  world.expect_no_value_leaked({a / ".env.local"});
}

TEST_F(Answer, AllowAndAllowBroadDecideWithoutAPrompt) {
  // A key the registry knows and does not mark sensitive pairs a directory.
  file(a, "OPENAI_API_KEY");
  world.stored("sk-test-0123456789abcdef");
  ASSERT_EQ(
      world.agent(a, {"answer", "--stdin", "--skip-check"}, "sk-test-0123456789abcdef\n").status,
      0);
  fs::path b = world.project("b");
  db::Task card = file(b, "OPENAI_API_KEY");
  EXPECT_EQ(card.expects, db::Expects::Pairing);
  auto p = world.person(b, {"answer", "--allow", "--allow-broad"});
  EXPECT_EQ(p.status, 0) << p.out;
  EXPECT_TRUE(p.out.ends_with("\u2713 approved; injected OPENAI_API_KEY\n")) << p.out;
  db::Db db = db::Db::open(world.home() / "bramblekey.db");
  auto ws = db.find_workspace(b);
  ASSERT_TRUE(ws);
  bool broad = false;
  for (const db::GrantRow& g : db.grants_for(ws->id))
    broad |= g.scope == "broad";
  EXPECT_TRUE(broad);

  // Broadly is for pairing only: a sensitive card refuses it and stays open.
  store(a, "ACME_API_KEY", "acme-value-0123456789");
  db::Task sensitive = file(b, "ACME_API_KEY");
  p = world.person(b, {"answer", "--allow-broad"});
  EXPECT_EQ(p.status, 1);
  EXPECT_TRUE(p.out.ends_with("bramblekey: error: only a pairing card can grant broadly\n"))
      << p.out;
  EXPECT_EQ(world.card(sensitive.id)->status, db::TaskStatus::Pending);
  p = world.person(b, {"answer", "--allow"});
  EXPECT_TRUE(p.out.ends_with("\u2713 approved; injected ACME_API_KEY\n")) << p.out;
  world.expect_no_value_leaked({a / ".env.local", b / ".env.local"});
}

TEST_F(Answer, HumanCardsTakeTheNoteOrATypedAnswerOrNothing) {
  auto ask = [&](std::vector<std::string> args) {
    args.insert(args.begin(), "ask");
    auto r = world.agent(a, args);
    EXPECT_EQ(r.status, 10) << r.err;
    return world.open_cards().back();
  };
  db::Task text = ask({"Name the bucket", "--expects", "text", "--why", "the deploy needs it",
                       "--url", "https://console.example.com", "--step", "Open storage"});
  auto r = world.agent(a, {"answer", text.id}, "  assets-prod \n");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "Name the bucket\n  why: the deploy needs it\n  at: https://console.example.com\n"
            "  1. Open storage\n"
            "Your answer is returned to the agent word for word. Do not put a password, a key, or "
            "anything private in it; the agent should request secrets with `bramblekey need`.\n"
            "Enter your answer, then Ctrl-D:\n\u2713 marked done\n");
  EXPECT_EQ(world.card(text.id)->note, "assets-prod");

  db::Task noted = ask({"Pick a region", "--expects", "text"});
  r = world.agent(a, {"answer", noted.id, "--note", "eu-west-1"}, "ignored\n");
  EXPECT_EQ(r.out, "Pick a region\n\u2713 marked done\n");
  EXPECT_EQ(world.card(noted.id)->note, "eu-west-1");

  db::Task confirm = ask({"Accept the terms"});
  r = world.agent(a, {"answer", confirm.id}, "ignored\n");
  EXPECT_EQ(r.out, "Accept the terms\n\u2713 marked done\n");
  EXPECT_EQ(world.card(confirm.id)->status, db::TaskStatus::Answered);
  EXPECT_EQ(world.card(confirm.id)->note, std::nullopt);
}

TEST_F(Answer, ARegistryKeyStoredWithoutItsCheckSaysWhatItIs) {
  // No provider is asked, so no liveness line.
  file(a, "OPENAI_API_KEY");
  world.stored("sk-test-0123456789abcdef");
  auto r = world.agent(a, {"answer", "--stdin", "--skip-check"}, "sk-test-0123456789abcdef\n");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, fmt::format("OpenAI API key (OPENAI_API_KEY)  [~/projects/a]\n"
                               "  get it at: https://platform.openai.com/api-keys\n"
                               "  1. Sign in or create an account\n"
                               "  2. Create new secret key\n"
                               "  3. Copy it \u2014 it is shown once\n"
                               "\u2713 OPENAI_API_KEY stored in the insecure-file stash; trimmed "
                               "a line break from its end\n"
                               "  injected \u2192 {}\n",
                               (a / ".env.local").string()));
  // A value the card's pattern refuses is not stored.
  file(a, "ANTHROPIC_API_KEY");
  r = world.agent(a, {"answer", "--stdin", "--skip-check"}, "not-an-anthropic-key\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("does not match the expected pattern"), std::string::npos) << r.err;
  world.expect_no_value_leaked({a / ".env.local"});
}

TEST_F(Answer, AReplacementReachesTheOtherDirectoriesOnlyThroughAPerson) {
  store(a, "ACME_API_KEY", "acme-old-0123456789");
  fs::path b = world.project("b");
  file(b, "ACME_API_KEY");
  ASSERT_EQ(world.person(b, {"answer", "--allow"}).status, 0);
  ASSERT_EQ(world.env_value(b, "ACME_API_KEY"), "acme-old-0123456789");

  db::Task replace;
  {
    test::ScopedEnv home("BRAMBLEKEY_HOME", world.home().string());
    config::Config cfg = config::Config::load({});
    db::Db db = db::Db::open_default();
    stash::FileStash stash = stash::FileStash::create();
    tasks::Ctx ctx{tasks::Probe::Skip{}, cfg, db, stash};
    replace = tasks::rotate(ctx, a, "person", "ACME_API_KEY", "default");
  }
  ASSERT_EQ(replace.expects, db::Expects::Replace);

  // The agent's limited channel may not reach b: refused before reading.
  auto r = world.agent(a, {"answer", "--stdin"}, "acme-new-0123456789\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, kStashWarning +
                       "bramblekey: error: `bramblekey answer` is for a person at a terminal, not "
                       "an agent: this key is held by other directories, so the paste reaches "
                       "them too. Run it yourself.\n");

  world.stored("acme-new-0123456789");
  auto t = at_terminal(a, {"answer"}, "Paste ACME_API_KEY (input hidden): ", "acme-new-0123456789");
  EXPECT_EQ(t.status, 0) << t.out;
  EXPECT_TRUE(
      t.out.ends_with(fmt::format("(input hidden): \x1b[?2004l\n"
                                  "  also updated \u2192 ~/projects/b\n"
                                  "\u2713 ACME_API_KEY stored in the insecure-file stash\n"
                                  "  injected \u2192 {}\n",
                                  (a / ".env.local").string())))
      << t.out;
  EXPECT_EQ(world.env_value(a, "ACME_API_KEY"), "acme-new-0123456789");
  EXPECT_EQ(world.env_value(b, "ACME_API_KEY"), "acme-new-0123456789");
  world.expect_no_value_leaked({a / ".env.local", b / ".env.local"});
}

// A key the person marked for rotation is held back from a directory that
// is approved for it meanwhile, for the reason `list` gives: no provider
// was asked.
TEST_F(Answer, AnApprovalHeldBackByARotationGivesThatReason) {
  store(a, "ACME_API_KEY", "acme-old-0123456789");
  fs::path b = world.project("b");
  db::Task card = file(b, "ACME_API_KEY");
  {
    test::ScopedEnv home("BRAMBLEKEY_HOME", world.home().string());
    config::Config cfg = config::Config::load({});
    db::Db db = db::Db::open_default();
    stash::FileStash stash = stash::FileStash::create();
    tasks::Ctx ctx{tasks::Probe::Skip{}, cfg, db, stash};
    tasks::rotate(ctx, a, "human", "ACME_API_KEY", "default");
  }
  auto p = world.person(b, {"answer", card.id, "--allow"});
  EXPECT_EQ(p.status, 0) << p.out;
  EXPECT_TRUE(
      p.out.ends_with("\u2713 approved; injected nothing new\n"
                      "  ACME_API_KEY not delivered: you asked to rotate it \u2014 a "
                      "Replace card is waiting\n"))
      << p.out;
  EXPECT_EQ(p.out.find("rejected by the provider"), std::string::npos) << p.out;
  EXPECT_EQ(world.env_value(b, "ACME_API_KEY"), "(no file)");
  auto list = world.person(a, {"list"});
  EXPECT_NE(list.out.find("you asked to rotate it"), std::string::npos) << list.out;

  // The agent checking the approval is given the same reason.
  test::ProcessOptions o = world.base(b);
  o.env["BRAMBLEKEY_MCP_LOG"] = std::nullopt;
  o.input = fmt::format(
      R"({{"id":1,"method":"tools/call","params":{{"name":"task_check","arguments":{{"task_id":"{}"}}}}}})"
      "\n",
      card.id);
  auto tool = world.keep(test::run_program({"mcp"}, o));
  ASSERT_EQ(tool.status, 0) << tool.err;
  nlohmann::json checked = nlohmann::json::parse(tool.out)["result"]["structuredContent"];
  EXPECT_EQ(checked["note"],
            "approved, but the stored key is held back (ACME_API_KEY: you asked to rotate it); "
            "nothing was written. Poll the Replace task(s) listed in `replacements` instead.")
      << tool.out;
}

// A value the env file holds for a missing key may be the person's only
// copy: its card says so, at the terminal and in the inbox, with the way to
// keep it, which works; a paste through the card says that it replaced it.
TEST_F(Answer, AValueTheEnvFileHoldsIsNamedBeforeAPasteReplacesIt) {
  // No provider is asked on delivery: the key is delivered as stored.
  test::write_file(world.home() / "config.toml",
                   fmt::format("inbox_port = {}\nverify_every = \"never\"\n", world.port()));
  const std::string held = "gsk_already_here_123", pasted = "gsk_a_different_key_999";
  world.stored(held);
  world.stored(pasted);
  test::write_file(a / ".env.local", "GROQ_API_KEY=" + held + "\n");
  db::Task card = file(a, "GROQ_API_KEY");
  EXPECT_TRUE(card.env_held);
  const std::string note =
      "~/projects/a/.env.local already holds a value for GROQ_API_KEY, and no stash holds it: a "
      "paste here writes over it. To keep that value instead, leave this card open and import it "
      "at your terminal with `bramblekey export --from-env ~/projects/a`; the next `need` for it "
      "then delivers it.";

  // The card's page in the inbox the request started.
  std::string session = test::read_file(world.home() / "inbox.session");
  session.erase(session.find_last_not_of("\n") + 1);
  auto page = test::http::parse(test::http::roundtrip(
      world.port(),
      test::http::request("GET", "/t/" + card.id, world.port(), "bramblekey_inbox=" + session)));
  ASSERT_EQ(page.status, 200) << page.head;
  EXPECT_NE(page.body.find("<div class=err>" + note + "</div>"), std::string::npos) << page.body;
  world.keep_output(page.body);

  // The card at the terminal, then the paste.
  auto t = at_terminal(a, {"answer", card.id, "--skip-check"},
                       "Paste GROQ_API_KEY (input hidden): ", pasted);
  EXPECT_EQ(t.status, 0) << t.out;
  EXPECT_NE(t.out.find("  ! " + note + "\n"), std::string::npos) << t.out;
  EXPECT_NE(t.out.find(fmt::format("  injected \u2192 {} (it replaced the value the file held for "
                                   "GROQ_API_KEY)",
                                   (a / ".env.local").string())),
            std::string::npos)
      << t.out;
  EXPECT_EQ(world.env_value(a, "GROQ_API_KEY"), pasted);

  // A paste in the inbox says it too.
  fs::path d = world.project("d");
  const std::string held_d = "acme-held-0123456789", pasted_d = "acme-pasted-0123456789";
  world.stored(held_d);
  world.stored(pasted_d);
  test::write_file(d / ".env.local", "ACME_API_KEY=" + held_d + "\n");
  db::Task acme = file(d, "ACME_API_KEY");
  EXPECT_TRUE(acme.env_held);
  auto posted = test::http::parse(test::http::roundtrip(
      world.port(),
      test::http::request(
          "POST", "/t/" + acme.id, world.port(), "bramblekey_inbox=" + session,
          "t=" + text::percent_encode(session) + "&value=" + text::percent_encode(pasted_d))));
  EXPECT_EQ(posted.status, 303) << posted.head << posted.body;
  EXPECT_NE(posted.header("Location")
                .value_or("")
                .find("replacing%20the%20value%20the%20file%20held%20for%20ACME_API_KEY"),
            std::string::npos)
      << posted.head;
  world.keep(test::ProcessResult{0, posted.head, posted.body});
  EXPECT_EQ(world.env_value(d, "ACME_API_KEY"), pasted_d);

  // Nothing was held for a key the file had no value for: neither the card
  // nor the paste says so.
  fs::path c = world.project("c");
  db::Task plain = file(c, "OPENAI_API_KEY");
  EXPECT_FALSE(plain.env_held);
  world.stored("sk-test-0123456789abcdef");
  t = at_terminal(c, {"answer", plain.id, "--skip-check"},
                  "Paste OPENAI_API_KEY (input hidden): ", "sk-test-0123456789abcdef");
  EXPECT_EQ(t.status, 0) << t.out;
  EXPECT_EQ(t.out.find("already holds a value"), std::string::npos) << t.out;
  EXPECT_EQ(t.out.find("it replaced"), std::string::npos) << t.out;

  // The way offered keeps the value: imported from the env file, the next
  // request delivers it, and its card closes.
  const std::string kept = "sk-ant-api03-Q1w2E3r4T5y6U7i8O9p0A1s2D3f4";
  world.stored(kept);
  fs::path b = world.project("b");
  test::write_file(b / ".env.local", "ANTHROPIC_API_KEY=" + kept + "\n");
  db::Task waiting = file(b, "ANTHROPIC_API_KEY");
  EXPECT_TRUE(waiting.env_held);
  auto onboard =
      world.person(world.user(), {"export", "--from-env", b.string(), "--no-verify"}, "\ny\n");
  ASSERT_EQ(onboard.status, 0) << onboard.out;
  auto r = world.agent(b, {"need", "ANTHROPIC_API_KEY"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.out, "\u2713 ANTHROPIC_API_KEY injected \u2192 .env.local\n");
  EXPECT_EQ(world.env_value(b, "ANTHROPIC_API_KEY"), kept);
  EXPECT_NE(world.card(waiting.id)->status, db::TaskStatus::Pending);
  world.expect_no_value_leaked(
      {a / ".env.local", b / ".env.local", c / ".env.local", d / ".env.local"});
}

// A replacement whose own directory cannot take it (its env file is a link,
// never written through) still reaches the other directories, and the
// failure says what was stored, where it went and where it did not, and
// that the old key must stay until then.
TEST_F(Answer, AReplacementNotWrittenHereStillReachesTheOthersAndSaysSo) {
  const std::string old_value = "acme-old-0123456789", new_value = "acme-new-0123456789";
  store(a, "ACME_API_KEY", old_value);
  fs::path b = world.project("b"), c = world.project("c");
  for (const fs::path& other : {b, c}) {
    file(other, "ACME_API_KEY");
    ASSERT_EQ(world.person(other, {"answer", "--allow"}).status, 0);
    ASSERT_EQ(world.env_value(other, "ACME_API_KEY"), old_value);
  }
  ASSERT_EQ(world.person(a, {"workspaces", "revoke", c.string()}).status, 0);
  fs::rename(a / ".env.local", a / "kept.env");
  fs::create_symlink("kept.env", a / ".env.local");
  ASSERT_EQ(world.person(a, {"rotate", "ACME_API_KEY"}).status, 10);
  std::vector<db::Task> open = world.open_cards();
  ASSERT_EQ(open.size(), 1u);
  const db::Task replace = open.front();
  ASSERT_EQ(replace.expects, db::Expects::Replace);

  world.stored(new_value);
  auto t = at_terminal(a, {"answer", replace.id}, "Paste ACME_API_KEY (input hidden): ", new_value);
  EXPECT_EQ(t.status, 1) << t.out;
  EXPECT_NE(
      t.out.find(fmt::format(
          "bramblekey: error: ACME_API_KEY was stored (card {0} answered), but not written into "
          "{1}: {1}/.env.local is a symlink; refusing to write a secret through it; once that is "
          "fixed, `bramblekey need ACME_API_KEY` there writes it; also updated ~/projects/b; "
          "~/projects/c still holds the OLD value (no standing grant for this key here; it will "
          "ask on its next `need`); fix those before revoking the old key; revoke the old key "
          "only once ~/projects/a has the new one\n",
          replace.id, a.string())),
      std::string::npos)
      << t.out;
  EXPECT_EQ(world.card(replace.id)->status, db::TaskStatus::Answered);
  EXPECT_EQ(world.env_value(b, "ACME_API_KEY"), new_value);
  EXPECT_EQ(world.env_value(c, "ACME_API_KEY"), old_value);
  EXPECT_EQ(test::read_file(a / "kept.env"), "ACME_API_KEY=" + old_value + "\n");
  world.expect_no_value_leaked({a / ".env.local", b / ".env.local", c / ".env.local"});
}

// A rotation is the person's own card: an agent can neither decline it (and
// so tell its next request "denied by the user") nor paste a key of its
// choosing into it.
TEST_F(Answer, ACardThePersonFiledIsAnsweredOnlyByThePerson) {
  store(a, "ACME_API_KEY", "acme-old-0123456789");
  ASSERT_EQ(world.person(a, {"rotate", "ACME_API_KEY"}).status, 10);
  std::vector<db::Task> open = world.open_cards();
  ASSERT_EQ(open.size(), 1u);
  const db::Task rotation = open.front();
  ASSERT_EQ(rotation.agent, "human");

  const std::string refusal =
      kStashWarning +
      "bramblekey: error: `bramblekey answer` is for a person at a terminal, not an agent: you "
      "filed this card yourself, so only you answer or decline it. Run it yourself.\n";
  world.stored("acme-agent-0123456789");
  struct Attempt {
    std::vector<std::string> args;
    std::string input;
  };
  for (const Attempt& at : std::vector<Attempt>{
           {{"answer", rotation.id, "--deny"}, ""},
           {{"answer", "--deny", "--note", "not needed"}, ""},
           {{"answer", rotation.id, "--stdin"}, "acme-agent-0123456789\n"},
       }) {
    auto r = world.agent(a, at.args, at.input);
    EXPECT_EQ(r.status, 1) << at.args.back();
    EXPECT_EQ(r.out, "") << at.args.back();
    EXPECT_EQ(r.err, refusal) << at.args.back();
    EXPECT_EQ(world.card(rotation.id)->status, db::TaskStatus::Pending) << at.args.back();
  }
  EXPECT_EQ(world.env_value(a, "ACME_API_KEY"), "acme-old-0123456789");
  // The agent's next request still waits on the person, and it is told so:
  // its link cannot answer this card.
  auto r = world.agent(a, {"need", "ACME_API_KEY"});
  EXPECT_EQ(r.status, 10) << r.out << r.err;
  EXPECT_EQ(r.out, "\u23f3 ACME_API_KEY pending \u2014 task " + rotation.id +
                       " \u2192 no link (only the user can answer it, in their own inbox)\n");
  EXPECT_TRUE(r.err.ends_with(
      "\nThe user is handling ACME_API_KEY themselves: only they can answer its card, in their "
      "own inbox, so there is no link to show them for it. Continue with other work and check "
      "back later: re-run this command, or `bramblekey tasks` shows the status.\n"))
      << r.err;

  r = world.person(a, {"answer", rotation.id, "--deny"});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out, kStashWarning + "\u2717 " + rotation.id + " denied\n");
  world.expect_no_value_leaked({a / ".env.local"});
}

// What an agent can pipe into its own card never makes a key that the stash,
// a bundle or a child of `run` could not give back whole: each paste is
// refused with the rule and changes nothing, and every command goes on
// working.
TEST_F(Answer, PastesOutsideTheValueRuleAreRefusedAndChangeNothing) {
  db::Task card = file(a, "EVIL_KEY");
  const fs::path stash_file = world.home() / "insecure-stash.json";
  auto stash_text = [&] {
    return fs::exists(stash_file) ? test::read_file(stash_file) : std::string("(no file)");
  };
  auto stores = [&] {
    db::Db db = db::Db::open(world.home() / "bramblekey.db");
    size_t n = 0;
    for (const db::AuditRow& row : db.recent_audit(1000))
      n += row.action == "store";
    return n;
  };
  const std::string before = stash_text();
  const std::string rule(value::kRule);
  const std::string not_text = "value is not valid UTF-8 text (" + rule + "). Not stored.";
  const std::string control = "value holds a control character (" + rule + "). Not stored.";
  const std::string too_long = "value is longer than 16384 bytes (" + rule + "). Not stored.";
  struct Case {
    const char* what;
    std::string pasted;
    std::string error;
  } cases[] = {
      {"a byte that is not UTF-8", "abcdefg\xff", not_text},
      {"a NUL", std::string("abc\0defgh", 9), control},
      {"an escape sequence", "abc\x1b[2Jdefg", control},
      {"one byte too many", std::string(16385, 'v'), too_long},
      {"1.2 MB", std::string(1200000, 'v'), too_long},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = world.agent(a, {"answer", card.id, "--stdin", "--skip-check"}, c.pasted);
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_NE(r.err.find("bramblekey: error: " + c.error + "\n"), std::string::npos) << r.err;
    EXPECT_EQ(r.out.find("stored"), std::string::npos) << r.out;
    EXPECT_EQ(world.card(card.id)->status, db::TaskStatus::Pending);
    EXPECT_EQ(stash_text(), before);
    EXPECT_EQ(stores(), 0u);
    EXPECT_FALSE(fs::exists(a / ".env.local"));
  }

  // Nothing was stored, so the card still waits, and the commands that read
  // every key still work.
  auto again = world.agent(a, {"need", "EVIL_KEY"});
  EXPECT_EQ(again.status, 10) << again.out << again.err;
  EXPECT_NE(again.out.find(card.id), std::string::npos) << again.out;
  world.stored("a-fine-value-at-last");
  auto fine =
      world.agent(a, {"answer", card.id, "--stdin", "--skip-check"}, "a-fine-value-at-last\n");
  ASSERT_EQ(fine.status, 0) << fine.out << fine.err;
  EXPECT_EQ(world.env_value(a, "EVIL_KEY"), "a-fine-value-at-last");
  auto listed = world.person(a, {"list"});
  EXPECT_EQ(listed.status, 0) << listed.out << listed.err;
  EXPECT_NE(listed.out.find("EVIL_KEY"), std::string::npos) << listed.out;
  auto t = world.terminal(world.user(), {"export"});
  ASSERT_TRUE(t->wait_for("passphrase: "));
  t->type("river stone lantern 42\n");
  ASSERT_TRUE(t->wait_for("again: "));
  t->type("river stone lantern 42\n");
  EXPECT_EQ(t->wait(), 0) << t->output();
  EXPECT_NE(t->output().find("\u2713 wrote "), std::string::npos) << t->output();
  world.keep_output(t->output());
  world.expect_no_value_leaked({a / ".env.local"});
}

// A terminal keeps 4095 bytes of a line and drops the rest without a word:
// a paste that long at the hidden prompt may be cut, and a cut key is
// another key, so it is not stored.
TEST_F(Answer, APasteTheTerminalMayHaveCutIsNotStored) {
  db::Task card = file(a, "LONG_TOKEN");
  const std::string pasted = "L" + std::string(4998, 'v') + "L";
  world.stored(pasted.substr(0, 4095));
  auto r = at_terminal(a, {"answer", card.id}, "Paste LONG_TOKEN (input hidden): ", pasted);
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_NE(r.out.find("bramblekey: error: a terminal passes at most 4095 bytes of one line, so "
                       "this paste may have been cut short. Not stored. Pipe a longer value in: "
                       "`bramblekey answer " +
                       card.id + " --stdin < FILE`"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(world.card(card.id)->status, db::TaskStatus::Pending);
  EXPECT_FALSE(fs::exists(world.home() / "insecure-stash.json"));

  // Marked as a paste, the line is cut all the same, and the end mark with
  // it: the prompt stops there, and what still comes (the Enter after the
  // paste) reaches no shell after it.
  test::PtyProcess t({"/bin/bash", "--norc", "--noprofile", "-c",
                      fmt::format("'{}' answer {}; echo \"status:$?\"; read -r next; echo "
                                  "\"next:[$next]\"",
                                  test::program().string(), card.id)},
                     world.base(a));
  ASSERT_TRUE(t.wait_for("Paste LONG_TOKEN (input hidden): ")) << t.output();
  t.type("\x1b[200~" + pasted + "\x1b[201~\r");
  ASSERT_TRUE(t.wait_for("status:1")) << t.output();
  t.type("probe\n");
  EXPECT_TRUE(t.wait_for("next:[")) << t.output();
  EXPECT_EQ(t.wait(), 0) << t.output();
  world.keep_output(t.output());
  EXPECT_NE(t.output().find("bramblekey: error: a terminal passes at most 4095 bytes of one line"),
            std::string::npos)
      << t.output();
  EXPECT_NE(t.output().find("next:[probe]"), std::string::npos) << t.output();
  EXPECT_EQ(world.card(card.id)->status, db::TaskStatus::Pending);
  EXPECT_FALSE(fs::exists(world.home() / "insecure-stash.json"));

  auto piped = world.agent(a, {"answer", card.id, "--stdin", "--skip-check"}, pasted);
  ASSERT_EQ(piped.status, 0) << piped.err;
  EXPECT_EQ(world.env_value(a, "LONG_TOKEN"), pasted);
  world.expect_no_value_leaked({a / ".env.local"});
}

// A second request merged into an open approval card: what the person reads
// at the prompt names every key that Allow then writes.
TEST_F(Answer, AMergedApprovalNamesEveryKeyItWrites) {
  for (const auto& [name, value] :
       {std::pair<std::string, std::string>{"OPENAI_API_KEY", "sk-test-0123456789ab"},
        {"ANTHROPIC_API_KEY", "sk-ant-test-0123456789"}}) {
    file(a, name);
    world.stored(value);
    auto r = world.agent(a, {"answer", "--stdin", "--skip-check"}, value + "\n");
    ASSERT_EQ(r.status, 0) << r.out << r.err;
  }
  fs::path b = world.project("b");
  db::Task first = file(b, "OPENAI_API_KEY");
  db::Task merged = file(b, "ANTHROPIC_API_KEY");
  ASSERT_EQ(merged.id, first.id);

  auto t = at_terminal(b, {"answer", merged.id}, "Allow? [y/N] (input hidden) ", "y");
  EXPECT_EQ(t.status, 0) << t.out;
  EXPECT_NE(t.out.find(fmt::format(
                "~/projects/b wants 2 keys\n  First time this directory asks for stored keys. "
                "\"Allow these\" writes exactly these into {}: OPENAI_API_KEY, "
                "ANTHROPIC_API_KEY. ",
                (b / ".env.local").string())),
            std::string::npos)
      << t.out;
  EXPECT_NE(t.out.find("  keys: OPENAI_API_KEY, ANTHROPIC_API_KEY\n"), std::string::npos) << t.out;
  EXPECT_TRUE(t.out.ends_with("\u2713 approved; injected OPENAI_API_KEY, ANTHROPIC_API_KEY\n"))
      << t.out;
  EXPECT_EQ(world.env_value(b, "OPENAI_API_KEY"), "sk-test-0123456789ab");
  EXPECT_EQ(world.env_value(b, "ANTHROPIC_API_KEY"), "sk-ant-test-0123456789");
  world.expect_no_value_leaked({a / ".env.local", b / ".env.local"});
}

// Whoever pasted a value, the "store" row names the card's agent; its detail
// says which way the value came in, and `list` points out the values that
// came through a channel an agent holds.
TEST_F(Answer, TheWayAPastedValueCameInIsOnTheRecord) {
  store(a, "ACME_API_KEY", "acme-agent-0123456789");
  db::Task typed = file(a, "ACME_OTHER_KEY");
  world.stored("acme-typed-0123456789");
  auto t = at_terminal(a, {"answer", typed.id},
                       "Paste ACME_OTHER_KEY (input hidden): ", "acme-typed-0123456789");
  ASSERT_EQ(t.status, 0) << t.out;

  const std::string by_agent = "pasted with `answer` by an agent or a script (no terminal)";
  const std::string at_terminal_text = "pasted with `answer` at a terminal";
  std::map<std::string, db::AuditRow> stores;
  for (const db::AuditRow& row : db::Db::open(world.home() / "bramblekey.db").recent_audit(100))
    if (row.action == "store") stores.emplace(*row.name, row);
  ASSERT_EQ(stores.size(), 2u);
  EXPECT_EQ(stores["ACME_API_KEY"].detail, by_agent);
  EXPECT_EQ(stores["ACME_OTHER_KEY"].detail, at_terminal_text);
  for (const auto& [name, row] : stores)
    EXPECT_EQ(row.agent, "claude-code") << name;

  auto audit = world.person(a, {"audit"});
  ASSERT_EQ(audit.status, 0) << audit.out;
  for (const std::string& detail : {by_agent, at_terminal_text})
    EXPECT_NE(audit.out.find(" claude-code  " + detail + "\n"), std::string::npos) << audit.out;

  auto list = world.person(a, {"list"});
  ASSERT_EQ(list.status, 0) << list.out;
  EXPECT_NE(
      list.out.find("\n  ACME_API_KEY@default: " + by_agent +
                    ", for claude-code in ~/projects/a, on " + stores["ACME_API_KEY"].ts + "\n"),
      std::string::npos)
      << list.out;
  EXPECT_EQ(list.out.find("ACME_OTHER_KEY@default:"), std::string::npos) << list.out;
  world.expect_no_value_leaked({a / ".env.local"});
}

// At a terminal, --stdin would show the pasted key as it is typed: it is
// read at the hidden prompt instead. From a pipe it reads the pipe.
TEST_F(Answer, StdinAtATerminalIsReadWithEchoOff) {
  db::Task card = file(a, "ACME_API_KEY");
  world.stored("acme-typed-0123456789");
  auto t = at_terminal(a, {"answer", card.id, "--stdin"},
                       "Paste ACME_API_KEY (input hidden): ", "acme-typed-0123456789");
  EXPECT_EQ(t.status, 0) << t.out;
  EXPECT_NE(t.out.find("\u2713 ACME_API_KEY stored in the insecure-file stash"), std::string::npos)
      << t.out;
  EXPECT_EQ(world.env_value(a, "ACME_API_KEY"), "acme-typed-0123456789");
  world.expect_no_value_leaked({a / ".env.local"});
}

// The way the hidden prompt names for a key file, `answer ID --stdin <
// key.pem`, is the person's at their own terminal whatever the card: their
// paste is recorded as made at a terminal, and it may answer a card of
// another directory or one they filed themselves. An agent's is refused
// there as before, and recorded as an agent's where it may answer.
TEST_F(Answer, AValuePipedInAtThePersonsTerminalIsThePersons) {
  enum class Card { Ordinary, OtherDirectory, Rotation };
  struct Case {
    const char* what;
    Card card;
    bool from_pipe;
    bool agent;
    std::string refused;  // the reason of the refusal; empty when stored
  } cases[] = {
      {"an ordinary card, from a file", Card::Ordinary, false, false, ""},
      {"an ordinary card, from a pipe", Card::Ordinary, true, false, ""},
      {"another directory's card, from a file", Card::OtherDirectory, false, false, ""},
      {"another directory's card, from a pipe", Card::OtherDirectory, true, false, ""},
      {"a rotation, from a file", Card::Rotation, false, false, ""},
      {"a rotation, from a pipe", Card::Rotation, true, false, ""},
      {"an agent, an ordinary card", Card::Ordinary, true, true, ""},
      {"an agent, another directory's card", Card::OtherDirectory, false, true,
       "this card belongs to another directory"},
      {"an agent, a rotation", Card::Rotation, true, true,
       "you filed this card yourself, so only you answer or decline it"},
  };
  fs::path b = world.project("b");
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string name = fmt::format("ACME_{}_KEY", n);
    const std::string value = fmt::format("acme-piped-{}-0123456789", n++);
    fs::path home_of_card = c.card == Card::OtherDirectory ? b : a;
    db::Task card;
    if (c.card == Card::Rotation) {
      store(a, name, "acme-old-0123456789");
      ASSERT_EQ(world.person(a, {"rotate", name}).status, 10);
      for (const db::Task& t : world.open_cards())
        if (t.name == name) card = t;
    } else {
      card = file(home_of_card, name);
    }
    ASSERT_EQ(card.name, name);
    world.stored(value);
    const fs::path key_file = world.user() / (name + ".txt");
    test::write_file(key_file, value + "\n");
    const std::string program = test::program().string();
    std::string command =
        c.from_pipe
            ? fmt::format("cat '{}' | '{}' answer {} --stdin", key_file.string(), program, card.id)
            : fmt::format("'{}' answer {} --stdin < '{}'", program, card.id, key_file.string());
    test::ProcessOptions o = world.base(a);
    if (c.agent) o.env["CLAUDECODE"] = "1";
    test::PtyProcess t({"/bin/sh", "-c", command}, o);
    int status = t.wait();
    world.keep_output(t.output());
    if (!c.refused.empty()) {
      EXPECT_EQ(status, 1) << t.output();
      EXPECT_EQ(t.output(),
                kStashWarning +
                    fmt::format("bramblekey: error: `bramblekey answer` is for a person at a "
                                "terminal, not an agent: {}; it was taken for an agent because "
                                "CLAUDECODE is set in its environment. Run it yourself.\n",
                                c.refused));
      EXPECT_EQ(world.card(card.id)->status, db::TaskStatus::Pending);
      EXPECT_NE(world.env_value(home_of_card, name), value);
      continue;
    }
    EXPECT_EQ(status, 0) << t.output();
    EXPECT_NE(t.output().find(fmt::format("\u2713 {} stored in the insecure-file stash", name)),
              std::string::npos)
        << t.output();
    EXPECT_EQ(world.card(card.id)->status, db::TaskStatus::Answered);
    EXPECT_EQ(world.env_value(home_of_card, name), value);
    std::optional<std::string> detail;
    for (const db::AuditRow& row : db::Db::open(world.home() / "bramblekey.db").recent_audit(100))
      if (row.action == "store" && row.name == name && !detail) detail = row.detail;
    EXPECT_EQ(detail, c.agent ? "pasted with `answer` by an agent or a script (no terminal)"
                              : "pasted with `answer` at a terminal");
  }
  world.expect_no_value_leaked(
      {a / ".env.local", b / ".env.local"});
}

}  // namespace
}  // namespace bramblekey::e2e
