/*
 * Checks which directories refused_root() turns down and the reason it gives, where nullopt means
 * the directory is accepted. The tests build real directories and links under a temporary
 * directory, then install a FakeEnv so that the answers follow the test's own variables and not
 * those of the machine. The FakeEnv must be alive while refused_root() runs, since its destructor
 * puts the normal lookups back.
 */
#include "core/trust/roots.hpp"

#include <gtest/gtest.h>

#include <map>

#include "core/sys.hpp"
#include "support/support.hpp"

namespace bramblekey::trust {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

// The environment a case sees (HOME, XDG_CONFIG_HOME, BRAMBLEKEY_HOME), and
// no password-database home behind it.
class FakeEnv {
 public:
  // The lookup captures this and reads vars_ on each call, so the object must stay where it was
  // built until reset() runs. A name not in the map reads as unset. The second function returns an
  // empty optional, so leaving out HOME makes the home directory unknown.
  explicit FakeEnv(std::map<std::string, std::string> vars) : vars_(std::move(vars)) {
    sys::testing::set({[this](const char* name) -> std::optional<std::string> {
                         auto it = vars_.find(name);
                         if (it == vars_.end()) return std::nullopt;
                         return it->second;
                       },
                       [] { return std::optional<std::string>(); }});
  }
  ~FakeEnv() { sys::testing::reset(); }

 private:
  std::map<std::string, std::string> vars_;
};

// The tests compare these reasons as whole strings, so a change of wording in refused_root() has
// to be repeated here.
constexpr const char* kShared = "a shared temporary directory";
constexpr const char* kHome = "your home directory";
constexpr const char* kTool = "a tool or credential directory";
constexpr const char* kIsHome = "the bramblekey home";
constexpr const char* kContains = "a directory containing the bramblekey home";
constexpr const char* kInside = "a directory inside the bramblekey home";

TEST(RefusedRoot, SystemAndHomeDirectories) {
  TempDir d;
  fs::path home = d / "home";
  for (const char* sub : {"code/app", ".ssh", ".aws/sub", ".config", ".local/share", ".vscode-x"})
    fs::create_directories(home / sub);
  // A second name for the home directory, refused below with the same reason, which shows that
  // links are followed before paths are compared.
  fs::create_directory_symlink(home, d / "homelink");
  fs::create_directories(d / "plain");
  // BRAMBLEKEY_HOME is left out, so the program's home falls back to a directory under
  // XDG_CONFIG_HOME. Nothing creates d/xdg, so these cases also show that a path is judged before
  // it exists.
  FakeEnv env({{"HOME", home.string()}, {"XDG_CONFIG_HOME", (d / "xdg").string()}});

  // Tool directories are refused along with what lies below them, as .aws/sub shows, but a leading
  // dot is not enough, as .vscode-x shows. The .config directory passes here only because
  // XDG_CONFIG_HOME points elsewhere; the next test has it refused for holding the default home.
  struct Case {
    fs::path dir;
    std::optional<std::string> want;
  } cases[] = {
      {"/", "the filesystem root"},
      {"/tmp", kShared},
      {"/tmp/", kShared},
      {"/var/tmp", kShared},
      {"/private/tmp", kShared},
      {"/dev/shm", kShared},
      {d / "plain", std::nullopt},  // a subdirectory of /tmp is fine
      {d.path(), kContains},        // it holds the default home
      {home, kHome},
      {d / "homelink", kHome},
      {home / "code/app", std::nullopt},
      {home / ".ssh", kTool},
      {home / ".aws/sub", kTool},
      {home / ".local/share", kTool},
      {home / ".vscode-x", std::nullopt},
      {home / ".config", std::nullopt},
      {home / ".kube/not-created", kTool},
      // The default home is d/xdg/bramblekey: it and every ancestor below "/".
      {d / "xdg/bramblekey", kIsHome},
      {d / "xdg", kContains},
      {"/nonexistent/somewhere", std::nullopt},
  };
  for (const Case& c : cases)
    EXPECT_EQ(refused_root(c.dir), c.want) << c.dir;
}

TEST(RefusedRoot, EveryDirectoryHoldingTheProgramsHome) {
  TempDir d;
  fs::create_directories(d / "work/state");
  fs::create_directories(d / "work/project");
  fs::create_directories(d / "work/state/sub/deeper");
  // The link sits in an accepted project but leads into the program's home. The project stays
  // accepted, while the link itself is refused as a root.
  fs::create_directory_symlink(d / "work/state/sub", d / "work/project/into-state");
  fs::path home = d / "home";
  fs::create_directories(home / ".config/bramblekey/init-backups");

  {
    // Two program homes count at once here: the one named by BRAMBLEKEY_HOME and the default one
    // under HOME.
    FakeEnv env({{"HOME", home.string()}, {"BRAMBLEKEY_HOME", (d / "work/state").string()}});
    EXPECT_EQ(refused_root(d / "work/state"), kIsHome);
    EXPECT_EQ(refused_root(d / "work"), kContains);
    EXPECT_EQ(refused_root(d.path()), kContains);
    EXPECT_EQ(refused_root(d / "work/project"), std::nullopt);
    // Inside either home, reached directly or through a link, made yet or not.
    for (const fs::path& inside :
         {d / "work/state/sub", d / "work/state/sub/deeper", d / "work/state/not-made",
          d / "work/project/into-state", home / ".config/bramblekey/init-backups"})
      EXPECT_EQ(refused_root(inside), kInside) << inside;
    // The default home (under .config, no XDG_CONFIG_HOME) still counts.
    EXPECT_EQ(refused_root(home / ".config/bramblekey"), kIsHome);
    EXPECT_EQ(refused_root(home / ".config"), kContains);
    EXPECT_EQ(refused_root(home), kHome);  // the home's own entry comes first
  }
  {
    // A relative program home is resolved against the working directory,
    // and the directories that hold it are found from there.
    auto old = fs::current_path();
    // The working directory belongs to the whole process, so it is put back below. From here
    // "state" means d/work/state, and the absolute paths in the checks must match it.
    fs::current_path(d / "work");
    {
      FakeEnv env(std::map<std::string, std::string>{{"BRAMBLEKEY_HOME", "state"}});
      EXPECT_EQ(refused_root(d / "work/state"), kIsHome);
      EXPECT_EQ(refused_root(d / "work"), kContains);
      EXPECT_EQ(refused_root(d.path()), kContains);
    }
    fs::current_path(old);
  }
}

TEST(RefusedRoot, UnknownHomeLeavesItsEntriesOut) {
  TempDir d;
  fs::create_directories(d / "u/.ssh");
  FakeEnv env({{"BRAMBLEKEY_HOME", (d / "bk").string()}});
  // Tool directories are found relative to the home directory, so with no home known the name .ssh
  // alone refuses nothing. The shared directories and BRAMBLEKEY_HOME do not depend on it and
  // still count.
  EXPECT_EQ(refused_root(d / "u/.ssh"), std::nullopt);
  EXPECT_EQ(refused_root("/tmp"), kShared);
  EXPECT_EQ(refused_root(d / "bk"), kIsHome);
}

}  // namespace
}  // namespace bramblekey::trust
