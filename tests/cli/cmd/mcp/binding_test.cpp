// Which directory a server binds: the root URIs it accepts and the choice
// between the client's roots and the working directory.
#include "cli/cmd/mcp/binding.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include "support/support.hpp"

namespace bramblekey::cli::cmd::mcp {
namespace {

// Escapes are decoded once: %2541 becomes %41 and not "A". Incomplete or wrong ones, such as %zz,
// stay as written. A question mark or hash is kept as part of the path. A decoded NUL or text that
// is not UTF-8 gives no path, and neither does another host or a scheme in capitals.
TEST(RootUri, OnlyLocalFileUrisNameAPath) {
  struct Case {
    const char* uri;
    std::optional<std::string> path;
  } cases[] = {
      {"file:///srv/My%20Project/", "/srv/My Project"},
      {"file://localhost/srv/app", "/srv/app"},
      {"file:///srv/app///", "/srv/app"},
      {"file:///", "/"},
      {"file:///a%2Fb%zz%4", "/a/b%zz%4"},
      {"file:///a%2541", "/a%41"},
      {"file:///q?x#y", "/q?x#y"},
      {"file:///caf%C3%A9", "/caf\u00e9"},
      {"file://server/share/x", std::nullopt},
      {"file://localhost", std::nullopt},
      {"file://localhostx/a", std::nullopt},
      {"FILE:///x", std::nullopt},
      {"file:/x", std::nullopt},
      {"file:///bad%00name", std::nullopt},
      {"file:///bad%FFname", std::nullopt},
  };
  for (const Case& c : cases)
    EXPECT_EQ(uri_to_path(c.uri), c.path) << c.uri;
}

// The id has to match as a string, and there must be a result or an error. A method key rules the
// message out even when its value is null, because it then has the form of a request.
TEST(RootsAnswer, IsTheAnswerToOurOneRequest) {
  struct Case {
    const char* message;
    bool answer;
  } cases[] = {
      {R"({"id":"bramblekey-roots-1","result":{}})", true},
      {R"({"id":"bramblekey-roots-1","error":{"code":1}})", true},
      {R"({"id":"bramblekey-roots-1","method":null,"result":{}})", false},
      {R"({"id":"bramblekey-roots-2","result":{}})", false},
      {R"({"id":1,"result":{}})", false},
      {R"({"id":"bramblekey-roots-1"})", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(is_roots_answer(json::parse(c.message)), c.answer) << c.message;
}

class Deciding : public ::testing::Test {
 protected:
  void SetUp() override { old_ = fs::current_path(); }
  // The working directory belongs to the whole process. It is restored before tmp is destroyed, so
  // the folder is not removed from under the running program.
  void TearDown() override { fs::current_path(old_); }

  fs::path dir(const std::string& rel) {
    fs::path p = tmp / rel;
    fs::create_directories(p);
    // The canonical form matters because the temporary folder may be reached through a link, while
    // the working directory is reported with links resolved.
    return fs::canonical(p);
  }
  // A binding that asked and got `roots`, decided from `cwd`.
  std::variant<fs::path, Binding::Refused> decide(const std::vector<fs::path>& roots,
                                                  const fs::path& cwd) {
    Binding b;
    b.roots_supported = true;
    b.asked = true;
    json list = json::array();
    for (const fs::path& r : roots)
      list.push_back({{"uri", "file://" + r.string()}});
    // The roots go in as the client's message would bring them, so the URI parsing is part of what
    // these tests cover.
    b.take_roots(json{{"id", kRootsRequestId}, {"result", {{"roots", list}}}});
    fs::current_path(cwd);
    return b.decide();
  }

  test::TempDir tmp;
  fs::path old_;
};

// A root that contains the working directory wins, and the deepest of several does, in whatever
// order they are listed: from a/b/c, the root a/b beats a. If none contains it, a single root
// below it is taken. A root that is the only one listed is used even when it is unrelated, like z
// here.
TEST_F(Deciding, TheDeepestContainingRootWinsThenTheOnlyOneBelow) {
  fs::path a = dir("a"), ab = dir("a/b"), abc = dir("a/b/c"), ax = dir("a/x");
  fs::path w = dir("w"), wp = dir("w/p"), wq = dir("w/q"), z = dir("z");
  EXPECT_EQ(std::get<fs::path>(decide({a, ab}, abc)), ab);
  EXPECT_EQ(std::get<fs::path>(decide({ab, a}, ax)), a);
  EXPECT_EQ(std::get<fs::path>(decide({wp, z}, w)), wp);
  EXPECT_EQ(std::get<fs::path>(decide({z}, abc)), z);
  // No root given, or none usable: the working directory.
  EXPECT_EQ(std::get<fs::path>(decide({}, ax)), ax);
  // A root that does not exist is dropped, which leaves the same case as an empty list.
  EXPECT_EQ(std::get<fs::path>(decide({tmp / "gone"}, ax)), ax);
  // Both roots lie below w, so neither is the obvious choice, and the server refuses to bind
  // instead of guessing.
  auto refused = decide({wp, wq}, w);
  ASSERT_TRUE(std::holds_alternative<Binding::Refused>(refused));
  EXPECT_EQ(std::get<Binding::Refused>(refused).text,
            "no project bound: the client lists 2 roots and none is this directory (" + w.string() +
                "). Restart your agent in the project directory.");
}

TEST_F(Deciding, SiblingNamesAreNotContainment) {
  // The unrelated q is needed: with a/b as the only root, it would be chosen without any check of
  // containment.
  fs::path ab = dir("a/b"), abc = dir("a/bc"), q = dir("q");
  // "a/b" does not contain "a/bc", and no root lies below it.
  auto r = decide({ab, q}, abc);
  EXPECT_TRUE(std::holds_alternative<Binding::Refused>(r));
}

TEST_F(Deciding, TheFirstDecisionIsFinalAndLateAnswersAreDropped) {
  fs::path here = dir("here"), there = dir("there");
  fs::current_path(here);
  Binding b;
  b.roots_supported = true;
  b.asked = true;
  // No answer has arrived yet, so the working directory is bound, and from here on that choice
  // stands.
  EXPECT_EQ(std::get<fs::path>(b.decide()), here);
  b.take_roots(json{{"id", kRootsRequestId},
                    {"result", {{"roots", {{{"uri", "file://" + there.string()}}}}}}});
  // The late answer is not even stored, so the binding cannot change under a client that is
  // already using it.
  EXPECT_FALSE(b.roots);
  EXPECT_EQ(std::get<fs::path>(b.decide()), here);
}

TEST_F(Deciding, AnErrorAnswerLeavesRootsAbsentSoTheServerAsksAgain) {
  Binding b;
  b.roots_supported = true;
  b.asked = true;
  b.take_roots(json::parse(R"({"id":"bramblekey-roots-1","error":{"code":-1,"message":"no"}})"));
  EXPECT_FALSE(b.roots);
  // The error also takes back the mark that the question was asked, which is why it is set again
  // before the next answer.
  EXPECT_TRUE(b.should_ask());
  b.asked = true;
  b.take_roots(json::parse(R"({"id":"bramblekey-roots-1","result":{"roots":7}})"));
  // A malformed list still counts as an answer: the roots are present but empty, so the server
  // does not ask a second time.
  ASSERT_TRUE(b.roots);
  EXPECT_TRUE(b.roots->empty());
  EXPECT_FALSE(b.should_ask());
}

TEST_F(Deciding, TheLogLineShowsWhatWasSeenAndChosen) {
  fs::path p = dir("p");
  test::ScopedEnv log("BRAMBLEKEY_MCP_LOG", (tmp / "log").string());
  Binding b;
  b.roots_supported = true;
  b.asked = true;
  b.take_roots(json{{"id", kRootsRequestId},
                    {"result",
                     {{"roots",
                       {{{"uri", "file://" + p.string() + "/"}},
                        {{"uri", "http://x/\"q\""}},
                        {{"name", "no uri"}}}}}}});
  fs::current_path(p);
  b.decide();
  std::string line = test::read_file(tmp / "log");
  // Twenty characters and a space come before the fields, and a newline ends the line. The first
  // part is checked by its length only, because it need not be the same in every run.
  ASSERT_EQ(line.size(), 21 + log_fields(p, b).size() + 1) << line;
  EXPECT_EQ(line.substr(20), " " + log_fields(p, b) + "\n");
  // roots_raw shows each URI as the client sent it, with quotes escaped, while roots lists only
  // the paths accepted from them. The http URI therefore appears in the first alone, and the entry
  // without a URI in neither.
  EXPECT_EQ(log_fields(p, b), "cwd=" + p.string() + " roots_supported=true roots_raw=[\"file://" +
                                  p.string() + "/\", \"http://x/\\\"q\\\"\"] roots=Some([\"" +
                                  p.string() + "\"]) bound=ok:" + p.string());
  // A log in a missing directory changes nothing.
  test::ScopedEnv nowhere("BRAMBLEKEY_MCP_LOG", (tmp / "missing/dir/log").string());
  Binding other;
  // Logging is a side effect only: when the file cannot be opened, the decision is still made and
  // returned.
  EXPECT_EQ(std::get<fs::path>(other.decide()), p);
}

}  // namespace
}  // namespace bramblekey::cli::cmd::mcp
