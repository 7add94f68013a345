// The TOML section editor: every spelling of an existing definition is
// replaced, everything else in the file keeps its bytes, and the result
// means what was asked for.
#include "core/toml_edit.hpp"

#include <gtest/gtest.h>

#include <toml++/toml.h>

#include "core/config.hpp"
#include "core/error.hpp"

namespace bramblekey {
namespace {

// The values are TOML source text, quotes and brackets included, so set_table gets each one ready
// to stand after an equals sign. kBlock and kMember below spell these same entries in the two
// shapes an edit can produce, so a change here must be made in both.
const std::vector<toml_edit::Entry> kEntries{{"command", "\"/bin/bk\""}, {"args", "[\"mcp\"]"}};
// The table form, expected wherever the parent is not an inline table. The keys stand in the order
// of kEntries.
const std::string kBlock = "[mcp_servers.bramblekey]\ncommand = \"/bin/bk\"\nargs = [\"mcp\"]\n";
// The one-line form, expected when mcp_servers is itself an inline table: TOML lets no later
// header extend an inline table, so the entry has to go inside its braces.
const std::string kMember = "bramblekey = { command = \"/bin/bk\", args = [\"mcp\"] }";

std::string edit(std::string_view doc) {
  return toml_edit::set_table(doc, "mcp_servers", "bramblekey", kEntries);
}

TEST(TomlEdit, ReplacesEachSpellingOfTheDefinitionAndKeepsTheRest) {
  // Text that must come through byte for byte. It holds what would mislead a plain line search: a
  // copy of our own header inside a multi-line string, a "]" inside a quoted array item, trailing
  // spaces and a date with a space in it.
  const std::string others =
      "# Codex settings  \n"
      "model   =   'o3'   # the big one\n"
      "notes = \"\"\"\n[mcp_servers.bramblekey]\nnot a header\"\"\"\n"
      "paths = [\n  \"a\", # first\n  'b]',\n]\n"
      "when = 1979-05-27 07:32:00\n\n";
  // A definition with its own header is replaced where it stands. One spelled only as a sub-table,
  // as keys under the parent or as dotted keys is taken out, and the block goes to the end after a
  // blank line. So "a = 1" gains two line ends before the block, one to finish its line and one
  // for the gap.
  struct Case {
    const char* name;
    std::string in, out;
  } cases[] = {
      {"empty file", "", kBlock},
      {"no mcp_servers, no final newline", "a = 1", "a = 1\n\n" + kBlock},
      {"only other tables", others + "[profiles.x]\nz = 2\n",
       others + "[profiles.x]\nz = 2\n\n" + kBlock},
      {"standard table replaced where it stands",
       others + "[mcp_servers.bramblekey]\ncommand = \"old\"\nargs = []\n\n# next\n[tui]\nx = 1\n",
       others + kBlock + "\n# next\n[tui]\nx = 1\n"},
      {"quoted and spaced header with its env sub-table",
       "[ \"mcp_servers\" . 'bramblekey' ]  # ours\ncommand = \"old\"\n"
       "[mcp_servers.bramblekey.env]\nBRAMBLEKEY_HOME = \"/h\"\n[mcp_servers.other]\ncommand = "
       "\"o\"\n",
       kBlock + "[mcp_servers.other]\ncommand = \"o\"\n"},
      {"sub-table alone",
       "[mcp_servers.bramblekey.env]\nA = \"b\"\n\n[mcp_servers.other]\ncommand = \"o\"\n",
       "\n[mcp_servers.other]\ncommand = \"o\"\n\n" + kBlock},
      {"keys under [mcp_servers]",
       "[mcp_servers]\nbramblekey = { command = \"old\" }\nother.command = \"o\"\n"
       "bramblekey.env = { A = \"b\" }\n",
       "[mcp_servers]\nother.command = \"o\"\n\n" + kBlock},
      {"top-level dotted keys",
       "mcp_servers.bramblekey.command = \"old\"\n  mcp_servers.bramblekey.args = [\n  \"x\"\n]\n"
       "keep = true\n",
       "keep = true\n\n" + kBlock},
      {"inline table without us", "mcp_servers = { other = { command = \"o\" } }  # c\n",
       "mcp_servers = { other = { command = \"o\" }, " + kMember + " }  # c\n"},
      {"empty inline table", "mcp_servers = {}\nz = 1\n",
       "mcp_servers = { " + kMember + " }\nz = 1\n"},
      {"inline member replaced in place",
       "mcp_servers = { a = 1, bramblekey = { command = \"old\" }, b = 2 }\n",
       "mcp_servers = { a = 1, " + kMember + ", b = 2 }\n"},
      {"inline dotted members",
       "mcp_servers = { bramblekey.command = \"old\", a = 1, bramblekey.args = [] }\n",
       "mcp_servers = { " + kMember + ", a = 1 }\n"},
      {"line ends of the file are kept", "a = 1\r\n[x]\r\nb = 2\r\n",
       "a = 1\r\n[x]\r\nb = 2\r\n\r\n[mcp_servers.bramblekey]\r\ncommand = \"/bin/bk\"\r\n"
       "args = [\"mcp\"]\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string got = edit(c.in);
    EXPECT_EQ(got, c.out);
    // Matching text alone would not show that the expected string is itself legal TOML. A key or
    // table left defined twice makes the parser throw.
    ASSERT_NO_THROW((void)toml::parse(got));
    // A second run changes nothing.
    EXPECT_EQ(edit(got), got);
  }
}

TEST(TomlEdit, RemovingTheTableGivesBackTheDocumentItWasSetIn) {
  // Each document that isn't empty ends in a line end. Setting the table adds one where it is
  // missing, so removal could not tell "a = 1" from the same text with its line end.
  for (const char* doc :
       {"", "# only a comment\n", "model = 'o3'\n\n[profiles.x]\nz = 2\n",
        "a = 1\r\n[x]\r\nb = 2\r\n", "[mcp_servers.other]\ncommand = \"o\"\n",
        "mcp_servers = { other = { command = \"o\" } }  # c\n", "mcp_servers = {}\nz = 1\n"}) {
    SCOPED_TRACE(doc);
    // The result is an optional, so the empty document must come back as an empty string and not
    // as nullopt.
    EXPECT_EQ(toml_edit::remove_table(edit(doc), "mcp_servers", "bramblekey"), doc);
    // With nothing to remove the answer is nullopt, even where mcp_servers exists and holds
    // another server.
    EXPECT_EQ(toml_edit::remove_table(doc, "mcp_servers", "bramblekey"), std::nullopt);
  }
  // Every other spelling goes too, and what the person added after it stays.
  struct Case {
    // Separators go with what they separated. The inline case loses its commas too, leaving "{ a =
    // 1 }", and the last case has a blank line on both sides of the removed tables and keeps just
    // one.
    std::string in, out;
  } cases[] = {
      {"[mcp_servers]\nbramblekey = { command = \"old\" }\nother.command = \"o\"\n"
       "bramblekey.env = { A = \"b\" }\n",
       "[mcp_servers]\nother.command = \"o\"\n"},
      {"mcp_servers.bramblekey.command = \"old\"\nkeep = true\n", "keep = true\n"},
      {"mcp_servers = { bramblekey.command = \"old\", a = 1, bramblekey.args = [] }\n",
       "mcp_servers = { a = 1 }\n"},
      {"model = \"o3\"\n\n[mcp_servers.bramblekey]\ncommand = \"x\"\n"
       "[mcp_servers.bramblekey.env]\nA = \"b\"\n\n[mcp_servers.newone]\ncommand = \"y\"\n",
       "model = \"o3\"\n\n[mcp_servers.newone]\ncommand = \"y\"\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    auto got = toml_edit::remove_table(c.in, "mcp_servers", "bramblekey");
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, c.out);
    ASSERT_NO_THROW((void)toml::parse(*got));
  }
}

TEST(TomlEdit, ValuesAreQuotedAsOneBasicString) {
  std::string nasty = "C:\\dir \"x\"\n\ttab\x01\x7f é";
  std::string q = config::toml_string(nasty);
  EXPECT_EQ(q, "\"C:\\\\dir \\\"x\\\"\\n\\ttab\\u0001\\u007F é\"");
  auto doc = toml::parse("v = " + q);
  EXPECT_EQ(doc["v"].value<std::string>(), nasty);
}

TEST(TomlEdit, TextItCannotFollowIsAnErrorNotAGuess) {
  // An unclosed string, header and array, and a line without a key. The edit must throw and return
  // no partly changed text.
  for (const char* doc : {"a = \"unterminated\n", "[x\n", "a = [1, 2\n", "= 1\n"}) {
    SCOPED_TRACE(doc);
    EXPECT_THROW(edit(doc), Error);
  }
}

}  // namespace
}  // namespace bramblekey
