#include "cli/cmd/inbox/gate.hpp"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <type_traits>

#include "support/support.hpp"

namespace bramblekey::cli::cmd::inbox {
namespace {

const std::string kGateKey = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

struct GateCard {
  std::string id, project, created;
};

// An inbox on port 7433 holding one card, its session and that card's link.
class Gate : public ::testing::Test {
 protected:
  std::optional<GateCard> find(const std::string& id) {
    ++looked_up;
    auto it = cards.find(id);
    if (it == cards.end()) return std::nullopt;
    return it->second;
  }

  std::map<std::string, GateCard> cards = {
      {"t_1a2b3c", {"t_1a2b3c", "/p", "2025-01-02T03:04:05Z"}}};
  int looked_up = 0;
  // The inbox's tokens as an inbox starts them, in a home of its own whose
  // capability key is known.
  test::TempDir home_dir;
  test::ScopedEnv home{"BRAMBLEKEY_HOME", home_dir.path().string()};
  inbox_auth::Tokens t = [] {
    test::write_file(inbox_auth::cap_key_path(), kGateKey);
    return inbox_auth::Tokens::start();
  }();
  const std::string session = std::string(t.session().view());
  const std::string card =
      "t_1a2b3c." + inbox_auth::task_capability(kGateKey, cards.at("t_1a2b3c"));
};

// Who is asking is decided stage by stage: a cookie or a link is not even
// looked at for a request that does not name this inbox, a form is read
// only beside the cookie whose scope fits the route, and its token counts
// only there.
TEST_F(Gate, EachStageCountsOnlyAfterTheOnesBeforeIt) {
  auto lookup = [this](const std::string& id) { return find(id); };
  auto headers = [](std::string host, std::string cookie) {
    Headers h{{"Host", std::move(host)}};
    if (!cookie.empty()) h.emplace_back("Cookie", std::move(cookie));
    return h;
  };
  const std::string at = "127.0.0.1:7433";
  const std::optional<std::string> none;
  struct Case {
    const char* what;
    Headers headers;
    Need need;
    std::optional<std::string> form;
    bool admitted, may_post;
    int lookups;
    std::optional<std::string> link = std::nullopt;
    // Whether the link's token was taken up, and whether its scope fits.
    bool linked = false, link_fits = false;
  } cases[] = {
      {"the proof, by name", headers(at, ""), Need::own_name(), none, true, false, 0},
      {"the proof, for another port", headers("127.0.0.1:7434", ""), Need::own_name(), none, false,
       false, 0},
      {"a card cookie under a foreign name", headers("evil.example", "bramblekey_card=" + card),
       Need::card("t_1a2b3c"), card, false, false, 0},
      {"the session under another port", headers("localhost:80", "bramblekey_inbox=" + session),
       Need::full(), session, false, false, 0},
      {"the session", headers(at, "bramblekey_inbox=" + session), Need::full(), none, true, false,
       0},
      {"the session and its form", headers(at, "bramblekey_inbox=" + session), Need::full(),
       session, true, true, 0},
      {"the session and a card's token in the form", headers(at, "bramblekey_inbox=" + session),
       Need::full(), card, true, false, 0},
      {"a card link", headers(at, "bramblekey_card=" + card), Need::card("t_1a2b3c"), card, true,
       true, 1},
      {"a card link at another card", headers(at, "bramblekey_card=" + card),
       Need::card("t_0a0b0c"), card, false, false, 1},
      {"the session in the card cookie", headers(at, "bramblekey_card=" + session),
       Need::card("t_1a2b3c"), session, false, false, 0},
      {"a card link in the session cookie", headers(at, "bramblekey_inbox=" + card), Need::full(),
       card, false, false, 1},
      // A link's token, offered in the query.
      {"the session's link", headers(at, ""), Need::full(), none, false, false, 0, session, true,
       true},
      {"the session's link with the cookie", headers(at, "bramblekey_inbox=" + session),
       Need::full(), none, true, false, 0, session, true, true},
      {"a card's link", headers(at, ""), Need::card("t_1a2b3c"), none, false, false, 1, card, true,
       true},
      {"a card's link at another card", headers(at, ""), Need::card("t_0a0b0c"), none, false, false,
       1, card, true, false},
      {"a card's link at the index", headers(at, ""), Need::full(), none, false, false, 1, card,
       true, false},
      {"a stale link", headers(at, ""), Need::full(), none, false, false, 0, std::string(64, 'f'),
       true, false},
      {"the session's link under a foreign name", headers("evil.example", ""), Need::full(), none,
       false, false, 0, session},
      {"a link at the proof", headers(at, ""), Need::own_name(), none, true, false, 0, session},
  };
  for (const Case& c : cases) {
    looked_up = 0;
    int forms_read = 0;
    auto read_form = [&]() -> std::optional<std::string_view> {
      ++forms_read;
      if (c.form) return *c.form;
      return std::nullopt;
    };
    std::optional<std::string_view> link;
    if (c.link) link = *c.link;
    Asker a = who_asks(c.headers, 7433, c.need, t, lookup, link, read_form);
    EXPECT_EQ(a.admitted(), c.admitted) << c.what;
    EXPECT_EQ(a.may_post(), c.may_post) << c.what;
    EXPECT_EQ(looked_up, c.lookups) << c.what;
    // A token is kept only with the scope it opened.
    EXPECT_EQ(a.token().has_value(), a.scope().has_value()) << c.what;
    // The form is read for whom the cookie admitted, and no one else.
    EXPECT_EQ(forms_read, c.admitted && c.need.kind != Need::Kind::OwnName ? 1 : 0) << c.what;
    EXPECT_EQ(a.link().has_value(), c.linked) << c.what;
    if (a.link()) {
      EXPECT_EQ(a.link()->scope.has_value(), c.link_fits) << c.what;
      EXPECT_EQ(a.link()->token.view(), *c.link) << c.what;
    }
  }
}

// A route is handed a pass, never the decision, and nothing but the gate
// makes one: a handler cannot be reached with a pass the gate did not give.
static_assert(!std::is_default_constructible_v<Asker>);
static_assert(!std::is_default_constructible_v<Named>);
static_assert(!std::is_default_constructible_v<Admitted>);
static_assert(!std::is_constructible_v<Admitted, const inbox_auth::Scope&, std::string_view>);

// The pass carries what the cookie opened, and only for the asker it
// admitted: a form that did not carry the token back gets a pass to look,
// never one to post; a request for another port gets none at all.
TEST_F(Gate, APassIsGivenOnlyToWhomTheDecisionAdmitted) {
  auto lookup = [this](const std::string& id) { return find(id); };
  auto ask = [&](std::string host, std::string cookie, const Need& need,
                 std::optional<std::string> form) {
    Headers h{{"Host", std::move(host)}, {"Cookie", std::move(cookie)}};
    auto read_form = [&]() -> std::optional<std::string_view> { return form; };
    return who_asks(h, 7433, need, t, lookup, std::nullopt, read_form);
  };

  Asker full = ask("localhost", "bramblekey_inbox=" + session, Need::full(), session);
  ASSERT_TRUE(full.pass(true));
  EXPECT_EQ(full.pass(true)->scope(), inbox_auth::Scope::full());
  EXPECT_EQ(full.pass(true)->token(), session);
  EXPECT_TRUE(full.named());

  Asker linked = ask("localhost", "bramblekey_card=" + card, Need::card("t_1a2b3c"), "x");
  ASSERT_TRUE(linked.pass(false));
  EXPECT_EQ(linked.pass(false)->scope(), inbox_auth::Scope::card("t_1a2b3c"));
  EXPECT_EQ(linked.pass(false)->token(), card);
  EXPECT_FALSE(linked.pass(true));

  Asker elsewhere = ask("localhost:80", "bramblekey_inbox=" + session, Need::full(), session);
  EXPECT_FALSE(elsewhere.named());
  EXPECT_FALSE(elsewhere.pass(false));

  // The proof needs the name alone: its asker is named, and holds no token
  // that could pass it to a page.
  Asker proof = ask("127.0.0.1:7433", "bramblekey_inbox=" + session, Need::own_name(), session);
  EXPECT_TRUE(proof.named());
  EXPECT_TRUE(proof.admitted());
  EXPECT_FALSE(proof.pass(false));
}

}  // namespace
}  // namespace bramblekey::cli::cmd::inbox
