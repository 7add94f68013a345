// `ask` through the built program: the card it files, the one notice, the
// wait for the person's answer and the state it reports.
#include <fmt/core.h>
#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <regex>
#include <thread>

#include "core/db/db.hpp"
#include "support/desktop_bus.hpp"
#include "support/stand_in_inbox.hpp"
#include "support/support.hpp"

namespace bramblekey {
namespace {

using test::TempDir;
namespace fs = std::filesystem;

class Ask : public ::testing::Test {
 protected:
  void SetUp() override {
    if (bus.address().empty()) GTEST_SKIP() << "needs dbus-daemon";
    fake = std::make_unique<test::FakeNotifications>(bus.address());
    ASSERT_TRUE(fake->owns_name());
    fs::create_directories(project);
    test::write_file(home / "config.toml", fmt::format("inbox_port = {}\n", inbox.port()));
  }

  // The project directory lies under the HOME given here, which is why notices can show it as
  // ~/proj.
  test::ProcessResult ask(std::vector<std::string> args) {
    args.insert(args.begin(), "ask");
    test::ProcessOptions o;
    o.env = {{"BRAMBLEKEY_HOME", home.string()},
             {"BRAMBLEKEY_STASH", "insecure-file"},
             {"BRAMBLEKEY_AGENT", "my-bot"},
             {"HOME", tmp.path().string()},
             {"DBUS_SESSION_BUS_ADDRESS", bus.address()}};
    o.cwd = project;
    return test::run_program(args, o);
  }

  // Runs `ask` with `args` in the background; `answer` changes the card (as
  // a person elsewhere would) once it is filed.
  test::ProcessResult ask_while(std::vector<std::string> args,
                                const std::function<void(db::Db&, const db::Task&)>& answer) {
    test::ProcessResult r;
    // A blocking run does not return until the card is settled or time runs out, so it needs its
    // own thread. The thread writes r, which may be read only after the join.
    std::thread t([&] { r = ask(args); });
    std::optional<db::Task> card;
    test::eventually([&] {
      // The program creates the database itself, so until the first card is filed there may be
      // nothing to open.
      if (fs::exists(home / "bramblekey.db")) {
        db::Db db = db::Db::open(home / "bramblekey.db");
        auto open = db.list_tasks(std::nullopt, true);
        if (!open.empty()) card = open.back();
      }
      return card.has_value();
    });
    if (card) {
      db::Db db = db::Db::open(home / "bramblekey.db");
      answer(db, *card);
    }
    // Reached even when no card turned up, because destroying a thread that is still joinable ends
    // the whole test process. The missing card is reported only afterwards.
    t.join();
    EXPECT_TRUE(card) << "no card was filed";
    return r;
  }

  std::vector<db::Task> cards() {
    db::Db db = db::Db::open(home / "bramblekey.db");
    return db.list_tasks(std::nullopt, false);
  }

  // "⏳ title — task h_xxxxxx → http://127.0.0.1:PORT/p/h_xxxxxx?t=h_xxxxxx.<64 hex>"
  std::regex line(const std::string& mark, const std::string& title) {
    // The \1 back-references require the id captured after "task" to recur in the path and at the
    // start of the token. The title goes in unescaped, so it must hold no regex metacharacters.
    return std::regex(mark + " " + title +
                      " \u2014 task (h_[0-9a-f]{6}) \u2192 http://127\\.0\\.0\\.1:" +
                      std::to_string(inbox.port()) + "/p/\\1\\?t=\\1\\.[0-9a-f]{64}\n");
  }

  // Declaration order matters: home and project are built from tmp, and inbox and bus use those
  // paths. Destruction runs in reverse, so fake goes before its bus and the directory goes last.
  TempDir tmp;
  fs::path home = tmp / "home";
  fs::path project = tmp / "proj";
  test::StandInInbox inbox{home};
  test::PrivateBus bus{tmp.path()};
  std::unique_ptr<test::FakeNotifications> fake;
};

TEST_F(Ask, TheSameAskTwiceIsOneCardAnnouncedOnce) {
  auto first = ask({"Add the DNS record", "--why", "mail must verify", "--step", "Open DNS",
                    "--step", "Add TXT"});
  auto second = ask({"Add the DNS record", "--why", "mail must verify", "--step", "Open DNS",
                     "--step", "Add TXT"});
  EXPECT_EQ(first.status, 10) << first.err;
  EXPECT_EQ(second.status, 10) << second.err;
  std::smatch m1, m2;
  ASSERT_TRUE(std::regex_match(first.out, m1, line("\u23f3", "Add the DNS record"))) << first.out;
  ASSERT_TRUE(std::regex_match(second.out, m2, line("\u23f3", "Add the DNS record"))) << second.out;
  EXPECT_EQ(m1[1], m2[1]);
  ASSERT_EQ(cards().size(), 1u);
  EXPECT_EQ(cards()[0].steps, (std::vector<std::string>{"Open DNS", "Add TXT"}));

  auto shown = fake->wait_for(1);
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].summary, "Add the DNS record");
  // The notice links to /t/ and the bare id, without the token that the printed /p/ link carries.
  EXPECT_EQ(shown[0].body, fmt::format("~/proj \u00b7 my-bot\nhttp://127.0.0.1:{}/t/{}",
                                       inbox.port(), m1[1].str()));
  // A different request is another card, announced on its own.
  auto other = ask({"Add the DNS record", "--expects", "text"});
  EXPECT_EQ(other.status, 10);
  EXPECT_EQ(cards().size(), 2u);
  // Two notices after three runs also confirms that the repeated request announced nothing.
  EXPECT_EQ(fake->wait_for(2).size(), 2u);
}

