// The inbox in a real headless Chromium: the person's full session, an
// agent's one-card links, and what their answers did to the index, the stash
// and the project's env file.
#include <fmt/core.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <set>

#include "cli/cmd/open.hpp"
#include "cli/inbox_auth.hpp"
#include "core/clock.hpp"
#include "core/config.hpp"
#include "core/db/db.hpp"
#include "core/envfile/file.hpp"
#include "core/project/project.hpp"
#include "core/secret.hpp"
#include "core/stash/file.hpp"
#include "support/dotenv_readers.hpp"
#include "support/pem.hpp"
#include "support/ports.hpp"
#include "support/pty.hpp"
#include "support/support.hpp"

namespace bramblekey {
namespace {

namespace fs = std::filesystem;

// Takes this test process, and everything it starts from now on, off the
// network: a user and network namespace of its own in which only the
// loopback interface exists, brought up. A provider check then fails at
// once, and no key can leave the machine. The process must have one thread.
std::string leave_the_network() {
  const uid_t uid = getuid();
  const gid_t gid = getgid();
  if (unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0)
    return fmt::format("unshare: {}", std::strerror(errno));
  test::write_file("/proc/self/setgroups", "deny");
  test::write_file("/proc/self/uid_map", fmt::format("{0} {0} 1", uid));
  test::write_file("/proc/self/gid_map", fmt::format("{0} {0} 1", gid));
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fmt::format("socket: {}", std::strerror(errno));
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  std::string why;
  if (::ioctl(fd, SIOCGIFFLAGS, &ifr) != 0) {
    why = fmt::format("reading the loopback's flags: {}", std::strerror(errno));
  } else {
    ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
    if (::ioctl(fd, SIOCSIFFLAGS, &ifr) != 0)
      why = fmt::format("bringing the loopback up: {}", std::strerror(errno));
  }
  ::close(fd);
  return why;
}

bool have_browser() {
  return access("/usr/bin/chromium", X_OK) == 0 && access("/usr/bin/chromedriver", X_OK) == 0 &&
         test::run_process({"/usr/bin/python3", "-c", "import selenium"}).status == 0;
}

class InboxInABrowser : public ::testing::Test {
 protected:
  void SetUp() override {
    // scripts/setup --tests installs them; a machine without them must not pass quietly.
    ASSERT_TRUE(have_browser()) << "chromium, chromedriver or python3-selenium missing";
    if (offline_) {
      std::string why = leave_the_network();
      ASSERT_EQ(why, "") << "cannot take the test off the network";
    }
    fs::create_directories(project_);
    config::Config cfg;
    cfg.notifications = false;
    cfg.save();

    // A stored key for the approval card to deliver.
    stash::FileStash::create().set(stash::stash_key("OTHER_TOKEN", "default"),
                                   Secret("other-token-value-1"));
    db::SecretMeta meta;
    meta.name = "OTHER_TOKEN";
    meta.created = now();
    db_.upsert_secret(meta);

    human_ = card("h_00aa01", db::TaskKind::Human, "Add the DNS record for the demo");
    human_.expects = db::Expects::Text;
    human_.steps = {"Open the DNS settings", "Add a TXT record"};
    paste_ = card("t_00aa02", db::TaskKind::Secret, "A token for my service");
    paste_.name = "MY_SERVICE_TOKEN";
    paste_.why = "The demo calls my service";
    paste_.url = "https://dash.example.com/tokens";
    decline_ = card("t_00aa03", db::TaskKind::Secret, "A token I will not give");
    decline_.name = "UNWANTED_TOKEN";
    approval_ = card("a_00aa04", db::TaskKind::Approval, "Pair this directory");
    approval_.expects = db::Expects::Pairing;
    approval_.names = {"OTHER_TOKEN@default"};
    // A key the registry checks with its provider.
    unverified_ = card("t_00aa05", db::TaskKind::Secret, "A Resend key for the mailer");
    unverified_.name = "RESEND_API_KEY";
    for (const db::Task* t : {&human_, &paste_, &decline_, &approval_, &unverified_})
      db_.insert_task(*t);

    test::ProcessOptions opts;
    opts.env = {{"BRAMBLEKEY_AGENT", std::nullopt}};
    // On a port of its own, which the settings then name for `open` and `need`.
    test::StartedInbox started = test::start_inbox({"--keep", "--port", "0"}, opts);
    inbox_ = std::move(started.process);
    port_ = started.port;
    ASSERT_NE(port_, 0) << inbox_->output();
    cfg.inbox_port = port_;
    cfg.save();
  }

