/*
 * Renders inbox pages from hand-built tasks and compares the HTML with expected text, whole where
 * the structure matters and by substring where one detail does. The fixture points HOME at a
 * temporary directory with a project in it, and its builders give one card per kind for a test to
 * alter. The card then goes to page_index or page_task, and the expected body is wrapped by
 * layout, whose own output is spelled out in a separate test. The scope passed to page_task
 * decides between the full inbox's page and the page of a single card's link. Expected fragments
 * used by several tests stand at file level.
 */
#include "cli/cmd/inbox/pages.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "core/stash/file.hpp"
#include "core/stash/keyring.hpp"
#include "support/support.hpp"

namespace bramblekey::cli::cmd::inbox {
namespace {

namespace fs = std::filesystem;
using inbox_auth::Scope;

// The pages show projects shortened under the home.
class Pages : public ::testing::Test {
 protected:
  // Runs after the members are built, so HOME already names home_ when a test begins. project_ is
  // filled here, and the builders copy it, so they give a usable card from this point on.
  void SetUp() override {
    fs::create_directories(home_ / "code/app");
    project_ = (home_ / "code/app").string();
  }

  // The card the other two builders start from. It leaves status, expects and identity at their
  // defaults, with which a page still offers its form and names no identity; tests set these
  // fields where they matter.
  db::Task secret() const {
    db::Task t;
    t.id = "t_1a2b3c";
    t.kind = db::TaskKind::Secret;
    t.project = project_;
    t.agent = "claude-code";
    t.name = "OPENAI_API_KEY";
    t.title = "OpenAI key for the chat demo";
    t.created = "2025-01-02T03:04:05Z";
    t.deadline = "2025-01-03T03:04:05Z";
    return t;
  }
  // The names have the form name@identity. The "*" among them is there to show how pages treat an
  // entry that is not a key: it is left out of what the person reads but kept in the form's hidden
  // field.
  db::Task approval() const {
    db::Task t = secret();
    t.id = "a_00ff11";
    t.kind = db::TaskKind::Approval;
    // The copy from secret() brings a key name along, which is cleared because this card carries
    // its keys in names.
    t.name.reset();
    t.title = "Approve keys for app";
    t.expects = db::Expects::Pairing;
    t.names = {"OPENAI_API_KEY@default", "DATABASE_URL@work", "*"};
    return t;
  }
  // Confirm asks for an optional note; the test of this kind switches to Text to get the larger
  // answer field.
  db::Task human() const {
    db::Task t = secret();
    t.id = "h_abcdef";
    t.kind = db::TaskKind::Human;
    t.name.reset();
    t.title = "Add a DNS record";
    t.expects = db::Expects::Confirm;
    return t;
  }

  // Opens the card's div without closing it, so an expected body has to end with its own "</div>".
  // Agent and title go in unescaped, which matches a page only while they hold none of the
  // characters that esc replaces.
  std::string head(const db::Task& t) const {
    return "<div class=card><div class=mut>~/code/app · requested by " + t.agent + "</div><h2>" +
           t.title + "</h2>";
  }

