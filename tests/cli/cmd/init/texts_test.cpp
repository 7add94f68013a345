// The skill file and the AGENTS.md block: their fixed bytes, and appending
// the block once whatever the file already holds.
#include "cli/cmd/init/texts.hpp"

#include <gtest/gtest.h>

#include <sstream>

#include "core/crypto.hpp"
#include "core/error.hpp"
#include "support/support.hpp"

namespace bramblekey::cli::cmd::init {
namespace {

using test::TempDir;
namespace fs = std::filesystem;

// Splits text at its newlines and drops them. A newline at the very end adds no empty last line,
// so the size equals the number of lines for text that ends in one.
std::vector<std::string> lines_of(std::string_view text) {
  std::vector<std::string> out;
  std::istringstream in{std::string(text)};
  for (std::string l; std::getline(in, l);)
    out.push_back(l);
  return out;
}

TEST(Snippet, IsTheSevenLineBlockBetweenItsMarkers) {
  std::string_view s = snippet();
  // The length and the hash fix the block byte for byte, so any edit to its wording has to change
  // both numbers here.
  EXPECT_EQ(s.size(), 879u);
  EXPECT_EQ(crypto::sha256_hex(s),
            "b672fd5f9349ccf2673cc7976b924e2f3a25a6242bed32ebd85ef1660ae7094f");
  auto lines = lines_of(s);
  // The size has to hold before front() and back() are used, so this one stops the test.
  ASSERT_EQ(lines.size(), 7u);
  EXPECT_EQ(lines.front(), kSnippetBegin);
  EXPECT_EQ(lines.back(), "<!-- /bramblekey -->");
  EXPECT_EQ(s.back(), '\n');
}

TEST(Skill, HasItsFixedLinesInSixtyLines) {
  std::string_view s = skill_text();
  ASSERT_EQ(s.back(), '\n');
  auto lines = lines_of(s);
  // The lines below are read by fixed index, so a shorter text must stop the test here instead of
  // reading past the end.
  ASSERT_EQ(lines.size(), 60u);
  // These numbers count from 1, as an editor shows them, and the loop subtracts one.
  const std::pair<int, const char*> fixed[] = {
      {1, "---"},
      {2, "name: bramblekey"},
      {4, "---"},
      {6, "# bramblekey"},
      {10, "## Never do this"},
      {16, "## Do this instead"},
      {18, "```"},
      {19, "bramblekey need OPENAI_API_KEY RESEND_API_KEY"},
      {20, "```"},
      {28, "Exit codes:"},
      {36, "## Non-secret human steps"},
      {44, "## When a provider rejects a key"},
      {49, "bramblekey report-bad OPENAI_API_KEY --status 401"},
      {56, "## If MCP tools are available"},
      {59, "## Running things"},
  };
  for (auto [n, text] : fixed)
    EXPECT_EQ(lines[n - 1], text) << "line " << n;
  EXPECT_EQ(lines[2].rfind("description: Get API keys and secrets for the current project", 0), 0u);
  EXPECT_EQ(lines[24].rfind("bramblekey need ", 0), 0u);
  EXPECT_EQ(lines[38].rfind("bramblekey ask \"", 0), 0u);
  EXPECT_NE(lines[38].find(" --expects confirm"), std::string::npos);
  EXPECT_EQ(lines[59].rfind("`bramblekey run -- npm run dev`", 0), 0u);
  for (int n : {29, 30, 31, 32})
    EXPECT_EQ(lines[n - 1].rfind("- `", 0), 0u) << "line " << n;
}

// One empty line separates the block from the text before it. A file without a final newline gets
// two breaks, one that has it gets one, and an empty file gets none. The begin marker counts
// wherever it stands, even inside a sentence, and then nothing is added.
TEST(AppendSnippet, AddsTheBlockOnceAfterAnEmptyLine) {
  const std::string block(snippet());
  // The block's own lines use the file's break too, so a CRLF file does not end up with mixed
  // endings.
  const std::string crlf_block = snippet_with_breaks("\r\n");
  struct Case {
    const char* name;
    std::optional<std::string> before;  // none: no file
    std::string after;
  } cases[] = {
      {"no file", std::nullopt, block},
      {"empty file", "", block},
      {"one line without its newline", "# Project", "# Project\n\n" + block},
      {"ending with a newline", "# Project\n", "# Project\n\n" + block},
      {"marker inside other text", "see <!-- bramblekey --> here", "see <!-- bramblekey --> here"},
      {"block already there", "x\n\n" + block, "x\n\n" + block},
      // The file's own line break, judged by its first line.
      {"CRLF without its last break", "# Project\r\nUse tabs.",
       "# Project\r\nUse tabs.\r\n\r\n" + crlf_block},
      {"CRLF ending with a break", "# Project\r\n", "# Project\r\n\r\n" + crlf_block},
      {"LF first, CRLF later", "# Project\nUse tabs.\r\n", "# Project\nUse tabs.\r\n\n" + block},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir d;
    fs::path f = d / "AGENTS.md";
    if (c.before) test::write_file(f, *c.before);
    append_snippet(f);
    EXPECT_EQ(test::read_file(f), c.after);
    // The second call has to find the marker written by the first and leave the file alone, so
    // init can be run again.
    append_snippet(f);
    EXPECT_EQ(test::read_file(f), c.after);
  }
}

TEST(AppendSnippet, LeavesAFileItCannotReadAsTextAlone) {
  TempDir d;
  // The byte e9 followed by a newline is not valid UTF-8. The file is refused before anything is
  // written.
  test::write_file(d / "AGENTS.md", "caf\xe9\n");
  EXPECT_THROW(append_snippet(d / "AGENTS.md"), Error);
  EXPECT_EQ(test::read_file(d / "AGENTS.md"), "caf\xe9\n");
  fs::create_directories(d / "dir/AGENTS.md");
  EXPECT_THROW(append_snippet(d / "dir/AGENTS.md"), Error);
  // The directory of a new file must exist.
  EXPECT_THROW(append_snippet(d / "missing/AGENTS.md"), Error);
}

}  // namespace
}  // namespace bramblekey::cli::cmd::init
