// `need` through the built program, as an agent runs it: the lines and the
// document it prints, the hint, the exit codes, and when it leaves the inbox
// alone.
#include <nlohmann/json.hpp>

#include "core/db/transaction.hpp"
#include "core/need/request.hpp"
#include "core/registry.hpp"
#include "core/stash/file.hpp"
#include "core/tasks/card.hpp"
#include "core/tasks/rotate.hpp"
#include "support/support.hpp"
#include "world.hpp"

namespace bramblekey::e2e {
namespace {

const std::string kRunningHint =
    "\nTell the user to open the link above: it works as-is for pasting a missing key. If the "
    "card is an approval (a stored key waiting for this directory's yes), the user approves it "
    "from the desktop notification or by running `bramblekey open` in a terminal. Continue with "
    "other work; `bramblekey tasks` shows the status.\n";
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);)
    out.push_back(l);
  return out;
}

class Need : public ::testing::Test {
 protected:
  void SetUp() override { app = world.project("app", true); }

  // Stores `value` for NAME in `project` the way a person does: the agent's
  // card answered with `answer --stdin` (with no provider asked about it).
  void store(const fs::path& project, const std::string& name, const std::string& value) {
    auto filed = world.agent(project, {"need", name});
    ASSERT_EQ(filed.status, 10) << filed.out << filed.err;
    world.stored(value);
    auto answered = world.agent(project, {"answer", "--stdin", "--skip-check"}, value + "\n");
    ASSERT_EQ(answered.status, 0) << answered.out << answered.err;
  }

  // Runs a blocking `need`; once the card for `name` is filed, its deadline
  // passes and another process sweeps it, as any command reading cards does.
  // The two are one transaction: a waiter that saw the past deadline first
  // would sweep the card itself, and this process would find none to sweep.
  test::ProcessResult expire_while_waiting(const std::vector<std::string>& args,
                                           const std::string& name) {
    test::ProcessResult r;
    std::thread agent([&] { r = world.agent(app, args); });
    bool expired = false;
    test::eventually([&] {
      db::Db db = db::Db::open(world.home() / "bramblekey.db");
      for (const db::Task& t : db.list_tasks(std::nullopt, true)) {
        if (t.name != name) continue;
        db::Transaction tx(db);
        db.run("UPDATE tasks SET deadline = '2000-01-01T00:00:00Z' WHERE id = ?1", t.id);
        expired = db.expire_overdue() > 0;
        tx.commit();
      }
      return expired;
    });
    agent.join();
    EXPECT_TRUE(expired) << "no card for " << name;
    return r;
  }

  std::string pending_line(const std::string& name, const std::string& out) {
    for (const std::string& l : lines(out))
      if (l.rfind("\u23f3 " + name + " ", 0) == 0) return l;
    return {};
  }

  World world;
  fs::path app;
};

