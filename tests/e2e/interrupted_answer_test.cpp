// An answer killed between the stash and the index, through the built
// program: the value it left in the stash has no record and its card is
// still open. The card stays the way to finish it, at the terminal and in
// the inbox; no request takes the value in behind the person's back, and no
// other card's paste replaces it.
#include "core/stash/file.hpp"
#include "core/text.hpp"
#include "support/inbox_client.hpp"
#include "support/support.hpp"
#include "world.hpp"

namespace bramblekey::e2e {
namespace {

class InterruptedAnswer : public ::testing::Test {
 protected:
  void SetUp() override { a = world.project("a"); }

  // The card an agent's request for NAME files in `project`.
  db::Task ask_in(const fs::path& project, const std::string& name) {
    auto r = world.agent(project, {"need", name});
    EXPECT_EQ(r.status, 10) << r.out << r.err;
    for (const db::Task& t : world.open_cards())
      if (t.project == project.string() && t.name == name) return t;
    ADD_FAILURE() << "no card for " << name << " in " << project;
    return {};
  }

  // What an answer killed after its stash write leaves: the value in the
  // stash, and nothing of it in the index.
  void leave_half_stored(const std::string& key, const std::string& value) {
    world.stored(value);
    test::ScopedEnv home("BRAMBLEKEY_HOME", world.home().string());
    stash::FileStash::create().set(key, Secret(value));
  }
  std::optional<std::string> stash_value(const std::string& key) {
    test::ScopedEnv home("BRAMBLEKEY_HOME", world.home().string());
    std::optional<Secret> v = stash::FileStash::create().get(key);
    return v ? std::optional<std::string>(std::string(v->view())) : std::nullopt;
  }
  bool recorded(const std::string& name) {
    return db::Db::open(world.home() / "bramblekey.db").get_secret(name, "default").has_value();
  }

  // What a person's terminal session showed, and how it ended.
  struct Shown {
    int status;
    std::string output;
  };
  // `value` pasted at the hidden prompt for NAME of `argv`, run in
  // `project` as the person runs it at a terminal.
  Shown paste_at_terminal(const std::vector<std::string>& argv, const fs::path& project,
                          const std::string& name, const std::string& value) {
    test::PtyProcess t(argv, world.base(project));
    bool prompted = t.wait_for("Paste " + name + " (input hidden): ");
    EXPECT_TRUE(prompted) << t.output();
    if (prompted) t.type(value + "\n");
    Shown shown{t.wait(), t.output()};
    world.keep_output(shown.output);
    return shown;
  }
  static std::vector<std::string> program(std::vector<std::string> args) {
    args.insert(args.begin(), test::program().string());
    return args;
  }

  // The agent's next request waits on the same card, files no approval
  // card, and `tasks` still lists the card.
  void expect_still_asked(const db::Task& card) {
    auto r = world.agent(a, {"need", card.name.value_or("")});
    EXPECT_EQ(r.status, 10) << r.out << r.err;
    EXPECT_NE(r.out.find("pending \u2014 task " + card.id), std::string::npos) << r.out;
    std::vector<db::Task> open = world.open_cards();
    EXPECT_EQ(open.size(), 1u);
    for (const db::Task& t : open)
      EXPECT_EQ(t.kind, db::TaskKind::Secret) << t.id;
    auto listed = world.agent(a, {"tasks"});
    EXPECT_NE(listed.out.find(card.id), std::string::npos) << listed.out;
    EXPECT_FALSE(recorded(*card.name));
  }

  // The agent's next request receives the pasted value, and no card is left.
  void expect_finished(const db::Task& card, const std::string& value) {
    EXPECT_EQ(world.card(card.id)->status, db::TaskStatus::Answered);
    EXPECT_TRUE(recorded(*card.name));
    auto r = world.agent(a, {"need", *card.name});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out, "\u2713 " + *card.name + " injected \u2192 .env.local\n");
    EXPECT_EQ(world.env_value(a, *card.name), value);
    auto listed = world.agent(a, {"tasks"});
    EXPECT_EQ(listed.out, "no open tasks in this project\n");
  }

