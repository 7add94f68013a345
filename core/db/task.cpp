/*
 * Keeps the tasks table: files tasks, finds them by id or prefix, closes and reopens them, and
 * records paste marks. Reads of whole tasks share one column list and one decoder. Closing or
 * editing an open task puts the pending status in the WHERE clause and reports through the
 * changed-row count whether it took effect, so competing processes need no separate read. Lookups
 * that want one task order the rows and take the first.
 */
#include <nlohmann/json.hpp>

#include "core/clock.hpp"
#include "core/db/db.hpp"
#include "core/error.hpp"
#include "core/text.hpp"

namespace bramblekey::db {
namespace {

// The order is shared with row_to_task, which reads by position, and with the values of both
// inserts, so a change here must be made in all three.
#define BK_TASK_COLUMNS                                                                         \
  "id, kind, project, agent, name, identity, title, why, url, steps, expects, pattern, names, " \
  "status, created, deadline, answered_at, note, env_held"

// A list column: a JSON array of strings, or (damaged text) an empty list.
std::vector<std::string> parse_list(const std::string& s) {
  // The last argument turns exceptions off, so text that is not JSON gives a discarded value
  // instead.
  nlohmann::json j = nlohmann::json::parse(s, nullptr, false);
  if (j.is_discarded() || !j.is_array()) return {};
  std::vector<std::string> out;
  out.reserve(j.size());
  for (const auto& e : j) {
    // One element of another type empties the whole list: ["a", 1] gives no entries rather than
    // just "a".
    if (!e.is_string()) return {};
    out.push_back(e.get<std::string>());
  }
  return out;
}

std::string compact_list(const std::vector<std::string>& v) {
  // Invalid UTF-8 is replaced, as the default handler would throw while the task is being written.
  return nlohmann::json(v).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// ASCII letters, digits and the underscore pass. An empty text passes too, so both callers test
// for that themselves.
bool valid_id_chars(std::string_view s) {
  for (unsigned char c : s) {
    bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    if (!ok) return false;
  }
  return true;
}

// The id starts with the input, or does after its kind letter and "_".
bool prefix_match(std::string_view id, std::string_view input) {
  if (id.starts_with(input)) return true;
  // With the id "k_7f3a", the input "7f" misses the first test but matches "7f3a" here. The size
  // test keeps substr from throwing on a shorter id.
  return id.size() >= 2 && id.substr(2).starts_with(input);
}

}  // namespace

// ---------------------------------------------------------------------------
// Task records

Task Db::row_to_task(const Statement& row) {
  Task t;
  t.id = row.text(0);
  t.kind = TaskKind::parse(row.text(1));
  t.project = row.text(2);
  t.agent = row.text(3);
  t.name = row.opt_text(4);
  t.identity = row.text(5);
  t.title = row.text(6);
  t.why = row.opt_text(7);
  t.url = row.opt_text(8);
  t.steps = parse_list(row.text(9));
  t.expects = Expects::parse(row.text(10));
  t.pattern = row.opt_text(11);
  t.names = parse_list(row.text(12));
  t.status = TaskStatus::parse(row.text(13));
  t.created = row.text(14);
  t.deadline = row.text(15);
  t.answered_at = row.opt_text(16);
  t.note = row.opt_text(17);
  t.env_held = row.boolean(18);
  return t;
}

std::optional<Task> Db::first_task(Statement& st) {
  // Reads just the first row, so the query's ORDER BY decides which task wins.
  if (!st.step()) return std::nullopt;
  return row_to_task(st);
}

std::vector<Task> Db::all_tasks(Statement& st) {
  std::vector<Task> out;
  while (st.step())
    out.push_back(row_to_task(st));
  return out;
}

void Db::insert_task(const Task& t) {
  // An id that is already stored makes this throw, unlike insert_task_if_new.
  run("INSERT INTO tasks (" BK_TASK_COLUMNS
      ") VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12,?13,?14,?15,?16,?17,?18,?19)",
      t.id, t.kind.text(), t.project, t.agent, t.name, t.identity, t.title, t.why, t.url,
      compact_list(t.steps), t.expects.text(), t.pattern, compact_list(t.names), t.status.text(),
      t.created, t.deadline, t.answered_at, t.note, t.env_held);
}

bool Db::insert_task_if_new(const Task& t) {
  // ON CONFLICT skips a taken id without an error and changes no row, so the count tells the
  // caller whether this task was stored.
  return run("INSERT INTO tasks (" BK_TASK_COLUMNS
             ") VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12,?13,?14,?15,?16,?17,?18,?19) "
             "ON CONFLICT(id) DO NOTHING",
             t.id, t.kind.text(), t.project, t.agent, t.name, t.identity, t.title, t.why, t.url,
             compact_list(t.steps), t.expects.text(), t.pattern, compact_list(t.names),
             t.status.text(), t.created, t.deadline, t.answered_at, t.note, t.env_held) == 1;
}

std::optional<Task> Db::get_task(std::string_view id) {
  Statement st = prepare("SELECT " BK_TASK_COLUMNS " FROM tasks WHERE id=?1");
  st.bind(1, id);
  return first_task(st);
}

std::optional<Task> Db::find_task(std::string_view input) {
  std::string id(text::trim(input));
  if (id.empty()) throw Error("task id is empty");
  if (!valid_id_chars(id)) throw Error::format("task id '{}' contains invalid characters", id);
  // An exact id wins before prefixes are tried, so an id that is also the start of a longer one
  // stays reachable.
  if (auto exact = get_task(id)) return exact;

  // Newest first; rowid orders cards filed within the same second.
  Statement st = prepare("SELECT " BK_TASK_COLUMNS " FROM tasks ORDER BY created DESC, rowid DESC");
  std::vector<Task> matches;
  for (Task& t : all_tasks(st))
    if (prefix_match(t.id, id)) matches.push_back(std::move(t));
  if (matches.empty()) return std::nullopt;
  if (matches.size() == 1) return std::move(matches.front());
  std::string shown;
  // Names at most five candidates, newest first, while the message gives the full count: with 8
  // matches it says 8 and lists 5.
  for (size_t i = 0; i < matches.size() && i < 5; ++i) {
    if (i) shown += ", ";
    shown += matches[i].id;
  }
  throw Error::format("task id '{}' is ambiguous ({} matches: {}). Use a longer prefix.", id,
                      matches.size(), shown);
}

std::optional<Task> Db::find_task_in(OptText project, std::string_view input) {
  std::string_view id = text::trim(input);
  // Empty or malformed input is a plain miss here, where find_task throws.
  if (id.empty() || !valid_id_chars(id)) return std::nullopt;
  std::vector<Task> tasks = list_tasks(project, false);
  // The whole list is searched for an exact id first; in the prefix loop below, that task could be
  // just one of several matches.
  for (Task& t : tasks)
    if (t.id == id) return std::move(t);
  std::optional<Task> found;
  for (Task& t : tasks) {
    if (!prefix_match(t.id, id)) continue;
    // A second match makes the prefix ambiguous, which is also reported as none.
    if (found) return std::nullopt;
    found = std::move(t);
  }
  return found;
}

std::vector<Task> Db::list_tasks(OptText project, bool pending_only) {
  // WHERE 1=1 lets each optional condition start with AND. ?1 exists only when a project is given,
  // so the bind below must stay under the same test.
  std::string sql = "SELECT " BK_TASK_COLUMNS " FROM tasks WHERE 1=1";
  if (pending_only) sql += " AND status='pending'";
  if (project) sql += " AND project=?1";
  sql += " ORDER BY created ASC, rowid ASC";
  Statement st = prepare(sql);
  if (project) st.bind(1, *project);
  return all_tasks(st);
}

bool Db::close_task_if_open(std::string_view id, TaskStatus status, OptText note) {
  // Of two attempts to close one task, only the first finds it pending and returns true. COALESCE
  // keeps the stored note when none is given.
  return run("UPDATE tasks SET status=?2, answered_at=?3, note=COALESCE(?4, note) "
             "WHERE id=?1 AND status='pending'",
             id, status.text(), now(), note) == 1;
}

void Db::reopen_task(std::string_view id) {
  // Only an answered task goes back to pending; a denied or expired one stays as it is. The note
  // is left in place.
  run("UPDATE tasks SET status='pending', answered_at=NULL WHERE id=?1 AND status='answered'", id);
}

bool Db::update_task_names(std::string_view id, const std::vector<std::string>& names) {
  return run("UPDATE tasks SET names=?2 WHERE id=?1 AND status='pending'", id,
             compact_list(names)) == 1;
}

bool Db::update_task_names(std::string_view id, const std::vector<std::string>& names,
                           std::string_view title, OptText why) {
  // Unlike the note in close_task_if_open, an empty `why` is written as NULL and clears the old
  // text.
  return run("UPDATE tasks SET names=?2, title=?3, why=?4 WHERE id=?1 AND status='pending'", id,
             compact_list(names), title, why) == 1;
}

bool Db::set_task_expects(std::string_view id, Expects expects) {
  return run("UPDATE tasks SET expects=?2 WHERE id=?1 AND status='pending'", id, expects.text()) ==
         1;
}

bool Db::mark_env_held(std::string_view id) {
  // True just for the call that turns the flag on; repeats match no row.
  return run("UPDATE tasks SET env_held=1 WHERE id=?1 AND status='pending' AND env_held=0", id) ==
         1;
}

bool Db::mark_notified(std::string_view id) {
  // The first call sets the time and gets true; later ones find it set and get false, whatever the
  // task's status.
  return run("UPDATE tasks SET notified=?2 WHERE id=?1 AND notified IS NULL", id, now()) == 1;
}

void Db::mark_paste(std::string_view id, std::string_view name, std::string_view identity,
                    std::string_view channel, OptText digest) {
  // Marks on other tasks for the same secret go first, so that marked_paste does not find an older
  // one. The second update then replaces a mark this task already had.
  run("UPDATE tasks SET pasting=NULL, pasted_digest=NULL WHERE kind='secret' AND name=?1 AND "
      "identity=?2 AND pasting IS NOT NULL AND id<>?3",
      name, identity, id);
  run("UPDATE tasks SET pasting=?2, pasted_digest=?3 WHERE id=?1", id, channel, digest);
}

void Db::clear_paste(std::string_view id) {
  run("UPDATE tasks SET pasting=NULL, pasted_digest=NULL WHERE id=?1 AND pasting IS NOT NULL", id);
}

std::optional<std::string> Db::paste_digest(std::string_view id) {
  Statement st = prepare("SELECT pasted_digest FROM tasks WHERE id=?1 AND pasting IS NOT NULL");
  st.bind_all(id);
  // None covers three cases: no such task, a task without a paste mark, and a mark made without a
  // digest.
  if (!st.step() || st.is_null(0)) return std::nullopt;
  return st.text(0);
}

std::optional<std::pair<Task, std::string>> Db::marked_paste(std::string_view name,
                                                             std::string_view identity) {
  Statement st = prepare("SELECT " BK_TASK_COLUMNS
                         ", pasting FROM tasks WHERE kind='secret' AND name=?1 AND identity=?2 "
                         "AND pasting IS NOT NULL ORDER BY rowid DESC LIMIT 1");
  st.bind_all(name, identity);
  if (!st.step()) return std::nullopt;
  // Position 19 is the appended `pasting` column, just past the shared ones numbered 0 to 18.
  return std::pair<Task, std::string>(row_to_task(st), st.text(19));
}

std::int64_t Db::expire_overdue() {
  // The comparison is strict, so a task whose deadline equals the current time stays pending.
  // answered_at is not set.
  return run("UPDATE tasks SET status='expired' WHERE status='pending' AND deadline < ?1", now());
}

std::vector<Task> Db::open_human_tasks(std::string_view project, std::string_view title,
                                       Expects expects) {
  Statement st = prepare("SELECT " BK_TASK_COLUMNS
                         " FROM tasks WHERE kind='human' AND status='pending' AND project=?1 "
                         "AND title=?2 AND expects=?3 ORDER BY created DESC, rowid DESC");
  st.bind_all(project, title, expects.text());
  return all_tasks(st);
}

std::optional<Task> Db::open_secret_task(std::string_view project, std::string_view name,
                                         std::string_view identity) {
  Statement st = prepare("SELECT " BK_TASK_COLUMNS
                         " FROM tasks WHERE kind='secret' AND status='pending' AND project=?1 "
                         "AND name=?2 AND identity=?3 ORDER BY created DESC, rowid DESC");
  st.bind_all(project, name, identity);
  return first_task(st);
}

std::vector<Task> Db::open_secret_tasks(std::string_view name, std::string_view identity,
                                        OptText project) {
  std::string sql = "SELECT " BK_TASK_COLUMNS
                    " FROM tasks WHERE kind='secret' AND status='pending' AND name=?1 AND "
                    "identity=?2";
  // Without a project there is no ?3 in the text, and matching tasks of every project are
  // returned, oldest first.
  if (project) sql += " AND project=?3";
  sql += " ORDER BY created ASC, rowid ASC";
  Statement st = prepare(sql);
  st.bind(1, name);
  st.bind(2, identity);
  if (project) st.bind(3, *project);
  return all_tasks(st);
}

std::optional<Task> Db::open_approval_task_kind(std::string_view project, Expects expects) {
  Statement st = prepare("SELECT " BK_TASK_COLUMNS
                         " FROM tasks WHERE kind='approval' AND status='pending' AND project=?1 "
                         "AND expects=?2 ORDER BY created DESC, rowid DESC");
  st.bind_all(project, expects.text());
  return first_task(st);
}

std::optional<Task> Db::recent_denial(std::string_view project, std::string_view name,
                                      std::string_view identity, std::string_view since) {
  // A denial made exactly at `since` does not count. The latest by answer time is returned, even
  // if another task was filed later.
  Statement st = prepare("SELECT " BK_TASK_COLUMNS
                         " FROM tasks WHERE kind='secret' AND status='denied' AND project=?1 "
                         "AND name=?2 AND identity=?3 AND answered_at > ?4 "
                         "ORDER BY answered_at DESC, rowid DESC");
  st.bind_all(project, name, identity, since);
  return first_task(st);
}

std::vector<Task> Db::recent_denied_approvals(std::string_view project, std::string_view since) {
  // Uses the same time window as recent_denial, but returns all matches and does not narrow them
  // by name or identity.
  Statement st = prepare("SELECT " BK_TASK_COLUMNS
                         " FROM tasks WHERE kind='approval' AND status='denied' AND project=?1 "
                         "AND answered_at > ?2 ORDER BY answered_at DESC, rowid DESC");
  st.bind_all(project, since);
  return all_tasks(st);
}

}  // namespace bramblekey::db