TEST_F(Need, InjectedNamesPrintOnlyTheirLinesAndLeaveTheInboxAlone) {
  auto r = world.agent(app, {"need", "SESSION_SECRET", "JWT_SECRET", "--blocking"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "\u2713 SESSION_SECRET generated and injected \u2192 .env.local\n"
            "\u2713 JWT_SECRET generated and injected \u2192 .env.local\n");
  EXPECT_EQ(r.err, kStashWarning);
  r = world.agent(app, {"need", "SESSION_SECRET"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "\u2713 SESSION_SECRET injected \u2192 .env.local\n");
  // No inbox was started, and nothing was announced.
  EXPECT_TRUE(world.inbox_pids().empty());
  EXPECT_FALSE(fs::exists(world.home() / "inbox.proof.key"));
  EXPECT_NE(test::read_file(app / ".gitignore").find("\n.env.local\n"), std::string::npos);
}

// Racing requests for a key with a generation rule make one value, which the
// stash and the env file both hold.
TEST_F(Need, RacingRequestsGenerateAKeyOnce) {
  // A lost race is a matter of timing: several rounds, each in a project of
  // its own (the generated key's identity is the project's).
  std::vector<fs::path> rounds;
  const int round_count = test::kSanitized ? 3 : 8;
  const int racers = test::kSanitized ? 12 : 24;
  for (int round = 0; round < round_count; ++round) {
    fs::path project = world.project(fmt::format("race{}", round));
    rounds.push_back(project);
    std::vector<int> statuses = test::race(racers, [&](int) {
      return world.agent(project, {"need", "SESSION_SECRET"}).status;
    });
    for (int st : statuses)
      EXPECT_EQ(st, 0);
  }

  test::ScopedEnv home("BRAMBLEKEY_HOME", world.home().string());
  db::Db db = db::Db::open_default();
  std::vector<db::AuditRow> audit = db.recent_audit(100000);
  stash::FileStash stash = stash::FileStash::create();
  for (const fs::path& project : rounds) {
    int stores = 0;
    for (const db::AuditRow& row : audit)
      if (row.action == "store" && row.name == "SESSION_SECRET" && row.project == project.string())
        ++stores;
    EXPECT_EQ(stores, 1) << project;
    std::optional<Secret> value = stash.get(
        stash::stash_key("SESSION_SECRET", need::project_identity(fs::canonical(project))));
    ASSERT_TRUE(value);
    std::string env = test::read_file(project / ".env.local");
    EXPECT_NE(env.find("SESSION_SECRET=" + std::string(value->view()) + "\n"), std::string::npos)
        << project << ": the env file does not hold the stored value";
  }
}

// Every way a generated key is made takes the key's lock: approvals and
// requests racing to make it make one value, and so do requests racing to
// renew it once the person asked to rotate it. The stash and the env file
// hold that one value.
TEST_F(Need, ApprovalsAndRequestsRacingForAGeneratedKeyMakeOneValue) {
  const int round_count = test::kSanitized ? 2 : 5;
  const int approvals = test::kSanitized ? 3 : 4;
  const int requests = test::kSanitized ? 3 : 4;
  test::ScopedEnv home("BRAMBLEKEY_HOME", world.home().string());
  config::Config cfg = config::Config::load({});
  auto stores = [&](const fs::path& project) {
    int n = 0;
    db::Db db = db::Db::open_default();
    for (const db::AuditRow& row : db.recent_audit(100000))
      n += row.action == "store" && row.name == "SESSION_SECRET" && row.project == project.string();
    return n;
  };
  auto expect_one_value = [&](const fs::path& project, const std::string& identity) {
    stash::FileStash stash = stash::FileStash::create();
    std::optional<Secret> value = stash.get(stash::stash_key("SESSION_SECRET", identity));
    ASSERT_TRUE(value) << project;
    EXPECT_EQ(World::env_value(project, "SESSION_SECRET"), std::string(value->view()))
        << project << ": the env file does not hold the stored value";
  };
  for (int round = 0; round < round_count; ++round) {
    fs::path project = world.project(fmt::format("race{}", round));
    const std::string identity = need::project_identity(fs::canonical(project));
    std::vector<std::string> cards;
    {
      db::Db db = db::Db::open_default();
      stash::FileStash stash = stash::FileStash::create();
      tasks::Ctx ctx{tasks::Probe::Skip{}, cfg, db, stash};
      // Each run of a program that asked for the key files a one-time card.
      for (int i = 0; i < approvals; ++i)
        cards.push_back(tasks::create_approval_task(ctx, project, "run",
                                                    {"SESSION_SECRET@" + identity},
                                                    tasks::ApprovalGroup::Once)
                            .id);
    }
    std::vector<int> statuses = test::race(approvals + requests, [&](int i) {
      if (i < approvals) return world.person(project, {"answer", cards[i], "--allow"}).status;
      return world.agent(project, {"need", "SESSION_SECRET"}).status;
    });
    for (int st : statuses)
      EXPECT_EQ(st, 0);
    EXPECT_EQ(stores(project), 1) << project;
    expect_one_value(project, identity);

    {
      db::Db db = db::Db::open_default();
      stash::FileStash stash = stash::FileStash::create();
      tasks::Ctx ctx{tasks::Probe::Skip{}, cfg, db, stash};
      tasks::rotate(ctx, project, "human", "SESSION_SECRET", identity);
    }
    statuses = test::race(requests, [&](int) {
      return world.agent(project, {"need", "SESSION_SECRET"}).status;
    });
    for (int st : statuses)
      EXPECT_EQ(st, 0);
    EXPECT_EQ(stores(project), 2) << project;
    expect_one_value(project, identity);
  }
}

TEST_F(Need, APendingNameFilesACardLinkedForTheAgentAndStartsTheInbox) {
  auto r = world.agent(app, {"need", "ACME_API_KEY", "--why", "the demo calls Acme", "--step",
                             "Open the dashboard", "--step", "Create a key"});
  EXPECT_EQ(r.status, 10) << r.err;
  auto cards = world.open_cards();
  ASSERT_EQ(cards.size(), 1u);
  const db::Task& card = cards[0];
  EXPECT_EQ(card.why, "the demo calls Acme");
  EXPECT_EQ(card.steps, (std::vector<std::string>{"Open the dashboard", "Create a key"}));
  std::regex line(fmt::format(
      "\u23f3 ACME_API_KEY pending \u2014 task {0} \u2192 http://127\\.0\\.0\\.1:{1}/p/{0}\\?t={0}"
      "\\.[0-9a-f]{{64}}\n",
      card.id, world.port()));
  EXPECT_TRUE(std::regex_match(r.out, line)) << r.out;
  EXPECT_EQ(r.err, kStashWarning + kRunningHint);
  EXPECT_EQ(world.inbox_pids().size(), 1u);
}

TEST_F(Need, UrlIsTheCardsLinkOnlyForANameTheRegistryDoesNotKnowAsTheHelpSays) {
  auto help = world.agent(app, {"need", "--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("--url URL                   Where to get it, for a name the registry "
                          "does not know (a registry name keeps its own page)\n"),
            std::string::npos)
      << help.out;
  const std::string mine = "https://dash.example.com/mine";
  for (const char* name : {"OPENAI_API_KEY", "ACME_API_KEY"}) {
    auto r = world.agent(app, {"need", name, "--url", mine});
    EXPECT_EQ(r.status, 10) << r.err;
  }
  std::map<std::string, std::optional<std::string>> url;
  for (const db::Task& card : world.open_cards())
    url[card.name.value_or("")] = card.url;
  EXPECT_EQ(url["OPENAI_API_KEY"], registry::lookup("OPENAI_API_KEY")->url);
  EXPECT_NE(url["OPENAI_API_KEY"], mine);
  EXPECT_EQ(url["ACME_API_KEY"], mine);
}

// The notice about a port another program holds is given once; the card's
// line then says there is no link instead of repeating it.
TEST_F(Need, APortHeldByAnotherProgramIsToldOnceAndTheLineHasNoLink) {
  test::StandInInbox stranger(world.home(), test::StandInInbox::Kind::Foreign);
  test::write_file(world.home() / "config.toml", fmt::format("inbox_port = {}\n", stranger.port()));
  auto r = world.agent(app, {"need", "ACME_API_KEY"});
  EXPECT_EQ(r.status, 10) << r.err;
  auto cards = world.open_cards();
  ASSERT_EQ(cards.size(), 1u);
  EXPECT_EQ(r.out, fmt::format("\u23f3 ACME_API_KEY pending \u2014 task {} \u2192 no link (the "
                               "inbox port is held by another program; see above)\n",
                               cards[0].id));
  EXPECT_EQ(r.err,
            kStashWarning +
                fmt::format("bramblekey: port {} is held by another process \u2014 it failed the "
                            "inbox ownership check, so nothing was sent to it.\nStop that process "
                            "or set inbox_port in {}.\n",
                            stranger.port(), (world.home() / "config.toml").string()) +
                // `open` would meet the same port: the hint says what works.
                fmt::format("\nThere is no inbox link: another process holds the inbox port "
                            "(see the message above), so `bramblekey open` cannot start the "
                            "inbox either. Tell the user to stop that process or change "
                            "inbox_port in {}; until then they can answer in a terminal with "
                            "`bramblekey answer`. Continue with other work; re-run this command "
                            "or `bramblekey tasks` to check.\n",
                            (world.home() / "config.toml").string()));
  // A step asked of the person: the same.
  r = world.agent(app, {"ask", "Add the DNS record"});
  EXPECT_EQ(r.status, 10) << r.err;
  EXPECT_TRUE(
      r.out.ends_with(" \u2192 no link (the inbox port is held by another program; see "
                      "above)\n"))
      << r.out;
  EXPECT_EQ(r.err.find("(often a bramblekey inbox"), std::string::npos) << r.err;
}

// A card that no link can answer has none in the document either: the
// document says what the line says, in the directory that rotated the key
// and in another that holds it.
TEST_F(Need, ACardOnlyThePersonCanAnswerHasNoLinkInTheDocumentEither) {
  fs::path other = world.project("other", true);
  store(app, "ACME_API_KEY", "acme-value-0123456789");
  ASSERT_EQ(world.agent(other, {"need", "ACME_API_KEY"}).status, 10);
  auto allowed = world.person(other, {"answer", "--allow"});
  ASSERT_EQ(allowed.status, 0) << allowed.out;
  ASSERT_EQ(world.env_value(other, "ACME_API_KEY"), "acme-value-0123456789");
  auto rotated = world.person(app, {"rotate", "ACME_API_KEY"});
  ASSERT_EQ(rotated.status, 10) << rotated.out;
  const std::string no_link = "no link (only the user can answer it, in their own inbox)";
  for (const fs::path& dir : {app, other}) {
    SCOPED_TRACE(dir.filename().string());
    auto r = world.agent(dir, {"need", "ACME_API_KEY"});
    EXPECT_EQ(r.status, 10) << r.err;
    EXPECT_TRUE(pending_line("ACME_API_KEY", r.out).ends_with(" \u2192 " + no_link)) << r.out;
    r = world.agent(dir, {"need", "--json", "ACME_API_KEY"});
    EXPECT_EQ(r.status, 10) << r.err;
    auto doc = nlohmann::json::parse(r.out);
    ASSERT_EQ(doc["results"].size(), 1u);
    EXPECT_EQ(doc["results"][0]["inbox"], no_link) << r.out;
  }
}

// A value written whose record then fails is reported as written, with the
// failure after it; it is not taken for a value that never went out.
TEST_F(Need, AValueWrittenButNotRecordedIsReportedAsBoth) {
  store(app, "ACME_API_KEY", "acme-value-0123456789");
  fs::remove(app / ".env.local");
  auto audit_rows = [&] {
    db::Db db = db::Db::open(world.home() / "bramblekey.db");
    return db.recent_audit(1000).size();
  };
  {
    db::Db db = db::Db::open(world.home() / "bramblekey.db");
    db.exec(
        "CREATE TRIGGER no_room BEFORE INSERT ON audit WHEN NEW.action = 'inject' BEGIN "
        "SELECT RAISE(ABORT, 'no room for this row'); END");
  }
  size_t rows = audit_rows();
  for (bool json : {false, true}) {
    std::vector<std::string> args{"need", "ACME_API_KEY"};
    if (json) args.push_back("--json");
    auto r = world.agent(app, args);
    EXPECT_EQ(r.status, 1) << r.err;
    if (json)
      EXPECT_EQ(nlohmann::json::parse(r.out)["results"][0]["status"], "injected") << r.out;
    else
      EXPECT_EQ(r.out, "\u2713 ACME_API_KEY injected \u2192 .env.local\n");
    std::string error = fmt::format(
        "bramblekey: error: ACME_API_KEY was written to {}, but the delivery could not be "
        "recorded: ",
        (app / ".env.local").string());
    size_t at = r.err.find(error);
    ASSERT_NE(at, std::string::npos) << r.err;
    EXPECT_NE(r.err.find("no room for this row", at), std::string::npos) << r.err;
    EXPECT_EQ(test::read_file(app / ".env.local"), "ACME_API_KEY=acme-value-0123456789\n");
  }
  EXPECT_EQ(audit_rows(), rows);
  world.expect_no_value_leaked({app / ".env.local"});
}

// The same for a value the request makes itself and for one the person
// pastes: stored and written, so the error says so.
TEST_F(Need, AGeneratedOrPastedValueWrittenButNotRecordedIsReportedAsBoth) {
  auto filed = world.agent(app, {"need", "ACME_API_KEY"});
  ASSERT_EQ(filed.status, 10) << filed.err;
  std::vector<db::Task> open = world.open_cards();
  ASSERT_EQ(open.size(), 1u);
  db::Db::open(world.home() / "bramblekey.db")
      .exec(
          "CREATE TRIGGER no_room BEFORE INSERT ON audit WHEN NEW.action = 'inject' BEGIN "
          "SELECT RAISE(ABORT, 'no room for this row'); END");
  auto said_written = [&](const test::ProcessResult& r, const std::string& name) {
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    std::string error = fmt::format(
        "bramblekey: error: {} was written to {}, but the delivery could not be recorded: ", name,
        (app / ".env.local").string());
    size_t at = r.err.find(error);
    ASSERT_NE(at, std::string::npos) << r.err;
    EXPECT_NE(r.err.find("no room for this row", at), std::string::npos) << r.err;
    EXPECT_NE(test::read_file(app / ".env.local").find(name + "="), std::string::npos);
  };

  said_written(world.agent(app, {"need", "SESSION_SECRET"}), "SESSION_SECRET");
  const std::string pasted = "acme-pasted-0123456789";
  world.stored(pasted);
  said_written(world.agent(app, {"answer", open[0].id, "--stdin"}, pasted + "\n"), "ACME_API_KEY");
  EXPECT_EQ(world.card(open[0].id)->status, db::TaskStatus::Answered);
  world.expect_no_value_leaked({app / ".env.local"});
}

// A value stored whose env file then refuses it (a link, never written
// through) is reported as stored and not written, with the way to finish,
// which works once the link is gone; the inbox shows the card answered
// rather than offering it again.
TEST_F(Need, AGeneratedOrPastedValueStoredButNotWrittenIsReportedAsBoth) {
  ASSERT_EQ(world.agent(app, {"need", "ACME_API_KEY"}).status, 10);
  ASSERT_EQ(world.agent(app, {"need", "OTHER_TOKEN"}).status, 10);
  std::vector<db::Task> open = world.open_cards();
  ASSERT_EQ(open.size(), 2u);
  if (open[0].name != "ACME_API_KEY") std::swap(open[0], open[1]);
  test::write_file(app / "elsewhere.env", "");
  fs::create_symlink("elsewhere.env", app / ".env.local");
  auto said = [&](const std::string& key, const std::string& card, const std::string& name) {
    return fmt::format(
        "{} was stored{}, but not written into {}: {}/.env.local is a symlink; refusing to write "
        "a secret through it; once that is fixed, `bramblekey need {}` there writes it",
        key, card.empty() ? "" : fmt::format(" (card {} answered)", card), app.string(),
        app.string(), name);
  };

  auto r = world.agent(app, {"need", "SESSION_SECRET"});
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  const std::string generated = "SESSION_SECRET@" + need::project_identity(fs::canonical(app));
  EXPECT_NE(r.err.find("bramblekey: error: " + said(generated, "", "SESSION_SECRET") + "\n"),
            std::string::npos)
      << r.err;

  const std::string pasted = "acme-pasted-0123456789", other = "other-pasted-0123456789";
  world.stored(pasted);
  world.stored(other);
  r = world.agent(app, {"answer", open[0].id, "--stdin"}, pasted + "\n");
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_NE(
      r.err.find("bramblekey: error: " + said("ACME_API_KEY", open[0].id, "ACME_API_KEY") + "\n"),
      std::string::npos)
      << r.err;
  test::http::Reply page = world.paste_in_inbox(open[1].id, other);
  EXPECT_EQ(page.status, 200) << page.head;
  EXPECT_NE(
      page.body.find("<div class=err>" +
                     text::escape_markup(said("OTHER_TOKEN", open[1].id, "OTHER_TOKEN"), true) +
                     "</div>"),
      std::string::npos)
      << page.body;
  EXPECT_NE(page.body.find("This task is answered."), std::string::npos) << page.body;
  EXPECT_EQ(page.body.find("<textarea"), std::string::npos) << page.body;
  for (const db::Task& card : open)
    EXPECT_EQ(world.card(card.id)->status, db::TaskStatus::Answered) << card.id;
  EXPECT_EQ(test::read_file(app / "elsewhere.env"), "");

  fs::remove(app / ".env.local");
  for (const auto& [name, value] :
       {std::pair<std::string, std::string>{"ACME_API_KEY", pasted}, {"OTHER_TOKEN", other}}) {
    r = world.agent(app, {"need", name});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out, "\u2713 " + name + " injected \u2192 .env.local\n");
    EXPECT_EQ(world.env_value(app, name), value);
  }
  r = world.agent(app, {"need", "SESSION_SECRET"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.out, "\u2713 SESSION_SECRET injected \u2192 .env.local\n");
  world.expect_no_value_leaked({app / ".env.local"});
}

TEST_F(Need, PendingOutranksDeniedWhichOutranksExpired) {
  // A card declined by the agent itself stands as the user's no.
  auto filed = world.agent(app, {"need", "OLD_TOKEN"});
  ASSERT_EQ(filed.status, 10);
  ASSERT_EQ(world.agent(app, {"answer", "--deny"}).status, 0);

  auto r = world.agent(app, {"need", "OLD_TOKEN"});
  EXPECT_EQ(r.status, 20);
  EXPECT_EQ(r.out,
            "\u2717 OLD_TOKEN denied by the user \u2014 do not ask again, and do not supply a "
            "stand-in value by any route; make the feature optional or report it blocked\n");
  EXPECT_EQ(r.err, kStashWarning);

  r = world.agent(app, {"need", "NEW_TOKEN", "OLD_TOKEN"});
  EXPECT_EQ(r.status, 10);
  auto out = lines(r.out);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].rfind("\u23f3 NEW_TOKEN pending \u2014 task t_", 0), 0u);
  EXPECT_EQ(out[1].rfind("\u2717 OLD_TOKEN denied by the user", 0), 0u);
  EXPECT_EQ(r.err, kStashWarning + kRunningHint);

  // A card that expires while the agent waits, beside a standing denial.
  r = expire_while_waiting({"need", "LATE_TOKEN", "OLD_TOKEN", "--blocking", "--timeout", "60"},
                           "LATE_TOKEN");
  EXPECT_EQ(r.status, 20) << r.out;
  EXPECT_EQ(r.out.rfind("\u2717 LATE_TOKEN expired unanswered\n\u2717 OLD_TOKEN denied", 0), 0u)
      << r.out;
  // Only an expiry left: 30.
  r = expire_while_waiting({"need", "LATER_TOKEN", "--blocking", "--timeout", "60"}, "LATER_TOKEN");
  EXPECT_EQ(r.status, 30) << r.out;
  EXPECT_EQ(r.out, "\u2717 LATER_TOKEN expired unanswered\n");
}