  World world;
  fs::path a;
};

TEST_F(InterruptedAnswer, ThePasteAtTheTerminalFinishesTheStore) {
  db::Task card = ask_in(a, "ACME_API_KEY");
  leave_half_stored("ACME_API_KEY@default", "acme-half-stored-0123");
  expect_still_asked(card);

  const std::string value = "acme-pasted-again-4567";
  world.stored(value);
  Shown t = paste_at_terminal(program({"answer", card.id}), a, "ACME_API_KEY", value);
  EXPECT_EQ(t.status, 0) << t.output;
  EXPECT_NE(t.output.find("\u2713 ACME_API_KEY stored in the insecure-file stash\n"),
            std::string::npos)
      << t.output;
  EXPECT_EQ(stash_value("ACME_API_KEY@default"), value);
  expect_finished(card, value);
  world.expect_no_value_leaked({a / ".env.local"});
}

// In the inbox, through the full session: the paste finishes the store, and
// closes the card another directory filed for the key meanwhile.
TEST_F(InterruptedAnswer, ThePasteInTheInboxFinishesTheStore) {
  db::Task card = ask_in(a, "ACME_API_KEY");
  ASSERT_EQ(world.inbox_pids().size(), 1u);
  leave_half_stored("ACME_API_KEY@default", "acme-half-stored-0123");
  expect_still_asked(card);
  fs::path b = world.project("b");
  db::Task theirs = ask_in(b, "ACME_API_KEY");
  EXPECT_NE(theirs.id, card.id);

  const std::string value = "acme-pasted-inbox-4567";
  world.stored(value);
  test::http::Reply reply = world.paste_in_inbox(card.id, value);
  EXPECT_EQ(reply.status, 303) << reply.head << reply.body;
  EXPECT_NE(reply.header("Location").value_or("").find("m=Stored%20ACME_API_KEY"),
            std::string::npos)
      << reply.head;
  EXPECT_EQ(stash_value("ACME_API_KEY@default"), value);
  EXPECT_EQ(world.card(theirs.id)->status, db::TaskStatus::Answered);
  EXPECT_EQ(world.card(theirs.id)->note, "stored through task " + card.id);
  expect_finished(card, value);
  world.expect_no_value_leaked({a / ".env.local"});
}

// The readers that index what the stash alone holds (doctor, list) leave a
// cut-short paste to its card: they name the card, and the next paste there
// still finishes the store instead of being refused as a second one.
TEST_F(InterruptedAnswer, ReadersNameTheCardAndLeaveTheStoreToIt) {
  db::Task card = ask_in(a, "ACME_API_KEY");
  leave_half_stored("ACME_API_KEY@default", "acme-half-stored-0123");
  const std::string named =
      "ACME_API_KEY@default: in the stash but not yet in this home's index "
      "(a paste for card " +
      card.id + " was cut short)";

  auto doctor = world.agent(a, {"doctor"});
  EXPECT_NE(doctor.out.find("\u2717 stash entry"), std::string::npos) << doctor.out;
  EXPECT_NE(doctor.out.find(named), std::string::npos) << doctor.out;
  auto list = world.terminal(a, {"list"});
  EXPECT_EQ(list->wait(), 0) << list->output();
  EXPECT_NE(list->output().find(named), std::string::npos) << list->output();
  EXPECT_NE(list->output().find("`bramblekey answer " + card.id + "`"), std::string::npos)
      << list->output();
  EXPECT_FALSE(recorded("ACME_API_KEY"));

  const std::string value = "acme-pasted-after-readers";
  world.stored(value);
  auto r = world.agent(a, {"answer", card.id, "--stdin"}, value + "\n");
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  expect_finished(card, value);
}

// A store the index refuses puts the stash back as it was, so the card
// can be answered again once the index takes writes.
TEST_F(InterruptedAnswer, AStoreTheIndexRefusesLeavesTheStashAsItWas) {
  db::Task card = ask_in(a, "ACME_API_KEY");
  leave_half_stored("ACME_API_KEY@default", "acme-half-stored-0123");
  {
    db::Db db = db::Db::open(world.home() / "bramblekey.db");
    db.exec(
        "CREATE TRIGGER refuse_secrets BEFORE INSERT ON secrets "
        "BEGIN SELECT RAISE(ABORT, 'the index refuses new keys'); END");
  }
  const std::string refused = "acme-refused-value-89", value = "acme-accepted-value-89";
  world.stored(refused);
  world.stored(value);
  auto r = world.agent(a, {"answer", card.id, "--stdin"}, refused + "\n");
  EXPECT_EQ(r.status, 1) << r.out;
  // Said as it is: the stash is as it was, so nothing of this paste stays.
  EXPECT_NE(r.err.find("bramblekey: error: nothing was stored for ACME_API_KEY@default: "),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("the index refuses new keys"), std::string::npos) << r.err;
  EXPECT_EQ(stash_value("ACME_API_KEY@default"), "acme-half-stored-0123");
  EXPECT_EQ(world.card(card.id)->status, db::TaskStatus::Pending);
  EXPECT_FALSE(recorded("ACME_API_KEY"));
  EXPECT_EQ(world.env_value(a, "ACME_API_KEY"), "(no file)");

  db::Db::open(world.home() / "bramblekey.db").exec("DROP TRIGGER refuse_secrets");
  r = world.agent(a, {"answer", card.id, "--stdin"}, value + "\n");
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  expect_finished(card, value);
  world.expect_no_value_leaked({a / ".env.local"});
}

// A paste cut short through one card, then a paste for the same key: the
// other directory's agent on its own card, the person on that card, or the
// first directory's agent on the person's card.
// A stash file the disk fails to take is named in the error, and the card
// stays open for the paste once the disk is mended.
TEST_F(InterruptedAnswer, AStashTheDiskFailsToSyncIsNamedAndTheCardStaysOpen) {
  if (!World::can_trace()) GTEST_SKIP() << "strace cannot trace here";
  db::Task card = ask_in(a, "ACME_API_KEY");
  const std::string value = "acme-synced-value-0123";
  world.stored(value);
  test::ProcessOptions o = world.base(a);
  o.env["CLAUDECODE"] = "1";
  o.input = value + "\n";
  if (test::kSanitized) o.env["ASAN_OPTIONS"] = "detect_leaks=0:abort_on_error=0";
  // The stash's is the first file this paste syncs.
  auto r = world.keep(test::run_process(
      {"strace", "-f", "-qq", "-o", "/dev/null", "-e", "trace=fsync", "-e",
       "inject=fsync:error=EIO:when=1", test::program().string(), "answer", card.id, "--stdin"},
      o));
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_NE(r.err.find(fmt::format("writing {}: Input/output error",
                                   (world.home() / "insecure-stash.json").string())),
            std::string::npos)
      << r.err;
  EXPECT_EQ(world.card(card.id)->status, db::TaskStatus::Pending);
  EXPECT_FALSE(recorded("ACME_API_KEY"));
  EXPECT_EQ(world.env_value(a, "ACME_API_KEY"), "(no file)");

  r = world.agent(a, {"answer", card.id, "--stdin"}, value + "\n");
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  expect_finished(card, value);
  world.expect_no_value_leaked({a / ".env.local"});
}

struct NextPaste {
  const char* who;
  bool other_card;
  bool person;
  // What the refusal says.
  const char* said;
};

void PrintTo(const NextPaste& p, std::ostream* os) {
  *os << p.who;
}

class PasteCutShort : public InterruptedAnswer, public ::testing::WithParamInterface<NextPaste> {};

// The person's paste through a card is killed once the stash holds its
// value, before the index records it. The value stays tied to that card: no
// other card's paste and no agent's paste replaces it, the refusal names the
// card and the way to finish, and the card's own paste finishes it, closing
// the other card as answered through it.
TEST_P(PasteCutShort, ItsValueIsReplacedThroughNoOtherCardNorByAnAgent) {
  if (!World::can_trace()) GTEST_SKIP() << "strace cannot trace here";
  const NextPaste& next = GetParam();
  db::Task first = ask_in(a, "FOO_API_KEY");
  fs::path b = world.project("b");
  db::Task second = ask_in(b, "FOO_API_KEY");
  const std::string person = "sk-person-pasted-0123", agent = "sk-agent-pasted-4567";
  world.stored(person);
  world.stored(agent);

  Shown cut = paste_at_terminal(world.killed_once_stashed({"answer", first.id, "--skip-check"}), a,
                                "FOO_API_KEY", person);
  EXPECT_NE(cut.status, 0) << cut.output;
  ASSERT_EQ(stash_value("FOO_API_KEY@default"), person) << "the paste was not cut after the stash";
  ASSERT_FALSE(recorded("FOO_API_KEY"));

  const db::Task& through = next.other_card ? second : first;
  const fs::path& in = next.other_card ? b : a;
  std::string shown;
  if (next.person) {
    Shown t = paste_at_terminal(program({"answer", through.id, "--skip-check"}), in, "FOO_API_KEY",
                                agent);
    EXPECT_EQ(t.status, 1) << t.output;
    shown = t.output;
  } else {
    auto r = world.agent(in, {"answer", through.id, "--stdin", "--skip-check"}, agent + "\n");
    EXPECT_EQ(r.status, 1) << r.out;
    shown = r.err;
  }
  std::string said = next.said;
  for (size_t at; (at = said.find("{t1}")) != std::string::npos;)
    said.replace(at, 4, first.id);
  EXPECT_NE(shown.find("bramblekey: error: " + said), std::string::npos) << shown;
  EXPECT_EQ(stash_value("FOO_API_KEY@default"), person);
  EXPECT_FALSE(recorded("FOO_API_KEY"));
  EXPECT_EQ(world.card(first.id)->status, db::TaskStatus::Pending);
  EXPECT_EQ(world.card(second.id)->status, db::TaskStatus::Pending);
  EXPECT_EQ(world.env_value(b, "FOO_API_KEY"), "(no file)");

  Shown t =
      paste_at_terminal(program({"answer", first.id, "--skip-check"}), a, "FOO_API_KEY", person);
  EXPECT_EQ(t.status, 0) << t.output;
  EXPECT_NE(t.output.find("\u2713 FOO_API_KEY stored in the insecure-file stash\n"),
            std::string::npos)
      << t.output;
  EXPECT_EQ(stash_value("FOO_API_KEY@default"), person);
  EXPECT_EQ(world.card(second.id)->note, "stored through task " + first.id);
  expect_finished(first, person);
  world.expect_no_value_leaked({a / ".env.local"});
}

INSTANTIATE_TEST_SUITE_P(
    Next, PasteCutShort,
    ::testing::Values(
        NextPaste{"OtherDirectorysAgent", true, false,
                  "a paste for FOO_API_KEY through card {t1} (~/projects/a) was cut short after "
                  "the stash took its value, and that value waits for that card: this paste would "
                  "replace it. Not stored. Paste it again through {t1} to finish it (`bramblekey "
                  "answer {t1}`), or decline {t1} (`bramblekey answer {t1} --deny`) to keep the "
                  "value it left as the stored key"},
        NextPaste{"PersonOnTheOtherCard", true, true,
                  "a paste for FOO_API_KEY through card {t1} (~/projects/a) was cut short"},
        NextPaste{"AgentOnTheSameCard", false, false,
                  "the person's own paste through this card was cut short after the stash took "
                  "its value, and only they replace it. Not stored."}),
    [](const ::testing::TestParamInfo<NextPaste>& p) { return std::string(p.param.who); });

// A paste cut short, then declined as the refusal offers: the value it left
// is the stored key at once, and the other directory's card for the key
// closes as stored through it, so that directory asks for approval instead
// of holding a card whose every paste is refused.
TEST_F(InterruptedAnswer, DecliningACutShortPasteClosesTheOtherDirectorysCard) {
  if (!World::can_trace()) GTEST_SKIP() << "strace cannot trace here";
  db::Task first = ask_in(a, "FOO_API_KEY");
  fs::path b = world.project("b");
  db::Task second = ask_in(b, "FOO_API_KEY");
  const std::string person = "sk-person-pasted-0123";
  world.stored(person);
  Shown cut = paste_at_terminal(world.killed_once_stashed({"answer", first.id, "--skip-check"}), a,
                                "FOO_API_KEY", person);
  EXPECT_NE(cut.status, 0) << cut.output;
  ASSERT_EQ(stash_value("FOO_API_KEY@default"), person) << "the paste was not cut after the stash";
  ASSERT_FALSE(recorded("FOO_API_KEY"));

  auto declined = world.person(a, {"answer", first.id, "--deny"});
  EXPECT_EQ(declined.status, 0) << declined.out;
  EXPECT_TRUE(recorded("FOO_API_KEY"));
  EXPECT_EQ(world.card(first.id)->status, db::TaskStatus::Denied);
  EXPECT_EQ(world.card(second.id)->status, db::TaskStatus::Answered);
  EXPECT_EQ(world.card(second.id)->note, "stored through task " + first.id);

  auto r = world.agent(b, {"need", "FOO_API_KEY"});
  EXPECT_EQ(r.status, 10) << r.out << r.err;
  std::vector<db::Task> open = world.open_cards();
  ASSERT_EQ(open.size(), 1u);
  EXPECT_EQ(open[0].kind, db::TaskKind::Approval);
  EXPECT_EQ(open[0].project, b.string());
  auto allowed = world.person(b, {"answer", open[0].id, "--allow"});
  EXPECT_EQ(allowed.status, 0) << allowed.out;
  EXPECT_EQ(world.env_value(b, "FOO_API_KEY"), person);
  EXPECT_EQ(stash_value("FOO_API_KEY@default"), person);
  world.expect_no_value_leaked({b / ".env.local"});
}

// A key held by two directories, rotated in the first; the person's paste
// through the rotation's card is killed once the stash holds the new value.
// The index still records the old key, stale, and both env files hold it.
class RotationCutShort : public InterruptedAnswer {
 protected:
  void SetUp() override {
    InterruptedAnswer::SetUp();
    if (!World::can_trace()) GTEST_SKIP() << "strace cannot trace here";
    b = world.project("b");
    world.stored(old_value);
    world.stored(fresh);
    world.stored(other);
    ask_in(a, kName);
    auto r = world.agent(a, {"answer", "--stdin", "--skip-check"}, old_value + "\n");
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    ASSERT_EQ(world.agent(b, {"need", kName}).status, 10);
    auto allowed = world.person(b, {"answer", "--allow"});
    ASSERT_EQ(allowed.status, 0) << allowed.out;
    ASSERT_EQ(world.env_value(b, kName), old_value);

    ASSERT_EQ(world.person(a, {"rotate", kName}).status, 10);
    std::vector<db::Task> open = world.open_cards();
    ASSERT_EQ(open.size(), 1u);
    rotation = open[0];
    Shown cut = paste_at_terminal(
        world.killed_once_stashed({"answer", rotation.id, "--skip-check"}), a, kName, fresh);
    EXPECT_NE(cut.status, 0) << cut.output;
    ASSERT_EQ(stash_value(kKey), fresh) << "the paste was not cut after the stash";
    ASSERT_EQ(world.card(rotation.id)->status, db::TaskStatus::Pending);
    ASSERT_TRUE(db::Db::open(world.home() / "bramblekey.db").get_secret(kName, "default")->stale);
    ASSERT_EQ(world.env_value(a, kName), old_value);
  }

