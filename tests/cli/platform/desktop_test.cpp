#include "cli/platform/desktop.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>

#include "cli/notify.hpp"
#include "support/desktop_bus.hpp"
#include "support/foreign_bus.hpp"
#include "support/support.hpp"

namespace bramblekey::cli::platform::desktop {
namespace {

using test::FakeNotifications;
using test::ScopedEnv;
using test::TempDir;
namespace fs = std::filesystem;

class Desktop : public ::testing::Test {
 protected:
  void SetUp() override {
    if (bus.address().empty()) GTEST_SKIP() << "needs dbus-daemon";
    address = std::make_unique<ScopedEnv>("DBUS_SESSION_BUS_ADDRESS", bus.address());
  }
  config::Config cfg(bool on) {
    config::Config c;
    c.notifications = on;
    return c;
  }
  TempDir tmp;
  test::PrivateBus bus{tmp.path()};
  std::unique_ptr<ScopedEnv> address;
};

TEST_F(Desktop, HandsTheServiceTheNameTitleBodyLinkAndTimeout) {
  FakeNotifications fake(bus.address(), std::vector<std::string>{"body", "actions"});
  ASSERT_TRUE(fake.owns_name());
  notify::desktop(cfg(true), "Key needed: OPENAI_API_KEY", "An agent in ~/proj <asks> & waits",
                  "http://127.0.0.1:7433/t/t_1a2b3c?t=abc");
  auto calls = fake.wait_for(1);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].app_name, "bramblekey");
  EXPECT_EQ(calls[0].replaces_id, 0u);
  EXPECT_EQ(calls[0].icon, "");
  EXPECT_EQ(calls[0].summary, "Key needed: OPENAI_API_KEY");
  // A server without markup shows the text as it is.
  EXPECT_EQ(calls[0].body,
            "An agent in ~/proj <asks> & waits\nhttp://127.0.0.1:7433/t/t_1a2b3c?t=abc");
  EXPECT_EQ(calls[0].actions, 0u);
  EXPECT_EQ(calls[0].hints, 0u);
  EXPECT_EQ(calls[0].timeout, 15000);
}

TEST_F(Desktop, EscapesTheBodyForAServerThatReadsMarkup) {
  FakeNotifications fake(bus.address(), std::vector<std::string>{"body", "body-markup"});
  ASSERT_TRUE(fake.owns_name());
  notify::desktop(cfg(true), "<b>title</b>", "<a href='x'>click</a> & go", "");
  auto calls = fake.wait_for(1);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].summary, "<b>title</b>");  // the summary is never markup
  // An empty link adds nothing, not even the line end.
  EXPECT_EQ(calls[0].body, "&lt;a href='x'&gt;click&lt;/a&gt; &amp; go");
}

// Where the server follows links, the link is an anchor the person can click;
// where it only reads markup, escaped text; the body is escaped either way.
TEST_F(Desktop, TheLinkIsAnAnchorWhereTheServerFollowsLinks) {
  const std::string link = "http://127.0.0.1:7433/?t=abc&x=\"'<>";
  const std::string text = "http://127.0.0.1:7433/?t=abc&amp;x=\"'&lt;&gt;";
  const std::string anchor =
      "<a href=\"http://127.0.0.1:7433/?t=abc&amp;x=&quot;&#39;&lt;&gt;\">" + text + "</a>";
  struct Case {
    std::optional<std::vector<std::string>> caps;
    std::string shown_link;
  };
  for (const Case& c : std::vector<Case>{
           {std::vector<std::string>{"body", "body-markup", "body-hyperlinks"}, anchor},
           {std::vector<std::string>{"body-hyperlinks"}, anchor},
           {std::vector<std::string>{"body", "body-markup"}, text},
           {std::nullopt, text},
       }) {
    // A bus of its own for each server: a name given up is not free at once.
    TempDir dir;
    test::PrivateBus own(dir.path());
    ScopedEnv at("DBUS_SESSION_BUS_ADDRESS", own.address());
    FakeNotifications fake(own.address(), c.caps);
    ASSERT_TRUE(fake.owns_name());
    notify::desktop(cfg(true), "Key needed", "An agent in ~/proj <asks> & waits", link);
    auto calls = fake.wait_for(1);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].body, "An agent in ~/proj &lt;asks&gt; &amp; waits\n" + c.shown_link);
  }
}

TEST_F(Desktop, EscapesTheBodyWhenTheServerDoesNotSayWhatItReads) {
  FakeNotifications fake(bus.address(), std::nullopt);
  ASSERT_TRUE(fake.owns_name());
  notify::desktop(cfg(true), "t", "a <b> & c", "");
  auto calls = fake.wait_for(1);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].body, "a &lt;b&gt; &amp; c");
}

TEST_F(Desktop, SwitchedOffItTouchesNoService) {
  FakeNotifications fake(bus.address(), std::vector<std::string>{"body"});
  ASSERT_TRUE(fake.owns_name());
  notify::desktop(cfg(false), "silent", "not shown", "http://x");
  notify::desktop(cfg(true), "shown", "body", "");
  auto calls = fake.wait_for(1);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].summary, "shown");
  EXPECT_EQ(fake.capability_queries(), 1);
}

TEST_F(Desktop, ConnectsOnlyToABusThatIsAlreadyKnown) {
  FakeNotifications fake(bus.address(), std::vector<std::string>{"body"});
  ASSERT_TRUE(fake.owns_name());
  TempDir empty;
  DesktopNote note{"bramblekey", "t", "b", 15000, ""};
  ScopedEnv no_address("DBUS_SESSION_BUS_ADDRESS", std::nullopt);
  {
    ScopedEnv empty_runtime("XDG_RUNTIME_DIR", empty.path().string());
    EXPECT_FALSE(show_notification(note));
  }
  {
    ScopedEnv no_runtime("XDG_RUNTIME_DIR", std::nullopt);
    EXPECT_FALSE(show_notification(note));
    ScopedEnv autolaunch("DBUS_SESSION_BUS_ADDRESS", "autolaunch:");
    EXPECT_FALSE(show_notification(note));
  }
  // The bus socket in the runtime directory is a known bus. The note must
  // be handed over, so its wait is one no test sees pass.
  ScopedEnv with_runtime("XDG_RUNTIME_DIR", tmp.path().string());
  note.title = "via runtime dir";
  EXPECT_TRUE(show_notification(note, std::chrono::hours(1)));
  auto calls = fake.wait_for(1);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].summary, "via runtime dir");
}

TEST_F(Desktop, WithoutAServiceNothingFailsAndNothingIsPrinted) {
  // Nobody owns the name: the call goes out and is simply lost.
  ::testing::internal::CaptureStderr();
  notify::desktop(cfg(true), "t", "b", "l");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

TEST(DesktopForeignBus, ABusServedByAnotherUserGetsNoNotification) {
  auto foreign = test::ForeignBus::start();
  if (!foreign) GTEST_SKIP() << "serving a socket as another user needs root";
  ScopedEnv at("DBUS_SESSION_BUS_ADDRESS", foreign->address());
  EXPECT_FALSE(show_notification({"bramblekey", "Key needed", "a card link", 15000,
                                  "http://127.0.0.1:7433/t/t_1a2b3c?t=abc"}));
  EXPECT_EQ(foreign->connections(), std::vector<std::string>{""});
}

}  // namespace
}  // namespace bramblekey::cli::platform::desktop