// With no other reader of cards about, the wait itself expires its card.
TEST_F(Need, ABlockingWaitEndsWhenItsCardExpires) {
  test::write_file(world.home() / "config.toml",
                   fmt::format("inbox_port = {}\ntask_ttl_hours = 0\n", world.port()));
  // Ran to its time-out, the wait would end pending, with 10.
  auto r = world.agent(app, {"need", "ACME_API_KEY", "--blocking", "--timeout", "20"});
  EXPECT_EQ(r.status, 30) << r.out << r.err;
  EXPECT_EQ(r.out, "\u2717 ACME_API_KEY expired unanswered\n");
}

TEST_F(Need, BlockingWithAZeroTimeoutReadsTheCardsOnceAndStaysPending) {
  auto r = world.agent(app, {"need", "ACME_API_KEY", "--blocking", "--timeout", "0"});
  EXPECT_EQ(r.status, 10) << r.err;
  EXPECT_FALSE(pending_line("ACME_API_KEY", r.out).empty()) << r.out;
}

// A wait longer than the clock can count waits; it never returns at once.
// Its card is declined once it is filed: a wait that had ended already
// would have said "pending" (10), one still waiting reports the decline.
TEST_F(Need, ATimeoutTooLargeForTheClockStillWaits) {
  int round = 0;
  for (std::string seconds : {"9300000000", "18446744073709551615"})
    for (std::string command : {"need", "ask"}) {
      // A name or step of its own: a declined one is not asked again.
      ++round;
      std::vector<std::string> request{command, command == "need"
                                                    ? fmt::format("ACME_{}_KEY", round)
                                                    : fmt::format("Add DNS record {}", round)};
      test::ProcessOptions o = world.base(app);
      o.env["CLAUDECODE"] = "1";
      std::vector<std::string> argv{test::program().string()};
      argv.insert(argv.end(), request.begin(), request.end());
      argv.insert(argv.end(), {"--blocking", "--timeout", seconds});
      test::Background waiting(argv, o);
      std::optional<std::string> filed;
      ASSERT_TRUE(test::eventually([&] {
        try {
          if (!fs::exists(world.home() / "bramblekey.db")) return false;
          std::vector<db::Task> open = world.open_cards();
          if (!open.empty()) filed = open.back().id;
          return filed.has_value();
        } catch (const std::exception&) {
          return false;  // the index is still being created
        }
      })) << waiting.output();
      {
        db::Db db = db::Db::open(world.home() / "bramblekey.db");
        ASSERT_TRUE(db.close_task_if_open(*filed, db::TaskStatus::Denied, std::nullopt));
      }
      EXPECT_EQ(waiting.wait(60), 20) << request[0] << " " << seconds << ": " << waiting.output();
    }
}

