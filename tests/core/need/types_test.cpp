// The request outcomes' JSON form.
#include "core/need/types.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace bramblekey::need {
namespace {

// --- Outcomes ---

TEST(OutcomeJson, KeysComeOutSorted) {
  // A default nlohmann object keeps its keys in a sorted map, so the text can be compared exactly.
  // The last two arguments come out as "generated" and "unverified".
  EXPECT_EQ(Outcome::injected("A", "default", "/p/.env.local", false, true).serialize().dump(),
            R"({"generated":false,"identity":"default","name":"A","status":"injected",)"
            R"("unverified":true,"written_to":"/p/.env.local"})");
  // A card without a link still has the url key, as null, so a reader finds the same keys in each
  // pending outcome.
  EXPECT_EQ(Outcome::pending("A", "work", "a_00000f", "T", std::nullopt).serialize().dump(),
            R"({"identity":"work","name":"A","status":"pending","task_id":"a_00000f",)"
            R"("title":"T","url":null})");
  EXPECT_EQ(Outcome::pending("A", "default", "t_000001", "T", "https://x.test").serialize().dump(),
            R"({"identity":"default","name":"A","status":"pending","task_id":"t_000001",)"
            R"("title":"T","url":"https://x.test"})");
  // Denied and expired outcomes name only the key and the card; they carry no identity.
  EXPECT_EQ(Outcome::denied("A", "t_000002").serialize().dump(),
            R"({"name":"A","status":"denied","task_id":"t_000002"})");
  EXPECT_EQ(Outcome::expired("A", "t_000003").serialize().dump(),
            R"({"name":"A","status":"expired","task_id":"t_000003"})");
}

}  // namespace
}  // namespace bramblekey::need