  db::Task card(std::string id, db::TaskKind kind, std::string title) {
    db::Task t;
    t.id = std::move(id);
    t.kind = kind;
    t.project = project_.string();
    t.agent = "claude-code";
    t.title = std::move(title);
    t.created = now();
    t.deadline = now_plus(3600);
    return t;
  }

  std::string card_link(const db::Task& t) {
    std::string cap_key(cli::inbox_auth::ensure_cap_key().view());
    return fmt::format("/p/{}?t={}.{}", t.id, t.id, cli::inbox_auth::task_capability(cap_key, t));
  }

  // A key in the stash and the index, delivered without asking its provider.
  void stored(const std::string& name, const std::string& value) {
    stash::FileStash::create().set(stash::stash_key(name, "default"), Secret(value));
    db::SecretMeta meta;
    meta.name = name;
    meta.created = now();
    meta.verify_off = true;
    db_.upsert_secret(meta);
  }

  // An agent's command in `dir`.
  test::ProcessOptions an_agent(const fs::path& dir) const {
    test::ProcessOptions o;
    o.env = {{"BRAMBLEKEY_AGENT", "claude-code"}, {"HOME", tmp_.path().string()}};
    o.cwd = dir;
    return o;
  }

  // A command of the person's, in `dir`: no agent is seen to run it.
  static test::ProcessOptions person(const fs::path& dir) {
    test::ProcessOptions o;
    for (auto var :
         {"BRAMBLEKEY_AGENT", "CLAUDECODE", "CLAUDE_CODE_ENTRYPOINT", "CODEX_SANDBOX", "CODEX_CI",
          "OPENAI_CODEX", "CURSOR_TRACE_ID", "CURSOR_AGENT", "GEMINI_CLI", "OPENCODE"})
      o.env[var] = std::nullopt;
    o.cwd = dir;
    return o;
  }

  // The page `open` hands the browser, as the desktop's opener got it: a
  // stand-in opener keeps a copy of the file, which `open` removes.
  fs::path open_hand_off() {
    fs::path bin = tmp_ / "bin", runtime = tmp_ / "run", kept = tmp_ / "handoff.html";
    fs::create_directories(runtime);
    fs::permissions(runtime, fs::perms::owner_all);
    test::write_file(bin / "xdg-open", "#!/bin/sh\ncp \"$1\" \"$KEEP\"\n");
    fs::permissions(bin / "xdg-open", fs::perms::owner_all);
    test::ProcessOptions o = person(project_);
    o.env["PATH"] = bin.string() + ":" + std::getenv("PATH");
    o.env["KEEP"] = kept.string();
    o.env["XDG_RUNTIME_DIR"] = runtime.string();
    auto r = test::run_program_on_pty({"open"}, o);
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(fs::exists(kept)) << r.out;
    return kept;
  }

  // The detail of the newest "store" row for `name`: how its value came in.
  std::optional<std::string> store_detail(const std::string& name) {
    for (const db::AuditRow& r : db_.recent_audit(1000))
      if (r.action == "store" && r.name == name) return r.detail;
    return "(no store row)";
  }