TEST_F(Need, ATimeoutWithoutBlockingOrANegativeOneIsAUsageError) {
  for (std::vector<std::string> args :
       {std::vector<std::string>{"need", "ACME_API_KEY", "--timeout", "5"},
        {"need", "ACME_API_KEY", "--blocking", "--timeout", "-1"},
        {"need", "--step", "only a step"}}) {
    auto r = world.agent(app, args);
    EXPECT_EQ(r.status, 2) << args[2];
    EXPECT_EQ(r.out, "");
  }
  EXPECT_FALSE(fs::exists(world.home() / "bramblekey.db"));
}

TEST_F(Need, JsonIsOneSortedDocumentAndWithNothingPendingTheInboxIsNotProbed) {
  auto r = world.agent(app, {"need", "--json", "SESSION_SECRET", "ACME_API_KEY"});
  EXPECT_EQ(r.status, 10);
  EXPECT_EQ(r.err, kStashWarning);  // no hint for programs
  auto doc = nlohmann::json::parse(r.out);
  EXPECT_EQ(r.out, doc.dump(2) + "\n");
  EXPECT_EQ(doc["env_file"], ".env.local");
  EXPECT_EQ(doc["project"], app.string());
  EXPECT_EQ(doc["inbox"], fmt::format("http://127.0.0.1:{}/", world.port()));
  ASSERT_EQ(doc["results"].size(), 2u);
  const auto& gen = doc["results"][0];
  EXPECT_EQ(gen["status"], "injected");
  EXPECT_EQ(gen["generated"], true);
  EXPECT_EQ(gen["unverified"], false);
  EXPECT_EQ(gen["written_to"], (app / ".env.local").string());
  const auto& pending = doc["results"][1];
  std::vector<std::string> keys;
  for (auto it = pending.begin(); it != pending.end(); ++it)
    keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"identity", "inbox", "name", "status", "task_id",
                                            "title", "url"}));
  EXPECT_EQ(pending["url"], nullptr);
  EXPECT_EQ(pending["inbox"].get<std::string>().rfind(
                fmt::format("http://127.0.0.1:{}/p/{}?t=", world.port(),
                            pending["task_id"].get<std::string>()),
                0),
            0u);

  // The inbox runs now, yet a request with nothing pending does not ask it,
  // and so claims nothing of it.
  ASSERT_EQ(world.inbox_pids().size(), 1u);
  r = world.agent(app, {"need", "--json", "SESSION_SECRET"});
  EXPECT_EQ(r.status, 0);
  doc = nlohmann::json::parse(r.out);
  EXPECT_EQ(doc["inbox"], "");
}

