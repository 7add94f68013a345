/*
 * Checks two ways of reading a file against real files in a temporary directory. The plain reader
 * gives bytes or nothing, while the ruled one also names the reason for a refusal and can demand
 * an owner or a size limit. Both are pointed at a link, a directory, a FIFO and a missing name.
 * The owner check comes last because it gives away a file that the earlier cases need as the
 * caller's own.
 */
#include "core/reader.hpp"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "support/support.hpp"

namespace bramblekey::reader {
namespace {

namespace fs = std::filesystem;
using test::TempDir;
using test::write_file;

// The uid of "nobody", for a file that belongs to another user. Only root
// can hand one over.
std::optional<uid_t> other_user() {
  if (::geteuid() != 0) return std::nullopt;
  passwd* pw = ::getpwnam("nobody");
  if (!pw) return std::nullopt;
  return pw->pw_uid;
}

// An env file or a .gitignore is the person's: its bytes are read as they
// are, whatever their encoding, but only from a regular file.
TEST(EnvRead, ReadRegularFileReadsOnlyRegularFilesInAnyEncoding) {
  TempDir d;
  write_file(d / "ok", "text\n");
  write_file(d / "latin1", "caf\xe9");
  // The target is readable, so a refusal can only be due to the link itself.
  fs::create_symlink(d / "ok", d / "link");
  fs::create_directory(d / "dir");
  ASSERT_EQ(::mkfifo((d / "fifo").c_str(), 0600), 0);
  EXPECT_EQ(read_regular_file(d / "ok")->view(), "text\n");
  EXPECT_EQ(read_regular_file(d / "latin1")->view(), "caf\xe9");
  for (const char* name : {"link", "dir", "fifo", "missing"})
    EXPECT_FALSE(read_regular_file(d / name)) << name;
}

TEST(EnvRead, TheOpenedFileIsJudgedAndWhatIsReadIsBounded) {
  TempDir d;
  write_file(d / "ten", "0123456789");
  write_file(d / "big", std::string(20000, 'x'));  // more than one read's buffer
  // A lone 0xE9 opens a three-byte UTF-8 sequence that never continues, so this is not valid
  // UTF-8.
  write_file(d / "latin1", "caf\xe9");
  fs::create_symlink(d / "ten", d / "link");
  fs::create_directory(d / "dir");
  // Nothing writes to this FIFO, so a plain blocking open for reading would hang the test.
  ASSERT_EQ(::mkfifo((d / "fifo").c_str(), 0600), 0);
  struct Case {
    const char* name;
    ReadRules rules;
    Found want;
  } cases[] = {
      {"ten", {}, Found::Ok},
      {"ten", {.ours = true, .max_bytes = std::nullopt}, Found::Ok},
      {"ten", {.ours = false, .max_bytes = 10}, Found::Ok},
      {"ten", {.ours = false, .max_bytes = 9}, Found::TooLarge},
      {"ten", {.ours = false, .max_bytes = 0}, Found::TooLarge},
      {"big", {.ours = false, .max_bytes = 20000}, Found::Ok},
      {"big", {.ours = false, .max_bytes = 19999}, Found::TooLarge},
      {"latin1", {}, Found::NotUtf8},
      {"link", {}, Found::Symlink},
      {"dir", {}, Found::NotRegular},
      {"fifo", {}, Found::NotRegular},
      {"missing", {}, Found::Missing},
  };
  // The limit is inclusive: ten bytes pass with 10 and fail with 9. Zero is a real limit, unlike
  // nullopt, though the failure message prints both as max=0.
  for (const Case& c : cases) {
    Read r = read_trusted(d / c.name, c.rules);
    EXPECT_EQ(r.found, c.want) << c.name << " max=" << c.rules.max_bytes.value_or(0);
    if (r.found != Found::Ok) {
      EXPECT_TRUE(r.content.empty()) << c.name;
    }
  }
  EXPECT_EQ(read_trusted(d / "ten", {.ours = false, .max_bytes = 10}).content.view(), "0123456789");
  EXPECT_EQ(read_trusted(d / "big").content.size(), 20000u);

  auto nobody = other_user();
  if (!nobody) GTEST_SKIP() << "handing a file to another user needs root";
  // A group of -1 leaves the group unchanged.
  ASSERT_EQ(::chown((d / "ten").c_str(), *nobody, static_cast<gid_t>(-1)), 0);
  EXPECT_EQ(read_trusted(d / "ten", {.ours = true, .max_bytes = std::nullopt}).found,
            Found::NotOurs);
  EXPECT_EQ(read_trusted(d / "ten").found, Found::Ok);
}

}  // namespace
}  // namespace bramblekey::reader
