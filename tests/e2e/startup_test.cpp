// What a run of the built program maps: an agent's `need` for a key it may
// receive is one short process, and the libraries only provider checks and
// bundles use (libcurl with its two dozen, libargon2) are never loaded by it.
#include <gtest/gtest.h>

#include <string>

#include "support/support.hpp"
#include "world.hpp"

namespace bramblekey::e2e {
namespace {

TEST(Startup, AGrantedNeedLoadsNeitherLibcurlNorLibargon2) {
  World world;
  fs::path app = world.project("app", true);
  // The first request generates the key and grants it to the directory.
  auto r = world.agent(app, {"need", "SESSION_SECRET"});
  ASSERT_EQ(r.status, 0) << r.err;

  test::TempDir trace;
  test::ProcessOptions o = world.base(app);
  o.env["CLAUDECODE"] = "1";
  o.env["LD_DEBUG"] = "libs";
  o.env["LD_DEBUG_OUTPUT"] = (trace.path() / "ld").string();
  r = test::run_program({"need", "SESSION_SECRET"}, o);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "\u2713 SESSION_SECRET injected \u2192 .env.local\n");

  // One file per process; the program's children (git) write their own.
  const std::string program_line = "initialize program: " + test::program().string();
  std::string log;
  for (const auto& f : fs::directory_iterator(trace.path())) {
    std::string text = test::read_file(f.path());
    if (text.find(program_line) != std::string::npos) log += text;
  }
  ASSERT_FALSE(log.empty()) << "no loader trace of the program";
  EXPECT_NE(log.find("libc.so.6"), std::string::npos) << log;
  EXPECT_EQ(log.find("libcurl"), std::string::npos) << log;
  EXPECT_EQ(log.find("libargon2"), std::string::npos) << log;
}

}  // namespace
}  // namespace bramblekey::e2e
