// Copying a program's output through the redactor: line ends, bytes that are
// not text, lines longer than the longest line held whole, and the variable
// names collected on the way.
#include "cli/cmd/run/pump.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "support/support.hpp"

namespace bramblekey::cli::cmd::run {
namespace {

struct Copied {
  std::string shown;
  Names names;
};

Copied through(const redact::Redactor& r, const std::string& input) {
  test::TempDir dir;
  test::write_file(dir / "in", input);
  int in = ::open((dir / "in").c_str(), O_RDONLY | O_CLOEXEC);
  int out = ::open((dir / "out").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  Copied c;
  c.names = copy(in, out, r);
  ::close(in);
  ::close(out);
  c.shown = test::read_file(dir / "out");
  return c;
}

TEST(Pump, LinesComeOutRedactedWithOneLineFeedEach) {
  redact::Redactor r;
  r.add("sk-live-123456");
  r.add("42");
  struct Case {
    std::string in, want;
  } cases[] = {
      {"key=sk-live-123456\n", "key=[redacted]\n"},
      {"crlf\r\nends\r\n", "crlf\nends\n"},
      {"no final line end", "no final line end\n"},
      {"inside:xsk-live-123456y port 42 x42\n", "inside:x[redacted]y port [redacted] x42\n"},
      // A bare carriage return is part of its line.
      {"progress\r50%\n", "progress\r50%\n"},
      // Bytes that are not UTF-8 pass through, the value beside them hidden.
      {"\xff\xfe sk-live-123456 \xc3\n", "\xff\xfe [redacted] \xc3\n"},
      {"", ""},
      {"\n\n", "\n\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(through(r, c.in).shown, c.want);
  }
}

TEST(Pump, AVeryLongLineIsRedactedInPiecesWithoutMissingAValueAtACut) {
  const std::string value = "VALUE-0123456789abcdef-0123456789abcdef";  // 39 bytes
  redact::Redactor r;
  r.add(value);
  r.add("zz-short");
  // Values around every multiple of the longest line held whole, and in
  // between, in a line three times that long.
  std::string line(3 * kMaxLine + 1000, 'a');
  std::vector<size_t> at;
  for (size_t k = 1; k <= 3; ++k)
    for (long d : {-60L, -39L, -38L, -20L, -1L, 0L, 1L, 30L})
      at.push_back(static_cast<size_t>(static_cast<long>(k * kMaxLine) + d));
  at.push_back(12345);
  std::sort(at.begin(), at.end());
  std::string input, want;
  size_t from = 0;
  for (size_t pos : at) {
    if (pos < from) continue;
    input += line.substr(from, pos - from) + value;
    want += line.substr(from, pos - from) + "[redacted]";
    from = pos + value.size();
  }
  input += line.substr(from) + "\r\nnext zz-short\n";
  want += line.substr(from) + "\nnext [redacted]\n";
  Copied c = through(r, input);
  EXPECT_EQ(c.shown.size(), want.size());
  EXPECT_TRUE(c.shown == want);
  EXPECT_EQ(c.shown.find(value), std::string::npos);
}

TEST(Pump, NamesTheRegistryKnowsAreCollectedOnceInOrder) {
  redact::Redactor r;
  r.add("hidden-value-1");
  Copied c = through(r,
                     "Error: STRIPE_SECRET_KEY is not set\n"
                     "MY_APP_SETTING and APIKEY are not registry names\n"
                     "hidden-value-1 OPENAI_API_KEY missing; STRIPE_SECRET_KEY again\n"
                     "XOPENAI_API_KEY and OPENAI_API_KEYS are other words\n"
                     "last GITHUB_TOKEN");
  EXPECT_EQ(c.names, (Names{"STRIPE_SECRET_KEY", "OPENAI_API_KEY", "GITHUB_TOKEN"}));
}

TEST(Pump, ANameIsLookedForInTheTextAsShown) {
  // A value that holds a name hides it: the name was never shown.
  redact::Redactor r;
  r.add("x OPENAI_API_KEY y");
  EXPECT_TRUE(through(r, "x OPENAI_API_KEY y\n").names.empty());
}

}  // namespace
}  // namespace bramblekey::cli::cmd::run