  // The replacement card b's agent gets for the stale key.
  db::Task theirs() {
    auto r = world.agent(b, {"need", kName});
    EXPECT_EQ(r.status, 10) << r.out << r.err;
    for (const db::Task& t : world.open_cards())
      if (t.project == b.string()) return t;
    ADD_FAILURE() << "no card in b";
    return {};
  }

  static constexpr const char* kName = "FOO_API_KEY";
  static constexpr const char* kKey = "FOO_API_KEY@default";
  const std::string old_value = "sk-old-held-by-both-0123", fresh = "sk-rotated-cut-short-4567",
                    other = "sk-through-another-card-89";
  fs::path b;
  db::Task rotation;
};

// `list` and `doctor` name the card, a paste through the other directory's
// card is refused naming it, and the card's own paste finishes the rotation
// in both directories.
TEST_F(RotationCutShort, ItsCardNamesItAndFinishesIt) {
  const std::string named =
      "FOO_API_KEY@default: the stash holds the replacement a paste for card " + rotation.id +
      " left when it was cut short";
  auto doctor = world.agent(a, {"doctor"});
  std::vector<std::string> lines = doctor_lines(doctor.out, "\u2717", "stash entry");
  ASSERT_EQ(lines.size(), 1u) << doctor.out;
  EXPECT_EQ(lines[0].rfind(named, 0), 0u) << doctor.out;
  EXPECT_NE(lines[0].find("`bramblekey answer " + rotation.id + " --deny`"), std::string::npos)
      << lines[0];
  auto list = world.terminal(a, {"list"});
  EXPECT_EQ(list->wait(), 0) << list->output();
  world.keep_output(list->output());
  EXPECT_NE(list->output().find(named), std::string::npos) << list->output();

  db::Task card = theirs();
  EXPECT_NE(card.id, rotation.id);
  Shown refused = paste_at_terminal(program({"answer", card.id, "--skip-check"}), b, kName, other);
  EXPECT_EQ(refused.status, 1) << refused.output;
  EXPECT_NE(
      refused.output.find("bramblekey: error: a paste for FOO_API_KEY through card " + rotation.id +
                          " (~/projects/a) was cut short after the stash "
                          "took its value, and that value waits for that card"),
      std::string::npos)
      << refused.output;
  EXPECT_EQ(stash_value(kKey), fresh);
  EXPECT_EQ(world.card(rotation.id)->status, db::TaskStatus::Pending);
  EXPECT_EQ(world.card(card.id)->status, db::TaskStatus::Pending);
  EXPECT_EQ(world.env_value(b, kName), old_value);

  Shown t = paste_at_terminal(program({"answer", rotation.id, "--skip-check"}), a, kName, fresh);
  EXPECT_EQ(t.status, 0) << t.output;
  EXPECT_NE(t.output.find("  also updated \u2192 ~/projects/b\n"), std::string::npos) << t.output;
  EXPECT_EQ(world.card(rotation.id)->status, db::TaskStatus::Answered);
  EXPECT_EQ(world.card(card.id)->note, "stored through task " + rotation.id);
  EXPECT_EQ(world.env_value(a, kName), fresh);
  EXPECT_EQ(world.env_value(b, kName), fresh);
  EXPECT_TRUE(world.open_cards().empty());
  world.expect_no_value_leaked({a / ".env.local", b / ".env.local"});
}

// Declining the card keeps the value the stash holds as the key, fresh:
// both directories are served it rather than told they were denied, and the
// other directory's replacement card closes as stored through it.
TEST_F(RotationCutShort, DecliningItKeepsTheNewValueForEveryHolder) {
  db::Task card = theirs();
  auto declined = world.person(a, {"answer", rotation.id, "--deny"});
  EXPECT_EQ(declined.status, 0) << declined.out;
  EXPECT_EQ(world.card(rotation.id)->status, db::TaskStatus::Denied);
  EXPECT_EQ(world.card(card.id)->status, db::TaskStatus::Answered);
  EXPECT_EQ(world.card(card.id)->note, "stored through task " + rotation.id);
  std::optional<db::SecretMeta> rec =
      db::Db::open(world.home() / "bramblekey.db").get_secret(kName, "default");
  ASSERT_TRUE(rec);
  EXPECT_FALSE(rec->stale);

  for (const fs::path& p : {a, b}) {
    SCOPED_TRACE(p.string());
    auto r = world.agent(p, {"need", kName});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out, "\u2713 FOO_API_KEY injected \u2192 .env.local\n");
    EXPECT_EQ(world.env_value(p, kName), fresh);
  }
  EXPECT_EQ(stash_value(kKey), fresh);
  EXPECT_TRUE(world.open_cards().empty());
  auto list = world.terminal(a, {"list"});
  EXPECT_EQ(list->wait(), 0) << list->output();
  world.keep_output(list->output());
  EXPECT_EQ(list->output().find("you asked to rotate it"), std::string::npos) << list->output();
  EXPECT_EQ(list->output().find("cut short"), std::string::npos) << list->output();
  world.expect_no_value_leaked({a / ".env.local", b / ".env.local"});
}

}  // namespace
}  // namespace bramblekey::e2e