TEST_F(Ask, AnOverdueCardIsExpiredRatherThanReported) {
  auto first = ask({"Rotate the webhook secret"});
  ASSERT_EQ(first.status, 10);
  {
    // The inner scope closes this connection before the program runs again.
    db::Db db = db::Db::open(home / "bramblekey.db");
    db.run("UPDATE tasks SET deadline = '2000-01-01T00:00:00Z'");
  }
  // The same request would normally return the existing card, but an overdue one is marked expired
  // and a fresh card takes its place.
  auto again = ask({"Rotate the webhook secret"});
  EXPECT_EQ(again.status, 10);
  auto all = cards();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].status, db::TaskStatus::Expired);
  EXPECT_EQ(all[1].status, db::TaskStatus::Pending);
  EXPECT_NE(again.out.find(all[1].id), std::string::npos);
}

TEST_F(Ask, BlockingReportsTheAnswerTheStateAndItsExitCode) {
  struct Case {
    const char* what;
    std::vector<std::string> args;
    std::function<void(db::Db&, const db::Task&)> answer;
    std::string mark;
    std::string note_line;
    int status;
  } cases[] = {
      {"confirmed with a text answer",
       {"Name the bucket", "--expects", "text", "--blocking", "--timeout", "30"},
       [](db::Db& db, const db::Task& t) {
         db.close_task_if_open(t.id, db::TaskStatus::Answered, "assets-prod");
       },
       "\u2713",
       "  note: assets-prod\n",
       0},
      {"denied",
       {"Enable billing", "--blocking", "--timeout", "30"},
       [](db::Db& db, const db::Task& t) {
         db.close_task_if_open(t.id, db::TaskStatus::Denied, std::nullopt);
       },
       "\u2717",
       "",
       20},
      {"past its deadline",
       {"Accept the terms", "--blocking", "--timeout", "30"},
       [](db::Db& db, const db::Task&) {
         // The filter leaves cards settled by earlier cases alone. The 30-second timeout is far
         // off, so the deadline is what ends this wait.
         db.run("UPDATE tasks SET deadline = '2000-01-01T00:00:00Z' WHERE status = 'pending'");
       },
       "\u231b",
       "",
       30},
      // A zero timeout is out of time at its first look at the card.
      {"out of time",
       {"Press the button", "--blocking", "--timeout", "0"},
       [](db::Db&, const db::Task&) {},
       "\u23f3",
       "",
       10},
  };
  for (const Case& c : cases) {
    auto r = ask_while(c.args, c.answer);
    EXPECT_EQ(r.status, c.status) << c.what << ": " << r.err;
    // If there is no newline, npos + 1 wraps to 0, leaving first_line empty so that the match
    // below fails.
    std::string first_line = r.out.substr(0, r.out.find('\n') + 1);
    EXPECT_TRUE(std::regex_match(first_line, line(c.mark, c.args[0]))) << c.what << ": " << r.out;
    // An empty note_line means nothing may follow the first line.
    EXPECT_EQ(r.out.substr(first_line.size()), c.note_line) << c.what;
  }
}

TEST_F(Ask, JsonHoldsTheLinkAndTheCard) {
  auto r = ask({"Add the DNS record", "--url", "https://dns.example.com", "--json"});
  EXPECT_EQ(r.status, 10);
  ASSERT_EQ(r.out.back(), '\n');
  auto doc = nlohmann::json::parse(r.out);
  ASSERT_EQ(doc.size(), 2u);
  // Parsed objects iterate in key order, so this checks the name, not the printed order; the dump
  // comparison at the end covers that.
  EXPECT_EQ(doc.begin().key(), "inbox");
  const auto& task = doc["task"];
  EXPECT_EQ(task.size(), 18u);
  EXPECT_EQ(task["kind"], "human");
  EXPECT_EQ(task["status"], "pending");
  EXPECT_EQ(task["expects"], "confirm");
  EXPECT_EQ(task["url"], "https://dns.example.com");
  // An unanswered card carries note as an explicit null instead of omitting the key.
  EXPECT_EQ(task["note"], nullptr);
  std::string id = task["id"];
  EXPECT_TRUE(std::regex_match(
      doc["inbox"].get<std::string>(),
      std::regex(fmt::format("http://127\\.0\\.0\\.1:{}/p/{}\\?t={}\\.[0-9a-f]{{64}}", inbox.port(),
                             id, id))))
      << doc["inbox"];
  // Pretty-printed with two spaces, keys in byte order at every level.
  EXPECT_EQ(r.out, doc.dump(2) + "\n");
}

TEST_F(Ask, ATimeoutWithoutBlockingIsAUsageError) {
  auto r = ask({"Add the DNS record", "--timeout", "5"});
  EXPECT_EQ(r.status, 2);
  // With no database file, the arguments were refused before anything was filed.
  EXPECT_FALSE(fs::exists(home / "bramblekey.db"));
  // Blocking is given this time, so the negative number alone causes the refusal.
  r = ask({"Add the DNS record", "--blocking", "--timeout", "-1"});
  EXPECT_EQ(r.status, 2);
  EXPECT_FALSE(fs::exists(home / "bramblekey.db"));
}

// Values other than "confirm" and "text" are accepted and stored unchanged.
TEST_F(Ask, AnExpectsTextOfTheAgentsOwnIsFiledAsGiven) {
  auto r = ask({"Add the DNS record", "--expects", "yes-please", "--json"});
  EXPECT_EQ(r.status, 10) << r.err;
  auto doc = nlohmann::json::parse(r.out);
  EXPECT_EQ(doc["task"]["expects"], "yes-please");
}

}  // namespace
}  // namespace bramblekey
