// What onboarding's table makes of the crawl's candidates: each row's
// identity and starting state, the stash asked once per row under that
// identity, and the identities the chosen rows are stored under.
#include "core/envcrawl/rows.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace bramblekey::envcrawl {
namespace {

// Each candidate gets the same path, so the rows built from them differ only by name, class and
// value.
Candidate table_row(std::string name, Class cls, std::string value) {
  Candidate c;
  c.name = std::move(name);
  c.cls = cls;
  c.value = Secret(value);
  c.paths = {"/p/.env"};
  return c;
}

TEST(OnboardingRows, IdentityStateAndStartingTickOfEachRow) {
  std::vector<Candidate> list;
  list.push_back(table_row("ANTHROPIC_API_KEY", Class::Plausible, "ant-value-1"));
  list.push_back(table_row("OPENAI_API_KEY", Class::Plausible, "oai-value-1"));
  list.push_back(table_row("OPENAI_API_KEY", Class::Plausible, "oai-value-2"));
  list.push_back(table_row("OPENAI_API_KEY", Class::Placeholder, "changeme"));
  list.push_back(table_row("MY_SECRET_TOKEN", Class::Unregistered, "loose-value"));
  list.push_back(table_row("GITHUB_TOKEN", Class::Plausible, "ghp-value-1"));
  list.push_back(table_row("STRIPE_SECRET_KEY", Class::Plausible, "sk-value-1"));

  std::vector<std::string> asked;
  // The callback plays the stash. Its answers turn the Plausible GITHUB_TOKEN and
  // STRIPE_SECRET_KEY into InStash and Differs rows; None leaves the state to the candidate's
  // class and to whether another plausible value shares its name.
  std::vector<Row> rows = table(
      list, "work", [&](const std::string& name, const std::string& identity, const Secret& value) {
        asked.push_back(name + "@" + identity);
        if (name == "GITHUB_TOKEN") return Stored::Same;
        if (name == "STRIPE_SECRET_KEY") return Stored::Different;
        EXPECT_FALSE(value.empty());
        return Stored::None;
      });
  // Numbers run per name in list order, and a placeholder takes one too: the three OPENAI_API_KEY
  // candidates are asked as work, work2 and work3, while the other names stay at plain work.
  EXPECT_EQ(asked, (std::vector<std::string>{"ANTHROPIC_API_KEY@work", "OPENAI_API_KEY@work",
                                             "OPENAI_API_KEY@work2", "OPENAI_API_KEY@work3",
                                             "MY_SECRET_TOKEN@work", "GITHUB_TOKEN@work",
                                             "STRIPE_SECRET_KEY@work"}));
  struct Want {
    RowState state;
    bool ticked, differs;
  } want[] = {
      {RowState::Plausible, true, false},     {RowState::Ambiguous, false, false},
      {RowState::Ambiguous, false, false},    {RowState::Placeholder, false, false},
      {RowState::Unregistered, false, false}, {RowState::InStash, false, false},
      {RowState::Differs, false, true},
  };
  // Fatal on purpose: the loop indexes want by row, and a longer table would read past its end.
  ASSERT_EQ(rows.size(), list.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(rows[i].state, want[i].state);
    EXPECT_EQ(rows[i].ticked(), want[i].ticked);
    EXPECT_EQ(rows[i].differs(), want[i].differs);
  }

  // Numbered among the chosen rows only: the second OpenAI value chosen
  // alone is stored under the base identity.
  std::vector<bool> ticked{false, false, true, false, false, false, false};
  // Rows not chosen keep their place as empty strings, so the result lines up with the list by
  // index.
  EXPECT_EQ(chosen_identities(list, ticked, "work"),
            (std::vector<std::string>{"", "", "work", "", "", "", ""}));
  // The placeholder row, once ticked, is numbered like the others, so the OpenAI rows run default,
  // default2, default3.
  ticked = {true, true, true, true, false, false, false};
  EXPECT_EQ(chosen_identities(list, ticked, "default"),
            (std::vector<std::string>{"default", "default", "default2", "default3", "", "", ""}));
}

}  // namespace
}  // namespace bramblekey::envcrawl
