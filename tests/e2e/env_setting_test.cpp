// Where a delivered key may land, through the built program: the env_file
// setting, the .gitignore rule a delivery adds for it, and the directories
// that are never served.
#include <fmt/core.h>

#include "core/config.hpp"
#include "support/support.hpp"
#include "world.hpp"

namespace bramblekey::e2e {
namespace {

// The settings file of `world` naming `env_file`, the inbox port kept.
void set_env_file(World& world, const std::string& env_file) {
  test::write_file(
      world.home() / "config.toml",
      fmt::format("inbox_port = {}\nenv_file = {}\n", world.port(), config::toml_string(env_file)));
}

// What git would offer to commit in `project`, untracked files one by one.
std::string uncommitted(const fs::path& project) {
  auto r = test::run_process(
      {"git", "-C", project.string(), "status", "--porcelain", "--untracked-files=all"});
  EXPECT_EQ(r.status, 0) << r.err;
  return r.out;
}

TEST(EnvSetting, ANameThatPatternsReadSpeciallyIsKeptOutOfGitAllTheSame) {
  World world;
  int n = 0;
  for (const char* name :
       {"#hash.env", "!bang.env", "[ab].env", "trail.env ", "back\\slash.env", "star*.env"}) {
    SCOPED_TRACE(name);
    fs::path app = world.project(fmt::format("special{}", ++n), true);
    set_env_file(world, name);
    auto r = world.agent(app, {"need", "SESSION_SECRET"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find(fmt::format("injected \u2192 {}\n", name)), std::string::npos) << r.out;
    EXPECT_TRUE(fs::is_regular_file(app / name));
    EXPECT_EQ(uncommitted(app), "?? .gitignore\n");
  }
}

TEST(EnvSetting, AFileInsideGitsOwnDirectoryIsRefusedByTheSettingsName) {
  World world;
  fs::path app = world.project("app", true);
  set_env_file(world, ".git/hooks/post-checkout");
  auto r = world.agent(app, {"need", "SESSION_SECRET"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find(fmt::format(
                "bramblekey: error: parsing {}: invalid value for `env_file`: "
                "\".git/hooks/post-checkout\" lies inside .git, the repository's own directory "
                "(line 2, column 12)\n",
                (world.home() / "config.toml").string())),
            std::string::npos)
      << r.err;
  EXPECT_FALSE(fs::exists(app / ".git/hooks/post-checkout"));
  EXPECT_FALSE(fs::exists(app / ".gitignore"));
}

TEST(EnvSetting, AnEnvFileInADirectoryThatIsNotThereNamesTheDirectory) {
  World world;
  fs::path app = world.project("app", true);
  set_env_file(world, "config/.env.dev");
  auto r = world.agent(app, {"need", "SESSION_SECRET"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find(fmt::format("writing {0}/config/.env.dev: the directory {0}/config does "
                                   "not exist\n",
                                   app.string())),
            std::string::npos)
      << r.err;
  EXPECT_EQ(r.err.find(".tmp"), std::string::npos) << r.err;
  // Nothing was changed for a write that could not happen.
  EXPECT_FALSE(fs::exists(app / "config"));
  EXPECT_FALSE(fs::exists(app / ".gitignore"));
}

TEST(EnvSetting, ADirectoryInsideTheProgramsHomeIsNeverServed) {
  World world;
  for (const char* sub : {"sub", "locks"}) {
    SCOPED_TRACE(sub);
    fs::path inside = world.home() / sub;
    fs::create_directories(inside);
    auto r = world.agent(inside, {"need", "NS_KEY"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(fmt::format("bramblekey: error: {} is a directory inside the bramblekey "
                                     "home; bramblekey does not deliver keys there.",
                                     inside.string())),
              std::string::npos)
        << r.err;
    EXPECT_FALSE(fs::exists(inside / ".env.local"));
  }
  EXPECT_TRUE(world.open_cards().empty());
}

}  // namespace
}  // namespace bramblekey::e2e