  // Declaration order counts here: home_ and env_ are built from tmp_, and file_ from home_.
  // Members are destroyed in reverse, so env_ goes before the directory it points into.
  test::TempDir tmp_;
  fs::path home_ = tmp_ / "home";
  test::ScopedEnv env_{"HOME", (tmp_ / "home").string()};
  std::string project_;
  // Where a page says a pasted value goes: the keyring, or the plaintext
  // file (never opened here).
  stash::KeyringStash keyring_;
  // The path lies under the temporary home, which is why the page is expected to show it shortened
  // as ~/.config/bramblekey/insecure-stash.json.
  stash::FileStash file_{home_ / ".config/bramblekey/insecure-stash.json"};
};

// The first element of a page rendered with the full scope; a page opened through a card's link
// has no way back to the list and starts with kCardTop.
const std::string kFullTop = "<p><a href='/'>← all tasks</a></p>";
// This is the wording with desktop notifications on. With them off the sentence names the command
// alone, as a later test checks.
const std::string kCardTop =
    "<p class=mut>This link opens this one card. For every task, click the desktop notification "
    "or run <code>bramblekey open</code>.</p>";
// The token "tok&en" after escaping. A test that compares a whole form has to pass exactly that
// token to page_task.
const std::string kHidden = "<input type=hidden name=t value=\"tok&amp;en\">";

TEST(PageText, EscapesTheFiveCharactersAmpersandFirst) {
  // The order of replacement shows in the result: with the ampersand done last, "<" would first
  // become "&lt;" and then "&amp;lt;". Text that is already escaped is escaped again, so "&amp;"
  // gives "&amp;amp;".
  EXPECT_EQ(esc("a&b<c>d\"e'f&amp;"), "a&amp;b&lt;c&gt;d&quot;e&#39;f&amp;amp;");
  EXPECT_EQ(esc("plain — é"), "plain — é");
}

TEST(PageText, TheFrameHoldsTheOneStyleSheet) {
  // The sheet is checked by its opening, its number of line breaks and a few rules, so other rules
  // can change without touching this test.
  EXPECT_EQ(kStyleSheet.substr(0, 20), "\n:root{color-scheme:");
  EXPECT_EQ(std::count(kStyleSheet.begin(), kStyleSheet.end(), '\n'), 12);
  EXPECT_NE(kStyleSheet.find("code{font-size:13px}\n"), std::string_view::npos);
  // A pasted key is masked, also where a browser has no masking of its own.
  EXPECT_NE(kStyleSheet.find("textarea.key{font-family:ui-monospace,monospace;resize:vertical;"
                             "-webkit-text-security:disc}@supports not "
                             "(-webkit-text-security:disc){textarea.key{color:transparent;"),
            std::string_view::npos);
  EXPECT_NE(kStyleSheet.find("@media(prefers-color-scheme:dark){:root{--fg:#eee;--bg:#111;"),
            std::string_view::npos);

  // The title is escaped but the body goes in as it is, so whoever builds a body must escape the
  // text in it. Tests that wrap their expected body in layout would follow a change to the frame
  // unnoticed; this literal is what holds it in place.
  EXPECT_EQ(
      layout("<T>", "<p>b</p>"),
      "<!doctype html><html><head><meta charset=utf-8><meta name=viewport "
      "content='width=device-width,initial-scale=1'><meta name=referrer "
      "content=no-referrer><title>&lt;T&gt; · bramblekey</title><style>" +
          std::string(kStyleSheet) +
          "</style></head><body><main><h1>bramblekey inbox</h1><p>b</p></main></body></html>");
}

TEST(PageText, LinkLabelsShowTheHostABrowserWouldOpen) {
  struct Case {
    const char* url;
    std::optional<std::string> label;
  };
  std::vector<Case> cases = {
      {"https://platform.openai.com/api-keys", "platform.openai.com"},
      {"HTTPS://Dash.Example.com:8443/keys", "Dash.Example.com:8443"},
      {"http://user:pw@host.example/x", "host.example"},
      {"https://example.com", "example.com"},
      {"https://example.com?x=1", "example.com"},
      {"https://evil.example\\@bank.example/", "evil.example"},
      {"https://evil.example#@bank.example/", "evil.example"},
      {"https://evil.example?@bank.example/", "evil.example"},
      {"javascript:alert(1)//https://x", std::nullopt},
      {"ftp://files.example/", std::nullopt},
      {"data:text/html,hi", std::nullopt},
      {"//example.com/", std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(link_host(c.url), c.label) << c.url;
}

TEST_F(Pages, IndexWithoutCardsShowsTheMessageAboveTheEmptyNote) {
  // The message is escaped, and it stands above the note on the empty list instead of replacing
  // it.
  EXPECT_EQ(
      page_index({}, "Done: <x>"),
      layout("Inbox",
             "<div class=flash>✓ Done: &lt;x&gt;</div><p class=mut>No open tasks. Your agents "
             "have everything they need.</p>"));
  EXPECT_EQ(
      page_index({}, std::nullopt),
      layout("Inbox", "<p class=mut>No open tasks. Your agents have everything they need.</p>"));
}

// The message after a rotation names, a line each, the directories it
// reached and those it did not.
TEST_F(Pages, AMessageOfSeveralLinesShowsEachOnItsOwn) {
  // Line breaks turn into real br tags while the text around them is escaped, so "~/a<b>" shows as
  // text. Escaping after the tags were put in would have shown the tags as text too.
  EXPECT_EQ(page_index({}, "Stored K and wrote it to /p/.env\nalso updated → ~/a<b>\n! still "
                           "holds the OLD value: ~/c — no grant"),
            layout("Inbox",
                   "<div class=flash>✓ Stored K and wrote it to /p/.env<br>also updated → "
                   "~/a&lt;b&gt;<br>! still holds the OLD value: ~/c — no grant</div><p "
                   "class=mut>No open tasks. Your agents have everything they need.</p>"));
  db::Task t = secret();
  // The second argument of page_task is the error and the third is the message; the two have
  // different styles on the page.
  EXPECT_NE(page_task(t, std::nullopt, "done\nand this", "x", Scope::full(), ".env", keyring_)
                .find("<div class=flash>✓ done<br>and this</div>"),
            std::string::npos);
}

TEST_F(Pages, IndexShowsOneBlockPerCardWithAHeadlineByKind) {
  db::Task s = secret(), a = approval(), h = human();
  h.agent = "o'brien";
  // The headline leaves out "*" and drops the suffix "@default" only where it is the whole
  // identity: API_KEY@default becomes API_KEY, but X@defaults stays as it is.
  a.names = {"*", "API_KEY@default", "DB_URL@work", "X@defaults"};
  // The arguments are put in as finished markup, so the caller passes the agent's name already
  // escaped, as "o&#39;brien".
  auto block = [](const std::string& who, const std::string& headline, const std::string& title,
                  const std::string& id) {
    return "<div class=card><div class=mut>~/code/app · " + who + "</div><h2>" + headline +
           "</h2><div class=mut>" + title + "</div><div class=row><a class='btn p' href='/t/" + id +
           "'>Open →</a></div></div>";
  };
  EXPECT_EQ(page_index({s, a, h}, std::nullopt),
            layout("Inbox", block("claude-code", "<code>OPENAI_API_KEY</code>", s.title, s.id) +
                                block("claude-code", "approve API_KEY, DB_URL@work, X@defaults",
                                      a.title, a.id) +
                                block("o&#39;brien", h.title, h.title, h.id)));
  // A replacement reads apart from a first paste of the same key.
  db::Task r = secret();
  r.expects = db::Expects::Replace;
  r.identity = "work";
  EXPECT_NE(page_index({r}, std::nullopt)
                .find("<h2>replace <code>OPENAI_API_KEY</code> <span class=mut>@work</span></h2>"),
            std::string::npos);
  // A secret card without a name still gives a page, with an empty code element in place of the
  // key.
  s.name.reset();
  EXPECT_NE(page_index({s}, std::nullopt).find("<h2><code></code></h2>"), std::string::npos);
}

// The paste field and what follows it, up to the text on where the value
// goes; `goes` and `skip` fill the rest.
std::string secret_form(const std::string& label, const std::string& pattern,
                        const std::string& goes, const std::string& skip) {
  // Label, pattern and the two texts are put in as markup. The token comes from kHidden, so the
  // result fits only pages rendered with "tok&en". An empty pattern or skip adds nothing to the
  // form.
  return "<form method=post autocomplete=off>" + kHidden + "<label class=mut for=v>" + label +
         "</label><textarea id=v class=key name=value rows=3 autocomplete=off autocapitalize=off "
         "spellcheck=false autofocus placeholder='paste here — never shown to the "
         "agent'></textarea>" +
         pattern + "<div class=mut style='margin-top:8px'>What happens to it: " + goes +
         " Spaces and line breaks at its ends are trimmed; a value of several lines (a key file) "
         "keeps those within it. The agent reads that file; it never sees the value in "
         "chat.</div>" +
         skip +
         "<div class=row><button class=p type=submit>Store &amp; inject</button><button "
         "class=bad name=action value=deny formnovalidate>Decline</button></div></form>";
}

// Expected where the page announces a provider check; a card for a name without one gets an empty
// string in its place.
const std::string kSkipBox =
    "<label class=mut style='display:block;margin-top:8px'><input type=checkbox name=skip_check "
    "value=1> skip the provider check (store even if it cannot be verified)</label>";

TEST_F(Pages, SecretCardWithEverythingAndARegistryCheck) {
  db::Task t = secret();
  // The optional fields are filled so that their order on the page is checked too: reason, link
  // button, numbered steps, then the form with its pattern line.
  t.why = "The demo calls the chat API";
  t.url = "https://platform.openai.com/api-keys";
  t.steps = {"Sign in", "Create a key named <demo>"};
  t.pattern = "^sk-[A-Za-z0-9]{20,}$";
  t.expects = db::Expects::Replace;
  // The message comes before the error on the page, although page_task takes them the other way
  // round.
  std::string body =
      kFullTop + "<div class=flash>✓ saved</div><div class=err>bad value: too short</div>" +
      head(t) +
      "<p>The demo calls the chat API</p><div class=row><a class='btn p' "
      "href='https://platform.openai.com/api-keys' target=_blank rel='noopener noreferrer'>Open "
      "platform.openai.com ↗</a></div><ol><li>Sign in</li><li>Create a key named "
      "&lt;demo&gt;</li></ol>" +
      secret_form("<code>OPENAI_API_KEY</code>",
                  "<div class=mut>must match <code>^sk-[A-Za-z0-9]{20,}$</code></div>",
                  "one authenticated request goes to the provider to confirm the key works "
                  "(unless you skip the check), then it is stored in your keyring and written to "
                  "<code>.env.local</code> in the requesting directory, and into every other "
                  "directory you granted this key.",
                  kSkipBox) +
      "</div>";
  EXPECT_EQ(page_task(t, "bad value: too short", "saved", "tok&en", Scope::full(), ".env.local",
                      keyring_),
            layout(t.title, body));
}

// Nothing is offered that does not apply: a name without a provider check
// has no box to skip one, and the page names the plaintext file the value
// goes to.
TEST_F(Pages, SecretCardForANameWithoutCheckThroughItsOwnLink) {
  // Both names must give the same page, one that says no provider check exists and offers no box
  // to skip it.
  for (const char* name : {"NOT_IN_THE_REGISTRY", "FIREWORKS_API_KEY"}) {
    db::Task t = secret();
    t.name = name;
    // The expected body has no link button: link_host gives no label for an ftp address, and the
    // page leaves such a link out.
    t.url = "ftp://files.example/";
    std::string body =
        kCardTop + head(t) +
        secret_form(
            std::string("<code>") + name + "</code>", "",
            "it is stored in the plaintext stash file "
            "<code>~/.config/bramblekey/insecure-stash.json</code> without a provider check "
            "(none exists for this name) and written to <code>.env</code> in the "
            "requesting directory.",
            "") +
        "</div>";
    // The card's own scope still gets the paste form; only the first paragraph differs from the
    // full inbox. Passing the file stash is what makes the page speak of the plaintext file.
    EXPECT_EQ(page_task(t, std::nullopt, std::nullopt, "tok&en", Scope::card(t.id), ".env", file_),
              layout(t.title, body))
        << name;
  }
}

// Two cards of one directory for one name under two identities: each says
// which key it wants, in the index and on its page, as approval cards do.
TEST_F(Pages, ASecretCardNamesItsIdentityUnlessItIsTheDefault) {
  db::Task work = secret(), personal = secret();
  work.identity = "work";
  personal.id = "t_4d5e6f";
  // An identity is text from the card like the title, so it has to come out escaped; the angle
  // brackets make a missing step visible.
  personal.identity = "perso<nal>";
  std::string index = page_index({work, personal}, std::nullopt);
  EXPECT_NE(index.find("<h2><code>OPENAI_API_KEY</code> <span class=mut>@work</span></h2>"),
            std::string::npos)
      << index;
  EXPECT_NE(
      index.find("<h2><code>OPENAI_API_KEY</code> <span class=mut>@perso&lt;nal&gt;</span></h2>"),
      std::string::npos)
      << index;
  std::string page =
      page_task(work, std::nullopt, std::nullopt, "tok&en", Scope::full(), ".env", keyring_);
  // The page repeats the identity in the label of the paste field, next to the key it belongs to.
  EXPECT_NE(page.find("<label class=mut for=v><code>OPENAI_API_KEY</code> <span "
                      "class=mut>@work</span></label>"),
            std::string::npos)
      << page;
}

// The opening words decide the label: a pairing card with this reason is announced as a new
// directory, while the same kind with another reason is announced as keys new to this directory.
// Rewording the reason where it is written would therefore change what the person reads.
const std::string kFirstKeys =
    "First time this directory asks for stored keys. \"Allow these\" …";

TEST_F(Pages, ApprovalCardThroughTheFullInbox) {
  db::Task t = approval();
  t.why = kFirstKeys;
  // Three names go in and two are listed. OPENAI_API_KEY@default loses its suffix and has no mark,
  // DATABASE_URL@work shows its identity and counts as sensitive, and "*" is not listed. The
  // hidden field seen still carries the three, joined by commas. The directory is written out in
  // full here, unlike the shortened path at the top of the card.
  std::string body =
      kFullTop + head(t) + "<p>First time this directory asks for stored keys. &quot;Allow "
      "these&quot; …</p><p class=mut>Directory: <code>" + project_ +
      "</code><br>Decision: new directory — first stored keys<br>Written to: <code>" + project_ +
      "/.env.local</code></p><ul><li><code>OPENAI_API_KEY</code></li><li><code>DATABASE_URL</code>"
      " <span class=mut>@work</span> <span class=err>sensitive</span></li></ul>"
      "<form method=post>" +
      kHidden +
      "<input type=hidden name=seen value='OPENAI_API_KEY@default,DATABASE_URL@work,*'><div "
      "class=row><button class=p name=action value=allow>Allow these</button><button "
      "name=action value=allow_broad title='also any registry-confirmed non-sensitive key for "
      "this identity, in this directory only'>Allow these + any non-sensitive key "
      "here</button><button class=bad name=action value=deny>Deny</button></div></form></div>";
  EXPECT_EQ(
      page_task(t, std::nullopt, std::nullopt, "tok&en", Scope::full(), ".env.local", keyring_),
      layout(t.title, body));

  // Only a pairing card offers the broad grant; each kind has its label; an
  // unknown name counts as sensitive.
  struct Case {
    db::Expects expects;
    const char* label;
  };
  // The same card is altered in each round. Replace is not a kind of approval with a text of its
  // own, so it stands for the fallback label.
  for (auto [expects, label] : std::vector<Case>{
           // A pairing card for a directory that holds grants already says
           // so, where its reason does not say it is the first.
           {db::Expects::Pairing, "stored keys new to this directory"},
           {db::Expects::Sensitive, "sensitive / unregistered keys — each its own decision"},
           {db::Expects::Once, "chosen by a running program — this run only"},
           {db::Expects::Replace, "approval"}}) {
    t.expects = expects;
    t.names = {"MY_OWN_TOKEN@default"};
    t.why = "This directory already receives other stored keys; these are new to it. …";
    std::string page =
        page_task(t, std::nullopt, std::nullopt, "x", Scope::full(), ".env", keyring_);
    // The br tags on both sides make the label match as a whole, so a longer text that merely
    // contains it would fail.
    EXPECT_NE(page.find(std::string("<br>Decision: ") + label + "<br>"), std::string::npos);
    // Comparing two truth values checks both directions at once: the broad button must be there
    // for Pairing and absent for the other kinds.
    EXPECT_EQ(page.find("allow_broad") != std::string::npos, expects == db::Expects::Pairing);
    EXPECT_NE(page.find("<li><code>MY_OWN_TOKEN</code> <span class=err>sensitive</span></li>"),
              std::string::npos);
  }
}

TEST_F(Pages, ApprovalCardThroughItsOwnLinkOffersNoActionAtAll) {
  db::Task t = approval();
  std::string page =
      page_task(t, std::nullopt, std::nullopt, "tok&en", Scope::card(t.id), ".env", keyring_);
  // The text starts at the end of the name list and runs to the end of the document, so a match
  // leaves no room for a form or button between the list and the explanation.
  std::string tail =
      "</ul><div class=err>Approving needs the full inbox session, which only you can open: click "
      "the desktop notification, or run <code>bramblekey open</code> in a terminal, and select "
      "this card there. This page stays limited to what the link can do, even if you are logged "
      "in elsewhere. (The link your agent gave you can paste keys, but not approve — so an agent "
      "can never approve its own request.)</div></div></main></body></html>";
  EXPECT_TRUE(page.ends_with(tail));
  EXPECT_EQ(page.find("<form"), std::string::npos);
  EXPECT_NE(page.find(kCardTop), std::string::npos);
}

// With desktop notifications off, a page names `bramblekey open` as the way
// into the full inbox, and no notification there is none of.
TEST_F(Pages, WithoutNotificationsAPageNamesOnlyTheWayThatExists) {
  db::Task s = secret(), a = approval();
  struct Case {
    const char* what;
    const db::Task& card;
    tasks::PasteBar bar;
    std::string said;
  };
  // A one-card page gives a different explanation for each reason it cannot answer, and these rows
  // cover the introduction and the three refusals. The rows refer to s and a without copying them,
  // so both must stay alive through the loop.
  const Case cases[] = {
      {"a one-card page", s, tasks::PasteBar::None,
       "<p class=mut>This link opens this one card. For every task, run <code>bramblekey "
       "open</code>.</p>"},
      {"an approval card", a, tasks::PasteBar::None,
       "<div class=err>Approving needs the full inbox session, which only you can open: run "
       "<code>bramblekey open</code> in a terminal, and select this card there."},
      {"the person's own card", s, tasks::PasteBar::FiledByPerson,
       "<div class=err>You filed this card yourself, so it is answered only in your full inbox: "
       "run <code>bramblekey open</code> in a terminal, and select this card there."},
      {"a key other directories hold", s, tasks::PasteBar::FansOut,
       "<div class=err>Other directories hold this key, so a paste would reach them too, and that "
       "needs your full inbox: run <code>bramblekey open</code> in a terminal, and paste it "
       "there."},
  };
  for (const Case& c : cases) {
    for (bool notifications : {true, false}) {
      // Other tests leave out the last two arguments and get the wording that mentions the desktop
      // notification, so that is what their defaults stand for.
      std::string page = page_task(c.card, std::nullopt, std::nullopt, "x", Scope::card(c.card.id),
                                   ".env", keyring_, c.bar, notifications);
      // The same text is looked for in both rounds: present with notifications off and absent with
      // them on. This catches a page that ignores the setting, which a check of one round would
      // miss.
      EXPECT_EQ(page.find(c.said) != std::string::npos, !notifications) << c.what << "\n" << page;
      EXPECT_EQ(page.find("desktop notification") != std::string::npos, notifications)
          << c.what << "\n" << page;
    }
  }
}

TEST_F(Pages, HumanCardAsksForANoteOrAnAnswer) {
  db::Task t = human();
  // The two expected pages differ in nothing but the input field, so the rest is written once and
  // the field is passed in.
  auto body = [&](const std::string& field) {
    return kFullTop + head(t) +
           "<div class=err>Whatever you type below is returned to the agent word for word — as "
           "your answer if you press Done, as the reason if you press Can't do this. Do not put a "
           "password, a key, or anything private in it; the agent should request secrets with "
           "<code>bramblekey need</code>.</div><form method=post>" +
           kHidden + field +
           "<div class=row><button class=p name=action value=done>Done</button><button class=bad "
           "name=action value=deny>Can't do this</button></div></form></div>";
  };
  EXPECT_EQ(page_task(t, std::nullopt, std::nullopt, "tok&en", Scope::full(), ".env", keyring_),
            layout(t.title, body("<input type=text name=note placeholder='optional note (sent to "
                                 "the agent)'>")));
  // Changing expects from Confirm to Text swaps the one-line optional note for a larger field that
  // asks for the answer; the buttons and the warning stay.
  t.expects = db::Expects::Text;
  EXPECT_EQ(page_task(t, std::nullopt, std::nullopt, "tok&en", Scope::full(), ".env", keyring_),
            layout(t.title, body("<textarea name=note rows=3 placeholder='your answer (sent to "
                                 "the agent)'></textarea>")));
}

TEST_F(Pages, AClosedCardShowsItsStateAndNothingToDo) {
  // Taken by value because the elements of an initializer list are const and the status is changed
  // below. Three kinds in three closed states give nine pages.
  for (db::Task t : {secret(), approval(), human()}) {
    for (auto [status, word] : std::vector<std::pair<db::TaskStatus, std::string>>{
             {db::TaskStatus::Answered, "answered"},
             {db::TaskStatus::Denied, "denied"},
             {db::TaskStatus::Expired, "expired"}}) {
      t.status = status;
      t.steps = {"one"};
      // The steps remain readable after closing, but the form, the buttons and an approval's list
      // of keys are gone; the state is the last thing in the card.
      EXPECT_EQ(
          page_task(t, std::nullopt, std::nullopt, "tok&en", Scope::full(), ".env", keyring_),
          layout(t.title, kFullTop + head(t) + "<ol><li>one</li></ol><p class=mut>This task is " +
                              word + ".</p></div>"));
    }
  }
}

TEST_F(Pages, AgentTextIsEscapedEverywhere) {
  db::Task t = human();
  t.title = "<script>alert(1)</script>";
  t.agent = "it's me";
  t.why = "a \"quoted\" & <b>bold</b> reason";
  t.url = "https://x.example/?a='b'&c=<d>";
  // The token is hostile text here as well, since it too ends up inside an attribute.
  std::string page =
      page_task(t, std::nullopt, std::nullopt, "\"><script>", Scope::full(), ".env", keyring_);
  // This covers the whole page, including places the checks below do not name. Those checks then
  // show that the text was escaped and not simply dropped.
  EXPECT_EQ(page.find("<script>"), std::string::npos);
  EXPECT_NE(page.find("<title>&lt;script&gt;alert(1)&lt;/script&gt; · bramblekey</title>"),
            std::string::npos);
  EXPECT_NE(page.find("<h2>&lt;script&gt;alert(1)&lt;/script&gt;</h2>"), std::string::npos);
  EXPECT_NE(page.find("requested by it&#39;s me"), std::string::npos);
  EXPECT_NE(page.find("<p>a &quot;quoted&quot; &amp; &lt;b&gt;bold&lt;/b&gt; reason</p>"),
            std::string::npos);
  // The href stands in single quotes, so an unescaped apostrophe in the address would end the
  // attribute early.
  EXPECT_NE(page.find("href='https://x.example/?a=&#39;b&#39;&amp;c=&lt;d&gt;'"),
            std::string::npos);
  // The hidden field uses double quotes, so the first two characters of this token would otherwise
  // close both the attribute and the tag.
  EXPECT_NE(page.find("value=\"&quot;&gt;&lt;script&gt;\""), std::string::npos);
}

}  // namespace
}  // namespace bramblekey::cli::cmd::inbox
