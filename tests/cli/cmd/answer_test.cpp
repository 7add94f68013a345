// What `answer` says about a provider's verdict on a stored value.
#include "cli/cmd/answer.hpp"

#include <gtest/gtest.h>

namespace bramblekey::cli::cmd::answer {
namespace {

TEST(Describe, EachVerdictHasItsSentence) {
  using validate::Liveness;
  EXPECT_EQ(describe(Liveness::live()), "key accepted by the provider");
  EXPECT_EQ(describe(Liveness::rejected(403)), "rejected (HTTP 403)");
  EXPECT_EQ(describe(Liveness::unknown("timed out after 8 s")),
            "could not verify (timed out after 8 s); stored anyway");
}

}  // namespace
}  // namespace bramblekey::cli::cmd::answer
