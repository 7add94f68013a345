// Cards: storage, look-ups by id and prefix, the single-winner updates, lazy
// expiry, the reuse and denial look-ups, and the two JSON forms.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/clock.hpp"
#include "core/db/db.hpp"
#include "core/error.hpp"
#include "support/support.hpp"

namespace bramblekey::db {
namespace {

// Drives the card store through a fresh index per test: cards are built with card, inserted,
// changed by the update calls and read back through get_task, the look-ups or raw SQL. Card ids
// carry the kind in their first letter, and the fixture relies on this to set the kind. Times are
// fixed strings, and the calls that stamp or compare the present time use a test clock set by at
// and reset in TearDown. Many checks depend on insertion order, because it decides between cards
// filed in the same second.
class Tasks : public ::testing::Test {
 protected:
  void TearDown() override { test::reset_clock(); }
  void at(std::string_view t) { test::clock_at(t); }
  // Only the id and the creation time vary. The deadline is one day after the default creation
  // time, so tests about expiry set their own.
  static Task card(std::string id, std::string created = "2025-01-01T00:00:00Z") {
    Task t;
    t.id = std::move(id);
    // "a_00ff00" gives an approval and "h_77aa01" a human card; other first letters give a secret
    // card.
    t.kind = TaskKind::parse(std::string_view(t.id).substr(0, 1) == "a"   ? "approval"
                             : std::string_view(t.id).substr(0, 1) == "h" ? "human"
                                                                          : "secret");
    t.project = "/p";
    t.agent = "agent";
    t.title = "title";
    t.created = std::move(created);
    t.deadline = "2025-01-02T00:00:00Z";
    return t;
  }
  // Reads the stored text directly, without the parsing that get_task does. SQL NULL comes back as
  // the word "NULL", and the row has to exist. The column name is pasted into the SQL, so pass
  // fixed names; the id is bound.
  std::string column(std::string_view col, std::string_view id) {
    Statement st = db.prepare("SELECT " + std::string(col) + " FROM tasks WHERE id=?1");
    st.bind(1, id);
    EXPECT_TRUE(st.step());
    return st.is_null(0) ? "NULL" : st.text(0);
  }
  // Keeps the order of the list, so comparing ids also checks the sorting.
  std::vector<std::string> ids(const std::vector<Task>& v) {
    std::vector<std::string> out;
    for (const Task& t : v)
      out.push_back(t.id);
    return out;
  }
  // Returns a fixed text when find_task does not throw, with or without a match, so an error that
  // fails to come shows as a readable difference.
  std::string error_of(std::string_view input) {
    try {
      db.find_task(input);
    } catch (const Error& e) {
      return e.full();
    }
    return "(no error)";
  }