  // Runs one scenario of the driver script; the result of the run.
  test::ProcessResult drive(const std::string& scenario) {
    std::string session(cli::inbox_auth::read_session()->view());
    auto link = [&](const db::Task& t) { return card_link(t); };
    nlohmann::json setup = {
        {"port", port_},
        {"session", session},
        {"session_link", fmt::format("http://127.0.0.1:{}/?t={}", port_, session)},
        {"handoff", handoff_.string()},
        {"card_handoff", card_handoff_.string()},
        {"second", second_port_ ? fmt::format("http://127.0.0.1:{}", second_port_) : ""},
        {"artifacts", artifacts_.string()},
        {"cards",
         {{"human",
           {{"id", human_.id}, {"title", human_.title}, {"note", "done, TXT record added"}}},
          {"paste",
           {{"id", paste_.id},
            {"title", paste_.title},
            {"link", link(paste_)},
            {"value", value_},
            {"message",
             fmt::format("Stored MY_SERVICE_TOKEN and wrote it to {}", env_file_.string())}}},
          {"decline", {{"id", decline_.id}, {"link", link(decline_)}, {"title", decline_.title}}},
          {"approval",
           {{"id", approval_.id}, {"link", link(approval_)}, {"injected", "OTHER_TOKEN"}}},
          {"unverified",
           {{"id", unverified_.id},
            {"value", resend_value_},
            {"message",
             fmt::format("Stored RESEND_API_KEY and wrote it to {}", env_file_.string())}}}}}};
    setup["cards"].update(extra_cards_);
    test::write_file(tmp_ / "setup.json", setup.dump());
    test::ProcessOptions driver;
    driver.timeout_seconds = 180;
    // The browsers' profiles and scratch files go with the test's directory,
    // however the driver ends.
    fs::create_directories(tmp_ / "scratch");
    driver.env["TMPDIR"] = (tmp_ / "scratch").string();
    return test::run_process(
        {"/usr/bin/python3", std::string(BRAMBLEKEY_SOURCE_DIR) + "/tests/browser/inbox_browser.py",
         (tmp_ / "setup.json").string(), scenario},
        driver);
  }