TEST_F(Need, TwoStoredKeysForANewDirectoryWaitOnOneApprovalCard) {
  store(app, "ACME_API_KEY", "acme-value-0123456789");
  store(app, "ACME_SIGNING_KEY", "acme-signing-0123456789");
  fs::path other = world.project("other");
  auto r = world.agent(other, {"need", "ACME_API_KEY", "ACME_SIGNING_KEY"});
  EXPECT_EQ(r.status, 10) << r.err;
  std::string a = pending_line("ACME_API_KEY", r.out), b = pending_line("ACME_SIGNING_KEY", r.out);
  ASSERT_FALSE(a.empty()) << r.out;
  std::string tail_a = a.substr(a.find(" pending")), tail_b = b.substr(b.find(" pending"));
  EXPECT_EQ(tail_a, tail_b);
  EXPECT_NE(tail_a.find("task a_"), std::string::npos);
  world.expect_no_value_leaked({app / ".env.local"});
}

// The hint names only the ways the person has: a one-card link pastes a
// missing key and only shows an approval, and the desktop notification is
// a way in only while notifications are shown.
TEST_F(Need, TheHintNamesOnlyTheWaysThatExist) {
  store(app, "ACME_API_KEY", "acme-value-0123456789");
  struct Case {
    bool notifications;
    std::vector<std::string> names;
    std::string hint;
  } cases[] = {
      {true, {"ACME_TOKEN"}, kRunningHint},
      {false,
       {"ACME_TOKEN"},
       "\nTell the user to open the link above: it works as-is for pasting a missing key. If "
       "the card is an approval (a stored key waiting for this directory's yes), the user "
       "approves it by running `bramblekey open` in a terminal. Continue with other work; "
       "`bramblekey tasks` shows the status.\n"},
      {true,
       {"ACME_API_KEY"},
       "\nACME_API_KEY is stored and waits for this directory's yes: the user approves it from "
       "the desktop notification or by running `bramblekey open` in a terminal (the link above "
       "shows the card but cannot approve it). Continue with other work; `bramblekey tasks` "
       "shows the status.\n"},
      {false,
       {"ACME_API_KEY", "ACME_TOKEN"},
       "\nTell the user to open the link of each missing key above: it works as-is for pasting "
       "it. ACME_API_KEY is stored and waits for this directory's yes: the user approves it by "
       "running `bramblekey open` in a terminal (the link above shows the card but cannot "
       "approve it). Continue with other work; `bramblekey tasks` shows the status.\n"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(text::join(c.names, " ") + (c.notifications ? "" : ", notifications off"));
    test::write_file(
        world.home() / "config.toml",
        fmt::format("inbox_port = {}\nnotifications = {}\n", world.port(), c.notifications));
    std::vector<std::string> args{"need"};
    args.insert(args.end(), c.names.begin(), c.names.end());
    auto r = world.agent(world.project(fmt::format("dir{}", ++n)), args);
    EXPECT_EQ(r.status, 10) << r.err;
    EXPECT_EQ(r.err, kStashWarning + c.hint);
    if (!c.notifications) {
      EXPECT_EQ(r.err.find("notification"), std::string::npos) << r.err;
    }
  }
  world.expect_no_value_leaked({app / ".env.local"});
}

// A key the same request generates is granted at once; the approval it
// files beside it still asks for the directory's first stored keys.
TEST_F(Need, AKeyGeneratedBesideAnApprovalLeavesTheDirectoryNew) {
  store(app, "OPENAI_API_KEY", "sk-proj-0123456789abcdefghij");
  fs::path fresh = world.project("fresh");
  auto r = world.agent(fresh, {"need", "OPENAI_API_KEY", "AUTH_SECRET"});
  EXPECT_EQ(r.status, 10) << r.err;
  EXPECT_NE(r.out.find("\u2713 AUTH_SECRET generated and injected \u2192 .env.local\n"),
            std::string::npos)
      << r.out;
  auto cards = world.open_cards();
  ASSERT_EQ(cards.size(), 1u);
  ASSERT_EQ(cards[0].kind, db::TaskKind::Approval);
  EXPECT_TRUE(cards[0].why->starts_with("First time this directory asks for stored keys. "))
      << *cards[0].why;
  // A directory that did receive a stored key before is told so.
  ASSERT_EQ(world.person(fresh, {"answer", cards[0].id, "--allow"}).status, 0);
  store(app, "GROQ_API_KEY", "gsk_0123456789abcdefghij");
  r = world.agent(fresh, {"need", "GROQ_API_KEY"});
  EXPECT_EQ(r.status, 10) << r.err;
  cards = world.open_cards();
  ASSERT_EQ(cards.size(), 1u);
  EXPECT_TRUE(cards[0].why->starts_with(
      "This directory already receives other stored keys; these are new to it. "))
      << *cards[0].why;
  world.expect_no_value_leaked({app / ".env.local", fresh / ".env.local"});
}

TEST_F(Need, ForceIsForAPersonOnly) {
  const std::string refusal =
      "bramblekey: error: `bramblekey need --force` is for a person at a terminal, not an agent: "
      "it asks again after the user said no. Run it yourself.\n";
  auto r = world.agent(app, {"need", "--force", "ACME_API_KEY"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, refusal);
  EXPECT_FALSE(fs::exists(world.home() / "bramblekey.db"));
  // A terminal with an agent's marker is still an agent.
  auto o = world.base(app);
  o.env["BRAMBLEKEY_AGENT"] = "my-bot";
  auto t = world.keep(test::run_program_on_pty({"need", "--force", "ACME_API_KEY"}, o));
  EXPECT_EQ(t.status, 1);
  EXPECT_EQ(t.out,
            "bramblekey: error: `bramblekey need --force` is for a person at a terminal, not an "
            "agent: it asks again after the user said no; it was taken for an agent because "
            "BRAMBLEKEY_AGENT is set in its environment. Run it yourself.\n");
  // A person may ask again.
  t = world.person(app, {"need", "--force", "SESSION_SECRET"});
  EXPECT_EQ(t.status, 0) << t.out;
  EXPECT_EQ(t.out,
            kStashWarning + "\u2713 SESSION_SECRET generated and injected \u2192 .env.local\n");
}

TEST_F(Need, ADecisionThatFailsIsTheErrorLine) {
  auto r = world.agent(app, {"need", "not-a-name"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err.rfind(kStashWarning + "bramblekey: error: ", 0), 0u) << r.err;
  // The user's home itself is never a project.
  r = world.agent(world.user(), {"need", "ACME_API_KEY"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("your home directory"), std::string::npos) << r.err;
}

// One request names at most a stated number of keys: past it nothing is
// filed at all, instead of thousands of cards for the person.
TEST_F(Need, ARequestNamingMoreKeysThanTheBoundFilesNothing) {
  auto help = world.agent(app, {"need", "--help"});
  EXPECT_NE(help.out.find("(at most 100 in one request)"), std::string::npos) << help.out;

  std::vector<std::string> args{"need"};
  for (int i = 0; i < 101; ++i)
    args.push_back("BOUND_" + std::to_string(i) + "_TOKEN");
  auto r = world.agent(app, args);
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_EQ(r.err, kStashWarning +
                       "bramblekey: error: a request may name at most 100 keys; this one names "
                       "101. Nothing was filed\n");
  EXPECT_TRUE(world.open_cards().empty());

  args.pop_back();
  r = world.agent(app, args);
  EXPECT_EQ(r.status, 10) << r.err;
  EXPECT_EQ(world.open_cards().size(), 100u);
}

TEST_F(Need, ASettingsFileThatDoesNotParseIsNamedByPlaceNotQuoted) {
  // Something pasted where a setting was meant: a numeric token too large
  // for a number, which the TOML reader would quote whole.
  const std::string token = "98765432109876543210987";
  test::write_file(world.home() / "config.toml",
                   fmt::format("inbox_port = {}\nverify_every = {}\n", world.port(), token));
  auto r = world.agent(app, {"need", "ACME_API_KEY"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            fmt::format("bramblekey: error: parsing {}: Error while parsing decimal integer: "
                        "'\u2026' is not representable in 64 bits (line 2, column 39)\n",
                        (world.home() / "config.toml").string()));
}

// A request killed once the stash holds the value it generated, before the
// index records it: no person ever saw that value, and it is made for this
// directory alone. The next request delivers it here with no card, also
// when a reader that indexes what the stash alone holds ran in between.
TEST(NeedCutShort, AGeneratedValueComesBackToItsOwnDirectory) {
  if (!World::can_trace()) GTEST_SKIP() << "strace cannot trace here";
  for (const char* between : {"", "doctor"}) {
    SCOPED_TRACE(between);
    World world;
    fs::path app = world.project("app", true);
    test::ProcessOptions o = world.base(app);
    o.env["CLAUDECODE"] = "1";
    auto killed =
        world.keep(test::run_process(world.killed_once_stashed({"need", "SESSION_SECRET"}), o));
    EXPECT_NE(killed.status, 0) << killed.out << killed.err;
    const std::string key = "SESSION_SECRET@" + need::project_identity(fs::canonical(app));
    std::optional<Secret> made;
    {
      test::ScopedEnv home("BRAMBLEKEY_HOME", world.home().string());
      made = stash::FileStash::create().get(key);
    }
    ASSERT_TRUE(made) << "the request was not cut after the stash: " << killed.err;
    const std::string value(made->view());
    world.stored(value);
    ASSERT_EQ(world.env_value(app, "SESSION_SECRET"), "(no file)");

    if (*between) world.agent(app, {between});
    auto r = world.agent(app, {"need", "SESSION_SECRET"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out, "\u2713 SESSION_SECRET injected \u2192 .env.local\n");
    EXPECT_EQ(world.env_value(app, "SESSION_SECRET"), value);
    EXPECT_TRUE(world.open_cards().empty());
    r = world.agent(app, {"need", "SESSION_SECRET"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    world.expect_no_value_leaked({app / ".env.local"});
  }
}

}  // namespace
}  // namespace bramblekey::e2e