  // Must stay above db, so that the connection is destroyed before the directory object.
  test::TempDir dir;
  Db db = Db::open(dir / "bramblekey.db");
};

TEST_F(Tasks, EveryFieldRoundTripsAndListsAreStoredCompact) {
  Task t = card("a_00ff00");
  t.name = "K";
  t.identity = "work";
  t.why = "for the build";
  t.url = "https://example.com/keys";
  t.steps = {"open the page", "copy \"the\" key"};
  t.expects = db::Expects::Pairing;
  t.pattern = "^sk-";
  t.names = {"A@default", "B@work"};
  t.status = TaskStatus::Denied;
  t.answered_at = "2025-01-01T01:00:00Z";
  t.note = "not now";
  db.insert_task(t);
  Task bare = card("t_000001");
  db.insert_task(bare);

  EXPECT_EQ(db.get_task("a_00ff00"), t);
  EXPECT_EQ(db.get_task("t_000001"), bare);
  // get_task wants the exact id: "t_00000" is a prefix of a stored one and still finds nothing.
  // Prefixes are the business of find_task.
  EXPECT_EQ(db.get_task("t_00000"), std::nullopt);
  // Lists are stored as JSON without spaces, and quotes inside an entry are escaped.
  EXPECT_EQ(column("steps", "a_00ff00"), R"(["open the page","copy \"the\" key"])");
  EXPECT_EQ(column("names", "a_00ff00"), R"(["A@default","B@work"])");
  // An empty list is stored as "[]" and not as NULL.
  EXPECT_EQ(column("steps", "t_000001"), "[]");
  EXPECT_EQ(column("notified", "t_000001"), "NULL");
  // insert_task treats a taken id as an error, unlike the insert below.
  EXPECT_THROW(db.insert_task(bare), Error);
  // The card makers' insert reports a taken id instead, and keeps the card
  // that holds it.
  Task other = card("t_000001");
  other.title = "another card";
  EXPECT_FALSE(db.insert_task_if_new(other));
  EXPECT_EQ(db.get_task("t_000001"), bare);
  other.id = "t_000002";
  // With a free id the same card goes in, so it was the id alone that stood in the way.
  EXPECT_TRUE(db.insert_task_if_new(other));
  EXPECT_EQ(db.get_task("t_000002"), other);
}

TEST_F(Tasks, DamagedColumnsReadAsDefaultsButMissingTextFails) {
  // Kind and status must match exactly: "Human" and "Denied" with capitals fall back to a secret
  // card that is pending. Steps that are not a list of strings become empty as a whole, so ["a",1]
  // does not keep its "a".
  struct Case {
    const char* kind;
    const char* status;
    const char* steps;
    TaskKind want_kind;
    TaskStatus want_status;
    std::vector<std::string> want_steps;
  } cases[] = {
      {"human", "answered", R"(["a","b"])", TaskKind::Human, TaskStatus::Answered, {"a", "b"}},
      {"approval", "expired", "[]", TaskKind::Approval, TaskStatus::Expired, {}},
      {"Human", "Denied", "not json", TaskKind::Secret, TaskStatus::Pending, {}},
      {"", "", R"({"a":"b"})", TaskKind::Secret, TaskStatus::Pending, {}},
      {"secret", "denied", R"(["a",1])", TaskKind::Secret, TaskStatus::Denied, {}},
  };
  int n = 0;
  for (const Case& c : cases) {
    std::string id = "t_" + std::to_string(++n);
    // Written with raw SQL, because a Task holds parsed values and cannot carry texts such as
    // "Human".
    db.run(
        "INSERT INTO tasks (id, kind, project, agent, title, steps, status, created, "
        "deadline) VALUES (?1, ?2, '/p', 'a', 't', ?3, ?4, 'c', 'd')",
        id, c.kind, c.steps, c.status);
    auto t = db.get_task(id);
    EXPECT_EQ(t->kind, c.want_kind) << c.kind;
    EXPECT_EQ(t->status, c.want_status) << c.status;
    EXPECT_EQ(t->steps, c.want_steps) << c.steps;
  }
  // A text column turns a number into text; a blob it keeps.
  db.run(
      "INSERT INTO tasks (id, kind, project, agent, title, created, deadline) "
      "VALUES ('t_bad', 'secret', X'2F70', 'a', 't', 'c', 'd')");
  // The project has no default to fall back on, so a value that is not text makes the read fail.
  EXPECT_THROW(db.get_task("t_bad"), Error);
  // The same row also fails a listing of the whole table.
  EXPECT_THROW(db.list_tasks(std::nullopt, false), Error);
}

TEST_F(Tasks, EveryExpectsTextRoundTripsAnOtherOneIncluded) {
  int n = 0;
  // The last text is not a known one. It must survive reading and writing unchanged, like the
  // others.
  for (const char* text :
       {"secret", "replace", "confirm", "text", "pairing", "sensitive", "once", "yes-please"}) {
    std::string id = "t_" + std::to_string(++n);
    db.run(
        "INSERT INTO tasks (id, kind, project, agent, title, expects, created, deadline) "
        "VALUES (?1, 'secret', '/p', 'a', 't', ?2, 'c', 'd')",
        id, text);
    Task t = *db.get_task(id);
    EXPECT_EQ(t.expects.text(), text);
    EXPECT_EQ(Expects::parse(text), t.expects);
    // The card is deleted and inserted again so that the text also passes through the writing
    // side; the raw read below then sees what insert_task stored.
    db.run("DELETE FROM tasks WHERE id=?1", id);
    db.insert_task(t);
    EXPECT_EQ(column("expects", id), text);
  }
  // Case matters, so "Confirm" is not Confirm but Other. It keeps its own spelling, and writing
  // such a card back does not alter the column.
  EXPECT_EQ(Expects::parse("Confirm"), Expects::Other);
  EXPECT_EQ(Expects::parse("Confirm").text(), "Confirm");
  EXPECT_EQ(Expects::parse(""), Expects::Other);
}

TEST_F(Tasks, FindTaskByIdOrPrefix) {
  db.insert_task(card("t_3fa9c2", "2025-01-01T00:00:01Z"));
  db.insert_task(card("h_77aa01", "2025-01-01T00:00:02Z"));
  // This id is a prefix of the one above, which sets up the case of an exact match that also
  // begins a longer id.
  db.insert_task(card("h_77aa0", "2025-01-01T00:00:03Z"));
  db.insert_task(card("a_77bb00", "2025-01-01T00:00:04Z"));
  struct Case {
    const char* input;
    std::optional<std::string> want;
  } cases[] = {
      {"  t_3fa9c2\t", "t_3fa9c2"},  // surrounding white space
      {"3fa9", "t_3fa9c2"},          // after the kind letter and "_"
      {"t_3f", "t_3fa9c2"},          // the id's own prefix
      {"h_77aa0", "h_77aa0"},        // an exact id wins over longer ids
      {"a_", "a_77bb00"},           {"ffff", std::nullopt},
      {"T_3FA9", std::nullopt},  // case matters
  };
  for (const Case& c : cases) {
    auto t = db.find_task(c.input);
    // No match is an ordinary empty result. Only empty, malformed and ambiguous input throws, as
    // the checks below show.
    EXPECT_EQ(t ? std::optional(t->id) : std::nullopt, c.want) << c.input;
  }
  // White space is trimmed first, so blanks alone count as empty.
  EXPECT_EQ(error_of("   "), "task id is empty");
  // The message quotes the trimmed input, without the blanks around it.
  EXPECT_EQ(error_of(" t-1 "), "task id 't-1' contains invalid characters");
  EXPECT_EQ(error_of("t_3fa9c2;"), "task id 't_3fa9c2;' contains invalid characters");
  // Matches are named newest first: h_77aa0 was created at second 3, h_77aa01 at second 2.
  EXPECT_EQ(error_of("h_77"),
            "task id 'h_77' is ambiguous (2 matches: h_77aa0, h_77aa01). Use a longer prefix.");
  // Without a kind letter the prefix is looked for in cards of all kinds, so the approval card
  // counts too and, created last, leads the list.
  EXPECT_EQ(error_of("77"),
            "task id '77' is ambiguous (3 matches: a_77bb00, h_77aa0, h_77aa01). Use a longer "
            "prefix.");
}

TEST_F(Tasks, AnAmbiguousPrefixNamesTheFiveNewest) {
  // The seconds run from 1 to 7 along with the ids, so t_abc007 is the newest of these.
  for (int i = 1; i <= 7; ++i)
    db.insert_task(card("t_abc00" + std::to_string(i), fmt::format("2025-01-01T00:00:0{}Z", i)));
  // Filed within the same second as t_abc007: the later row counts as newer.
  db.insert_task(card("t_abd000", "2025-01-01T00:00:07Z"));
  // The count gives all 7 matches although only five are named; t_abc002 and t_abc001 are left
  // out.
  EXPECT_EQ(error_of("abc"),
            "task id 'abc' is ambiguous (7 matches: t_abc007, t_abc006, t_abc005, t_abc004, "
            "t_abc003). Use a longer prefix.");
  // The shorter prefix takes in t_abd000 as well. It ties with t_abc007 on time, was inserted
  // later and therefore comes first, which pushes t_abc003 off the list.
  EXPECT_EQ(error_of("ab"),
            "task id 'ab' is ambiguous (8 matches: t_abd000, t_abc007, t_abc006, t_abc005, "
            "t_abc004). Use a longer prefix.");
}

TEST_F(Tasks, FindTaskInIsSilentAndStaysInItsProject) {
  Task mine = card("t_aaaa01");
  Task theirs = card("t_aaaa02");
  theirs.project = "/q";
  db.insert_task(mine);
  db.insert_task(theirs);
  // Turns an empty result into "none", so found and not found are compared in the same way.
  auto find = [&](OptText project, std::string_view in) {
    auto t = db.find_task_in(project, in);
    return t ? t->id : "none";
  };
  // Both cards match "aaaa", but one is in another project. The project is applied before matches
  // are counted, so this is not ambiguous.
  EXPECT_EQ(find("/p", "aaaa"), "t_aaaa01");
  // Even a full id does not reach into another project.
  EXPECT_EQ(find("/p", " t_aaaa02 "), "none");
  EXPECT_EQ(find(std::nullopt, "aaaa"), "none");  // two matches
  EXPECT_EQ(find(std::nullopt, "t_aaaa02"), "t_aaaa02");
  // find_task throws for input like this and for an empty id; here both simply find nothing.
  EXPECT_EQ(find("/p", "t-1"), "none");
  EXPECT_EQ(find("/p", ""), "none");
}

TEST_F(Tasks, ListsAreOldestFirstWithInsertionOrderWithinASecond) {
  // The first card inserted is not the oldest. Three of the four share second 5, so their order
  // rests on insertion alone.
  Task a = card("t_00000a", "2025-01-01T00:00:05Z");
  Task b = card("t_00000b", "2025-01-01T00:00:01Z");
  Task c = card("t_00000c", "2025-01-01T00:00:05Z");
  c.project = "/q";
  Task d = card("t_00000d", "2025-01-01T00:00:05Z");
  d.status = TaskStatus::Answered;
  for (const Task& t : {a, b, c, d})
    db.insert_task(t);
  EXPECT_EQ(ids(db.list_tasks(std::nullopt, false)),
            (std::vector<std::string>{"t_00000b", "t_00000a", "t_00000c", "t_00000d"}));
  // With true, closed cards are left out, and the answered t_00000d is gone.
  EXPECT_EQ(ids(db.list_tasks(std::nullopt, true)),
            (std::vector<std::string>{"t_00000b", "t_00000a", "t_00000c"}));
  EXPECT_EQ(ids(db.list_tasks("/p", true)), (std::vector<std::string>{"t_00000b", "t_00000a"}));
  // The project is bound as a value, so the quote and the OR are just part of a name that no card
  // has. Pasted into the SQL, they would match all cards.
  EXPECT_EQ(ids(db.list_tasks("/p' OR '1'='1", false)), std::vector<std::string>{});
}

TEST_F(Tasks, ACardClosesOnceAndOnlyFromPending) {
  at("2025-01-01T10:00:00Z");
  Task t = card("t_c105ed");
  t.note = "earlier note";
  db.insert_task(t);
  // Without a note the stored one stays; a note that is given replaces it, as the denial further
  // down shows.
  EXPECT_TRUE(db.close_task_if_open("t_c105ed", TaskStatus::Answered, std::nullopt));
  auto got = db.get_task("t_c105ed");
  EXPECT_EQ(got->status, TaskStatus::Answered);
  EXPECT_EQ(got->answered_at, "2025-01-01T10:00:00Z");
  EXPECT_EQ(got->note, "earlier note");

  at("2025-01-01T10:00:01Z");
  // The card is no longer pending, so the second close changes nothing at all: status, time and
  // note stay those of the first. The false result tells the caller that it lost.
  EXPECT_FALSE(db.close_task_if_open("t_c105ed", TaskStatus::Denied, "second"));
  EXPECT_EQ(db.get_task("t_c105ed"), got);
  // An unknown id gives the same false as a card already closed, so the result does not tell which
  // of the two it was.
  EXPECT_FALSE(db.close_task_if_open("t_none00", TaskStatus::Denied, "x"));

  // Reopening an answered card clears the answer time but keeps the note, and the card can then be
  // closed again.
  db.reopen_task("t_c105ed");
  got = db.get_task("t_c105ed");
  EXPECT_EQ(got->status, TaskStatus::Pending);
  EXPECT_EQ(got->answered_at, std::nullopt);
  EXPECT_EQ(got->note, "earlier note");
  EXPECT_TRUE(db.close_task_if_open("t_c105ed", TaskStatus::Denied, "no thanks"));
  EXPECT_EQ(db.get_task("t_c105ed")->note, "no thanks");

  // A denied card is never reopened.
  db.reopen_task("t_c105ed");
  EXPECT_EQ(db.get_task("t_c105ed")->status, TaskStatus::Denied);
}

TEST_F(Tasks, NamesChangeOnlyWhilePendingAndNoticesAreRaisedOnce) {
  Task t = card("a_000001");
  t.names = {"A@default"};
  db.insert_task(t);
  EXPECT_TRUE(db.update_task_names("a_000001", {"A@default", "B@work"}));
  EXPECT_EQ(db.get_task("a_000001")->names, (std::vector<std::string>{"A@default", "B@work"}));
  EXPECT_EQ(column("names", "a_000001"), R"(["A@default","B@work"])");

  at("2025-01-01T10:00:00Z");
  // Only the first call gets true, so of several callers one raises the notice. A missing card
  // gives false too.
  EXPECT_TRUE(db.mark_notified("a_000001"));
  EXPECT_FALSE(db.mark_notified("a_000001"));
  EXPECT_FALSE(db.mark_notified("a_nosuch"));
  // The refused second call did not touch the time stored by the first.
  EXPECT_EQ(column("notified", "a_000001"), "2025-01-01T10:00:00Z");

  db.close_task_if_open("a_000001", TaskStatus::Answered, std::nullopt);
  // The card is answered by now, so the change is refused and both names stay; an empty list does
  // not wipe them.
  EXPECT_FALSE(db.update_task_names("a_000001", {}));
  EXPECT_EQ(db.get_task("a_000001")->names, (std::vector<std::string>{"A@default", "B@work"}));
}

// One card per key carries a paste's mark: marking a card takes it off the
// key's other cards, whatever their state, and leaves other keys' marks.
TEST_F(Tasks, APasteMarksOneCardOfItsKeyAndKeepsItWhenTheCardCloses) {
  for (const char* id : {"t_000001", "t_000002", "t_000003"}) {
    Task t = card(id);
    t.name = "K";
    db.insert_task(t);
  }
  Task elsewhere = card("t_000004");
  elsewhere.name = "OTHER";
  db.insert_task(elsewhere);
  EXPECT_EQ(db.marked_paste("K", "default"), std::nullopt);

  // Marked before the cards of K, so that a later mark on K could be seen to take this one away,
  // which it must not.
  db.mark_paste("t_000004", "OTHER", "default", "by terminal");
  db.mark_paste("t_000001", "K", "default", "by terminal");
  db.close_task_if_open("t_000001", TaskStatus::Denied, std::nullopt);
  auto marked = db.marked_paste("K", "default");
  ASSERT_TRUE(marked);
  // The card was denied after it was marked, and the mark stayed on it.
  EXPECT_EQ(marked->first.id, "t_000001");
  EXPECT_EQ(marked->first.status, TaskStatus::Denied);
  EXPECT_EQ(marked->second, "by terminal");

  // The mark moves from t_000001 to t_000003 although the first is closed, so the key again has
  // one marked card.
  db.mark_paste("t_000003", "K", "default", "by agent");
  marked = db.marked_paste("K", "default");
  EXPECT_EQ(marked->first.id, "t_000003");
  EXPECT_EQ(marked->second, "by agent");
  EXPECT_EQ(column("pasting", "t_000001"), "NULL");
  // The identity is part of the key: K@work has no mark of its own.
  EXPECT_EQ(db.marked_paste("K", "work"), std::nullopt);
  EXPECT_EQ(db.marked_paste("OTHER", "default")->first.id, "t_000004");

  db.clear_paste("t_000003");
  // Clearing does not fall back to t_000001, whose mark was erased when t_000003 got it.
  EXPECT_EQ(db.marked_paste("K", "default"), std::nullopt);
}

TEST_F(Tasks, ACardExpiresTheSecondAfterItsDeadline) {
  Task due = card("t_000due");
  due.deadline = "2025-01-01T12:00:00Z";
  Task later = card("t_0later");
  later.deadline = "2025-01-01T12:00:01Z";
  Task closed = card("t_closed");
  closed.deadline = "2025-01-01T11:00:00Z";
  closed.status = TaskStatus::Answered;
  for (const Task& t : {due, later, closed})
    db.insert_task(t);

  at("2025-01-01T12:00:00Z");
  // A deadline equal to now has not passed yet. The result is the number of cards that expired.
  EXPECT_EQ(db.expire_overdue(), 0);
  EXPECT_EQ(db.get_task("t_000due")->status, TaskStatus::Pending);
  at("2025-01-01T12:00:01Z");
  // One second later only t_000due is overdue: t_0later is now exactly at its deadline, and
  // t_closed is long past it but no longer pending.
  EXPECT_EQ(db.expire_overdue(), 1);
  auto t = db.get_task("t_000due");
  EXPECT_EQ(t->status, TaskStatus::Expired);
  // Nobody answered the card, so it gets no answer time.
  EXPECT_EQ(t->answered_at, std::nullopt);
  EXPECT_EQ(db.get_task("t_0later")->status, TaskStatus::Pending);
  EXPECT_EQ(db.get_task("t_closed")->status, TaskStatus::Answered);
  // An expired card is not pending, so an answer that comes too late is refused.
  EXPECT_FALSE(db.close_task_if_open("t_000due", TaskStatus::Answered, std::nullopt));
}

TEST_F(Tasks, OpenCardLookupsFindTheNewestMatchingPendingCard) {
  // Insertion order is the order of these calls, which settles ties between cards of the same
  // second.
  auto add = [&](std::string id, std::string created, auto change) {
    Task t = card(std::move(id), std::move(created));
    change(t);
    db.insert_task(t);
  };
  // The inner lambda copies both pointers because the parameters are gone once secret returns. The
  // string literals they point to live on.
  auto secret = [](const char* name, const char* identity) {
    return [=](Task& t) {
      t.name = name;
      t.identity = identity;
    };
  };
  add("t_000001", "2025-01-01T00:00:01Z", secret("K", "default"));
  add("t_000002", "2025-01-01T00:00:02Z", secret("K", "default"));
  add("t_000003", "2025-01-01T00:00:02Z", secret("K", "default"));  // same second, later row
  // Newer than the other cards for K in /p but denied, so a look-up that forgot to check the
  // status would return it.
  add("t_000004", "2025-01-01T00:00:09Z", [](Task& t) {
    t.name = "K";
    t.status = TaskStatus::Denied;
  });
  add("t_000005", "2025-01-01T00:00:09Z", secret("K", "work"));
  // The only card in /q, with another expected answer; the secret look-ups do not filter on that
  // and have to find it.
  add("t_000006", "2025-01-01T00:00:00Z", [](Task& t) {
    t.name = "K";
    t.project = "/q";
    t.expects = db::Expects::Replace;
  });
  add("h_000001", "2025-01-01T00:00:01Z", [](Task& t) { t.expects = db::Expects::Confirm; });
  add("h_000002", "2025-01-01T00:00:02Z", [](Task& t) { t.expects = db::Expects::Confirm; });
  add("h_000003", "2025-01-01T00:00:03Z", [](Task& t) { t.expects = db::Expects::Text; });
  add("a_000001", "2025-01-01T00:00:01Z", [](Task& t) { t.expects = db::Expects::Pairing; });
  add("a_000002", "2025-01-01T00:00:02Z", [](Task& t) {
    t.expects = db::Expects::Pairing;
    t.project = "/q";
  });

  // t_000002 and t_000003 share the newest second, and the one inserted later wins. The denied
  // card and the one for identity work are passed over.
  EXPECT_EQ(db.open_secret_task("/p", "K", "default")->id, "t_000003");
  EXPECT_EQ(db.open_secret_task("/p", "K", "work")->id, "t_000005");
  EXPECT_EQ(db.open_secret_task("/q", "K", "default")->id, "t_000006");
  EXPECT_EQ(db.open_secret_task("/r", "K", "default"), std::nullopt);
  // Of every project, oldest first; or of one.
  EXPECT_EQ(ids(db.open_secret_tasks("K", "default")),
            (std::vector<std::string>{"t_000006", "t_000001", "t_000002", "t_000003"}));
  EXPECT_EQ(ids(db.open_secret_tasks("K", "default", "/q")),
            (std::vector<std::string>{"t_000006"}));
  EXPECT_TRUE(db.open_secret_tasks("K", "other").empty());
  // These come newest first, the other way round from open_secret_tasks. Title and expected answer
  // both have to match, which leaves out h_000003.
  EXPECT_EQ(ids(db.open_human_tasks("/p", "title", db::Expects::Confirm)),
            (std::vector<std::string>{"h_000002", "h_000001"}));
  EXPECT_TRUE(db.open_human_tasks("/p", "other title", db::Expects::Confirm).empty());
  // a_000002 is newer but belongs to /q, so the older card is the right one here.
  EXPECT_EQ(db.open_approval_task_kind("/p", db::Expects::Pairing)->id, "a_000001");
  EXPECT_EQ(db.open_approval_task_kind("/p", db::Expects::Sensitive), std::nullopt);
}

TEST_F(Tasks, DenialsCountOnlyStrictlyAfterSince) {
  // A null name gives a card without a name, as the approvals below need.
  auto denied = [&](std::string id, std::string answered, const char* name) {
    Task t = card(std::move(id));
    t.name = name ? std::optional<std::string>(name) : std::nullopt;
    t.status = TaskStatus::Denied;
    t.answered_at = std::move(answered);
    db.insert_task(t);
  };
  denied("t_000001", "2025-01-01T10:00:00Z", "K");
  denied("t_000002", "2025-01-01T11:00:00Z", "K");
  denied("a_000001", "2025-01-01T10:00:00Z", nullptr);
  denied("a_000002", "2025-01-01T11:00:00Z", nullptr);
  denied("a_000003", "2025-01-01T11:00:00Z", nullptr);

  // Both denials are later than since, and the newer is returned.
  EXPECT_EQ(db.recent_denial("/p", "K", "default", "2025-01-01T09:59:59Z")->id, "t_000002");
  EXPECT_EQ(db.recent_denial("/p", "K", "default", "2025-01-01T10:59:59Z")->id, "t_000002");
  // A denial at exactly since does not count, so a caller can pass the time of the last one it has
  // seen and not get it again.
  EXPECT_EQ(db.recent_denial("/p", "K", "default", "2025-01-01T11:00:00Z"), std::nullopt);
  EXPECT_EQ(db.recent_denial("/p", "K", "work", "2025-01-01T00:00:00Z"), std::nullopt);
  // a_000001 was answered exactly at since and drops out. The other two share a second, so the
  // later row comes first.
  EXPECT_EQ(ids(db.recent_denied_approvals("/p", "2025-01-01T10:00:00Z")),
            (std::vector<std::string>{"a_000003", "a_000002"}));
  // An earlier since lets in all three approvals. The denied secret cards of the same project are
  // not among them.
  EXPECT_EQ(ids(db.recent_denied_approvals("/p", "2025-01-01T09:00:00Z")),
            (std::vector<std::string>{"a_000003", "a_000002", "a_000001"}));
  EXPECT_TRUE(db.recent_denied_approvals("/q", "2025-01-01T09:00:00Z").empty());
}

TEST_F(Tasks, TheRecordFormKeepsFieldOrderAndTheValueFormSortsKeys) {
  Task t = card("h_0a0b0c");
  t.names = {"A@default"};
  nlohmann::ordered_json record = std::vector<Task>{t};
  // The record has 18 fields, while the tasks table has 22 columns: notified, pasting, env_held
  // and pasted_digest are not part of this form.
  EXPECT_EQ(record.dump(2), R"([
  {
    "id": "h_0a0b0c",
    "kind": "human",
    "project": "/p",
    "agent": "agent",
    "name": null,
    "identity": "default",
    "title": "title",
    "why": null,
    "url": null,
    "steps": [],
    "expects": "secret",
    "pattern": null,
    "names": [
      "A@default"
    ],
    "status": "pending",
    "created": "2025-01-01T00:00:00Z",
    "deadline": "2025-01-02T00:00:00Z",
    "answered_at": null,
    "note": null
  }
])");
  // Plain nlohmann::json keeps its keys in a sorted map, so the same card loses the field order
  // shown above.
  nlohmann::json value = t;
  std::vector<std::string> keys;
  for (auto it = value.begin(); it != value.end(); ++it)
    keys.push_back(it.key());
  // The same 18 names as in the record form, now in alphabetical order.
  EXPECT_EQ(keys,
            (std::vector<std::string>{"agent", "answered_at", "created", "deadline", "expects",
                                      "id", "identity", "kind", "name", "names", "note", "pattern",
                                      "project", "status", "steps", "title", "url", "why"}));
  EXPECT_EQ(value["kind"], "human");
  // An absent note is present as null, so a reader can look the key up without testing for it
  // first.
  EXPECT_TRUE(value["note"].is_null());
}

}  // namespace
}  // namespace bramblekey::db
