// `need` and `ask` as the command line reads them.
#include "cli/cmd/need/shared.hpp"

#include <gtest/gtest.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <optional>

#include "cli/cmd/need/ask.hpp"
#include "cli/cmd/need/need.hpp"

namespace bramblekey::cli::cmd::need {
namespace {

// `--timeout` of need and ask: plain decimal seconds that fit in 64 bits.
TEST(TimeoutOption, IsDecimalSecondsThatFitIn64Bits) {
  struct Case {
    std::string given;
    std::optional<std::uint64_t> read;  // none: a usage error
  } cases[] = {
      {"0", 0},
      {"010", 10},  // not octal
      {"0x10", std::nullopt},
      {"18446744073709551615", 18446744073709551615u},
      {"18446744073709551616", std::nullopt},
      {"99999999999999999999999", std::nullopt},
      {"-1", std::nullopt},
      {"1.5", std::nullopt},
  };
  for (const Case& c : cases) {
    NeedArgs need;
    AskArgs ask;
    CLI::App need_cmd, ask_cmd;
    declare_options(need_cmd, need);
    declare_options(ask_cmd, ask);
    std::vector<std::string> need_line{"--timeout", c.given, "--blocking", "NAME"};
    std::vector<std::string> ask_line{"--timeout", c.given, "--blocking", "Title"};
    // CLI11 takes the arguments last first.
    std::reverse(need_line.begin(), need_line.end());
    std::reverse(ask_line.begin(), ask_line.end());
    if (c.read) {
      ASSERT_NO_THROW(need_cmd.parse(need_line)) << c.given;
      ASSERT_NO_THROW(ask_cmd.parse(ask_line)) << c.given;
      EXPECT_EQ(need.timeout, *c.read) << c.given;
      EXPECT_EQ(ask.timeout, *c.read) << c.given;
    } else {
      EXPECT_THROW(need_cmd.parse(need_line), CLI::ParseError) << c.given;
      EXPECT_THROW(ask_cmd.parse(ask_line), CLI::ParseError) << c.given;
    }
  }
}

}  // namespace
}  // namespace bramblekey::cli::cmd::need