  test::TempDir tmp_;
  test::ScopedEnv home_{"BRAMBLEKEY_HOME", (tmp_ / "home").string()};
  test::ScopedEnv stash_{"BRAMBLEKEY_STASH", "insecure-file"};
  fs::path project_ = tmp_ / "project";
  fs::path env_file_ = project_ / ".env.local";
  // Screenshots stay in the build directory for a look after the run.
  fs::path artifacts_ = fs::current_path() / "browser-artifacts";
  std::uint16_t port_ = 0;
  db::Db db_ = db::Db::open(config::db_path());
  db::Task human_, paste_, decline_, approval_, unverified_;
  std::unique_ptr<test::Background> inbox_;
  const std::string value_ = "my-service-token-0123456789";
  const std::string resend_value_ = "re_0123456789abcdefghijklmnop";
  fs::path handoff_ = tmp_ / "none.html", card_handoff_ = tmp_ / "none.html";
  std::uint16_t second_port_ = 0;  // a second inbox of the same home, when one runs
  bool offline_ = false;
  // Cards of one scenario, by the names its driver knows them by.
  nlohmann::json extra_cards_ = nlohmann::json::object();
};

// The same, with no network at all.
class InboxOffline : public InboxInABrowser {
 protected:
  InboxOffline() { offline_ = true; }
};

TEST_F(InboxInABrowser, PagesCookiesAndTheStyleSheetWithoutAnswering) {
  auto run = drive("look");
  ASSERT_EQ(run.status, 0) << run.out << run.err << "\ninbox:\n" << inbox_->output();
  for (const db::Task* t : {&human_, &paste_, &decline_, &approval_})
    EXPECT_EQ(db_.get_task(t->id)->status, db::TaskStatus::Pending) << t->id;
  for (const char* shot : {"index-light.png", "index-dark.png", "card-light.png", "card-dark.png"})
    EXPECT_TRUE(fs::exists(artifacts_ / shot)) << shot;
}

TEST_F(InboxInABrowser, APersonAndAnAgentAnswerCards) {
  auto run = drive("answer");
  ASSERT_EQ(run.status, 0) << run.out << run.err << "\ninbox:\n" << inbox_->output();

  auto h = db_.get_task(human_.id);
  EXPECT_EQ(h->status, db::TaskStatus::Answered);
  EXPECT_EQ(h->note, "done, TXT record added");
  EXPECT_EQ(db_.get_task(paste_.id)->status, db::TaskStatus::Answered);
  EXPECT_EQ(db_.get_task(decline_.id)->status, db::TaskStatus::Denied);
  EXPECT_EQ(db_.get_task(approval_.id)->status, db::TaskStatus::Answered);

  std::string written = test::read_file(env_file_);
  EXPECT_NE(written.find("MY_SERVICE_TOKEN=" + value_), std::string::npos) << written;
  EXPECT_EQ(store_detail("MY_SERVICE_TOKEN"), "pasted through a one-card link");
  EXPECT_NE(written.find("OTHER_TOKEN=other-token-value-1"), std::string::npos) << written;
  auto ws = db_.find_workspace(project_);
  ASSERT_TRUE(ws);
  bool granted = false;
  for (const auto& g : db_.grants_for(ws->id))
    granted |= g.name == "OTHER_TOKEN";
  EXPECT_TRUE(granted);
  // The inbox itself never logged a value.
  EXPECT_EQ(inbox_->output().find(value_), std::string::npos);
}

TEST_F(InboxInABrowser, TheHandOffPagesOfOpenLandOnTheInboxAndSurviveAReload) {
  handoff_ = open_hand_off();
  // What `open` would hand over for one card's link.
  card_handoff_ = tmp_ / "card-handoff.html";
  test::write_file(card_handoff_, cli::cmd::open::redirect_page(fmt::format(
                                      "http://127.0.0.1:{}{}", port_, card_link(paste_))));
  auto run = drive("hand-off");
  ASSERT_EQ(run.status, 0) << run.out << run.err << "\ninbox:\n" << inbox_->output();
}

TEST_F(InboxInABrowser, OpenLandsOnTheInboxWhileASecondInboxOfTheHomeRuns) {
  // Started after the first, the second inbox writes the home's session anew.
  test::ProcessOptions opts;
  opts.env = {{"BRAMBLEKEY_AGENT", std::nullopt}};
  test::StartedInbox second = test::start_inbox({"--keep", "--port", "0"}, opts);
  second_port_ = second.port;
  ASSERT_NE(second_port_, 0) << second.process->output();
  handoff_ = open_hand_off();
  auto run = drive("second-inbox");
  ASSERT_EQ(run.status, 0) << run.out << run.err << "\ninbox:\n"
                           << inbox_->output() << "\nsecond inbox:\n"
                           << second.process->output();
}

// A directory asks for one stored key, then for a second: the one card
// they share says, wherever the person reads it, exactly what Allow writes.
TEST_F(InboxInABrowser, AMergedApprovalCardReadsAsWhatAllowWrites) {
  fs::path dir = tmp_ / "merged";
  fs::create_directories(dir);
  dir = fs::canonical(dir);
  for (const auto& [name, value] :
       {std::pair<std::string, std::string>{"OPENAI_API_KEY", "sk-test-0123456789ab"},
        {"ANTHROPIC_API_KEY", "sk-ant-test-0123456789"}}) {
    stored(name, value);
    auto r = test::run_program({"need", name}, an_agent(dir));
    ASSERT_EQ(r.status, 10) << r.out << r.err;
  }
  std::vector<db::Task> open = db_.list_tasks(dir.string(), true);
  ASSERT_EQ(open.size(), 1u);
  ASSERT_EQ(open[0].names,
            (std::vector<std::string>{"OPENAI_API_KEY@default", "ANTHROPIC_API_KEY@default"}));
  extra_cards_["merged"] = {
      {"id", open[0].id},
      {"title", "~/merged wants 2 keys"},
      {"keys", "OPENAI_API_KEY, ANTHROPIC_API_KEY"},
      {"listed", {"OPENAI_API_KEY", "ANTHROPIC_API_KEY"}},
      {"consent", fmt::format("\"Allow these\" writes exactly these into {}: OPENAI_API_KEY, "
                              "ANTHROPIC_API_KEY.",
                              (dir / ".env.local").string())}};
  auto run = drive("merged");
  ASSERT_EQ(run.status, 0) << run.out << run.err << "\ninbox:\n" << inbox_->output();
  std::string written = test::read_file(dir / ".env.local");
  EXPECT_NE(written.find("OPENAI_API_KEY=sk-test-0123456789ab\n"), std::string::npos) << written;
  EXPECT_NE(written.find("ANTHROPIC_API_KEY=sk-ant-test-0123456789\n"), std::string::npos)
      << written;
}

// Cards no one-card link can answer: the person's own (a rotation), and one
// whose key other directories hold, so that a paste would reach them.
TEST_F(InboxInABrowser, AOneCardPageOffersNothingItsLinkWouldBeRefused) {
  db::Task rotation = card("t_00aa06", db::TaskKind::Secret, "Replace OTHER_TOKEN");
  rotation.name = "OTHER_TOKEN";
  rotation.agent = "human";
  rotation.expects = db::Expects::Replace;
  db::Task fanned = card("t_00aa07", db::TaskKind::Secret, "Provide FANNED_TOKEN");
  fanned.name = "FANNED_TOKEN";
  for (const db::Task* t : {&rotation, &fanned})
    db_.insert_task(*t);
  fs::path elsewhere = tmp_ / "elsewhere";
  fs::create_directories(elsewhere);
  db::Workspace ws = db_.workspace_for(fs::canonical(elsewhere));
  db_.grant(ws.id, "FANNED_TOKEN", "default", "key", "paste");
  extra_cards_["rotation"] = {{"id", rotation.id}, {"link", card_link(rotation)}};
  extra_cards_["fanned"] = {{"id", fanned.id}, {"link", card_link(fanned)}};

  auto run = drive("persons-own");
  ASSERT_EQ(run.status, 0) << run.out << run.err << "\ninbox:\n" << inbox_->output();
  EXPECT_EQ(db_.get_task(rotation.id)->status, db::TaskStatus::Pending);
  EXPECT_EQ(db_.get_task(fanned.id)->status, db::TaskStatus::Denied);
}

// A key file pasted on a card's page: stored whole, as its lines were
// pasted (the browser sends each line break as "\r\n"), and read back so by
// the apps' own dotenv readers; only the line break after it is trimmed,
// and said.
TEST_F(InboxInABrowser, AKeyFilePastedInTheInboxIsStoredWhole) {
  db::Task keyfile = card("t_00aa08", db::TaskKind::Secret, "Provide DEPLOY_KEY");
  keyfile.name = "DEPLOY_KEY";
  db_.insert_task(keyfile);
  const std::string pem = test::fresh_pem_key();
  const std::string stored = pem.substr(0, pem.size() - 1);
  extra_cards_["keyfile"] = {
      {"id", keyfile.id},
      {"link", card_link(keyfile)},
      {"value", pem},
      {"stash", (tmp_ / "home/insecure-stash.json").string()},
      {"message", fmt::format("Stored DEPLOY_KEY and wrote it to {}; trimmed a line break from "
                              "its end",
                              env_file_.string())}};
  auto run = drive("several-lines");
  ASSERT_EQ(run.status, 0) << run.out << run.err << "\ninbox:\n" << inbox_->output();
  EXPECT_EQ(db_.get_task(keyfile.id)->status, db::TaskStatus::Answered);
  auto ours = envfile::read_value(fs::canonical(project_), ".env.local", "DEPLOY_KEY");
  ASSERT_TRUE(ours);
  EXPECT_EQ(ours->view(), stored);
  for (const auto& [reader, value] : test::read_by_apps(env_file_, "DEPLOY_KEY"))
    EXPECT_EQ(value, stored) << "as " << reader << " reads it";
  EXPECT_EQ(inbox_->output().find(pem.substr(28, 64)), std::string::npos);
}

// Two cards of one directory for one key, under two identities, filed by
// the program: in the inbox `open` hands over, the person tells them apart.
// An address with no page, or no card (a notification of another home's),
// leads back to the inbox.
TEST_F(InboxInABrowser, CardsForTwoIdentitiesAreToldApartAndAnAddressWithNoPageLeadsBack) {
  fs::path dir = tmp_ / "g";
  fs::create_directories(dir);
  dir = fs::canonical(dir);
  auto agent = [&](const std::vector<std::string>& args) {
    return test::run_program(args, an_agent(dir));
  };
  // The first request pairs the directory, which is then bound: a request
  // without an identity asks for work's key.
  auto r = agent({"need", "GROQ_API_KEY", "--identity", "personal"});
  ASSERT_EQ(r.status, 10) << r.out << r.err;
  auto bound =
      test::run_program_on_pty({"bind", "GROQ_API_KEY", "--identity", "work"}, person(dir));
  ASSERT_EQ(bound.status, 0) << bound.out;
  r = agent({"need", "GROQ_API_KEY"});
  ASSERT_EQ(r.status, 10) << r.out << r.err;
  std::vector<db::Task> filed = db_.list_tasks(dir.string(), true);
  ASSERT_EQ(filed.size(), 2u);
  extra_cards_["identities"] = nlohmann::json::array();
  std::set<std::string> identities;
  for (const db::Task& t : filed) {
    identities.insert(t.identity);
    extra_cards_["identities"].push_back(
        {{"id", t.id}, {"identity", t.identity}, {"title", t.title}});
  }
  ASSERT_EQ(identities, (std::set<std::string>{"personal", "work"}));
  handoff_ = open_hand_off();

  auto run = drive("identities");
  ASSERT_EQ(run.status, 0) << run.out << run.err << "\ninbox:\n" << inbox_->output();
  for (const db::Task& t : filed)
    EXPECT_EQ(db_.get_task(t.id)->status, db::TaskStatus::Pending) << t.id;
}

// A key rotated across four directories, answered in the inbox `open` hands
// over: the index tells the replacement from a first paste, and the message
// after the paste names each directory the new value reached, and each
// still holding the old one, with why. An approval card says a directory's
// first keys only for a directory that holds none yet; with notifications
// off, no page points to one; a card's address without the session is the
// inbox's own page with the way in.
TEST_F(InboxInABrowser, ARotationSaysWhatItDidToWhichDirectoryAndCardsSayWhatApplies) {
  constexpr const char* kName = "FIREWORKS_API_KEY";
  const std::string old_value = "fw_old-0123456789abcdef", new_value = "fw_new-0123456789abcdef";
  auto made = [&](const char* name) {
    fs::create_directories(tmp_ / name);
    return fs::canonical(tmp_ / name);
  };
  const fs::path webapp = made("webapp"), api = made("api"), worker = made("worker"),
                 old = made("old"), fresh = made("fresh");
  stored(kName, old_value);
  for (const fs::path& dir : {webapp, api, worker, old}) {
    auto r = test::run_program({"need", kName}, an_agent(dir));
    ASSERT_EQ(r.status, 10) << r.out << r.err;
    auto allowed = test::run_program_on_pty({"answer", "--allow"}, person(dir));
    ASSERT_EQ(allowed.status, 0) << allowed.out;
    ASSERT_EQ(envfile::read_value(dir, ".env.local", kName)->view(), old_value) << dir;
  }
  auto revoked = test::run_program_on_pty({"workspaces", "revoke", old.string()}, person(webapp));
  ASSERT_EQ(revoked.status, 0) << revoked.out;
  auto rotated = test::run_program_on_pty({"rotate", kName}, person(webapp));
  ASSERT_EQ(rotated.status, 10) << rotated.out;
  std::vector<db::Task> open = db_.list_tasks(webapp.string(), true);
  ASSERT_EQ(open.size(), 1u);
  const db::Task& rotation = open[0];
  ASSERT_EQ(rotation.expects, db::Expects::Replace);

  // One more stored key, asked for by a directory with grants and by one
  // without.
  stored("EXA_API_KEY", "exa-0123456789abcdef");
  extra_cards_["pairings"] = nlohmann::json::array();
  for (const auto& [dir, first] : {std::pair{webapp, false}, std::pair{fresh, true}}) {
    auto r = test::run_program({"need", "EXA_API_KEY"}, an_agent(dir));
    ASSERT_EQ(r.status, 10) << r.out << r.err;
    std::vector<db::Task> asked = db_.list_tasks(dir.string(), true);
    ASSERT_FALSE(asked.empty());
    const db::Task& card = asked.back();
    ASSERT_EQ(card.expects, db::Expects::Pairing);
    extra_cards_["pairings"].push_back({{"id", card.id}, {"title", card.title}, {"first", first}});
  }

  const std::string no_grant =
      "no standing grant for this key here; it will ask on its next `need`";
  extra_cards_["rotation"] = {
      {"id", rotation.id},
      {"title", rotation.title},
      {"value", new_value},
      {"summary",
       fmt::format("Stored {} and wrote it to {}; also updated 2 other project(s); 1 project(s) "
                   "STILL HOLD THE OLD VALUE ({}) — fix before revoking it",
                   kName, (webapp / ".env.local").string(), project::short_path(old))},
      {"lines",
       {"also updated → " + project::short_path(api),
        "also updated → " + project::short_path(worker),
        fmt::format("! still holds the OLD value: {} — {}", project::short_path(old),
                    no_grant)}}};
  handoff_ = open_hand_off();

  auto run = drive("rotation");
  ASSERT_EQ(run.status, 0) << run.out << run.err << "\ninbox:\n" << inbox_->output();
  EXPECT_EQ(db_.get_task(rotation.id)->status, db::TaskStatus::Answered);
  for (const fs::path& dir : {webapp, api, worker})
    EXPECT_EQ(envfile::read_value(dir, ".env.local", kName)->view(), new_value) << dir;
  EXPECT_EQ(envfile::read_value(old, ".env.local", kName)->view(), old_value);
}

// A world whose stash is the keyring of the test session.
class InboxOnTheKeyring : public InboxInABrowser {
 protected:
  void SetUp() override {
    const char* keyring = std::getenv("BRAMBLEKEY_TEST_KEYRING");
    if (!keyring || std::string(keyring) != "1") GTEST_SKIP() << "needs the test session's keyring";
    InboxInABrowser::SetUp();
  }
  test::ScopedEnv keyring_{"BRAMBLEKEY_STASH", "keyring"};
};

// A card says where a pasted value goes, and offers to skip a provider check
// only beside a key that has one.
TEST_F(InboxOnTheKeyring, ACardSaysTheValueGoesToTheKeyringAndOffersOnlyTheCheckThereIs) {
  struct Case {
    const char *key, *id, *name, *said;
    bool skip;
  };
  const Case cases[] = {
      {"checked", "t_00aa09", "GROQ_API_KEY",
       "confirm the key works (unless you skip the check), then it is stored in your keyring and "
       "written to .env.local in the requesting directory.",
       true},
      {"unchecked", "t_00aa0a", "MY_CUSTOM_TOKEN",
       "it is stored in your keyring without a provider check (none exists for this name) and "
       "written to .env.local in the requesting directory.",
       false},
  };
  for (const Case& c : cases) {
    db::Task t = card(c.id, db::TaskKind::Secret, fmt::format("Provide {}", c.name));
    t.name = c.name;
    db_.insert_task(t);
    extra_cards_[c.key] = {
        {"id", t.id}, {"title", t.title}, {"name", c.name}, {"said", c.said}, {"skip", c.skip}};
  }
  auto run = drive("keyring");
  ASSERT_EQ(run.status, 0) << run.out << run.err << "\ninbox:\n" << inbox_->output();
  for (const Case& c : cases)
    EXPECT_EQ(db_.get_task(c.id)->status, db::TaskStatus::Pending) << c.id;
}

TEST_F(InboxOffline, APasteWhoseProviderCheckCouldNotRunSaysSo) {
  auto run = drive("unverified");
  ASSERT_EQ(run.status, 0) << run.out << run.err << "\ninbox:\n" << inbox_->output();
  EXPECT_EQ(db_.get_task(unverified_.id)->status, db::TaskStatus::Answered);
  EXPECT_NE(test::read_file(env_file_).find("RESEND_API_KEY=" + resend_value_), std::string::npos);
  EXPECT_EQ(store_detail("RESEND_API_KEY"), "pasted in the full inbox");
}

}  // namespace
}  // namespace bramblekey
