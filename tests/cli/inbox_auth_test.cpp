/*
 * Checks the credentials of the inbox: the key and session files on disk, the values derived from
 * the keys, and the scope a presented token is granted. The file tests run in a scratch home
 * directory chosen through an environment variable, and compare what a call returns with what it
 * left on disk. The derivation tests need no files: they use one fixed key and compare against
 * known results or against each other. The scope test joins the two ideas, building card tokens
 * from derived capabilities and damaging them in one way at a time. Secrets are turned into plain
 * strings only inside the tests, for comparison.
 */
#include "cli/inbox_auth.hpp"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>
#include <type_traits>

#include <map>
#include <optional>
#include <ostream>
#include <set>
#include <stdexcept>

#include "core/error.hpp"
#include "support/support.hpp"

namespace bramblekey::cli::inbox_auth {
namespace {

using test::mode_of;
using test::read_file;
using test::ScopedEnv;
using test::TempDir;
using test::write_file;

const std::string kKey = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
const std::string kHex64 = std::string(64, 'a');

// Also true for an empty string, so callers check the length separately.
bool is_lower_hex(const std::string& s) {
  return s.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// Carries the fields a capability depends on. The tests fill it by position, so the order of the
// members matters.
struct Card {
  std::string id, project, created;
};

// Copies the text out of the holder so that it can be compared with, and printed as, an ordinary
// optional string.
std::optional<std::string> text_of(const std::optional<Secret>& t) {
  return t ? std::optional<std::string>(t->view()) : std::nullopt;
}

// Whether a value of type T could be written to a stream, and so to a log
// line or an error text.
template <typename T>
constexpr bool streamable = requires(std::ostream& o, const T& v) {
  // The expression is only checked for whether it compiles; nothing is written.
  o << v;
};

// The members depend on their order: the path needs the scratch directory, and the variable needs
// the path. `home` itself is not created here, so code that writes a key or a session must cope
// with a missing directory.
class Home : public ::testing::Test {
 protected:
  TempDir tmp;
  fs::path home = tmp / "home";
  ScopedEnv env{"BRAMBLEKEY_HOME", home.string()};
};

// The session token and the keys are held as values are, in the wiping
// holder that no stream takes, wherever they are read or made.
TEST(TokenFile, TokensAndKeysAreNeverPlainText) {
  // These are compile-time checks. The calls stand inside decltype and are not evaluated, so no
  // file is read and no key is made.
  static_assert(!streamable<decltype(read_token_at(fs::path()))::value_type>);
  static_assert(!streamable<decltype(read_session())::value_type>);
  static_assert(!streamable<decltype(ensure_key_at(fs::path()))>);
  static_assert(!streamable<decltype(ensure_cap_key())>);
  static_assert(!streamable<decltype(ensure_proof_key())>);
  static_assert(!streamable<decltype(fresh_token())>);
  static_assert(!streamable<std::remove_cvref_t<decltype(std::declval<const Tokens&>().session())>>);
  // Shows that the check can succeed at all; without it, a broken `streamable` that is false for
  // each type would pass unnoticed.
  static_assert(streamable<std::string>);
}

// Whitespace is trimmed only at the ends. The row with a space in the middle still has 64
// characters and is refused for its content, whereas the 63 and 65 character rows contain valid
// digits and fail on length alone.
TEST(TokenFile, AcceptsOnlySixtyFourHexDigitsAfterTrimming) {
  TempDir tmp;
  struct Case {
    std::string content;
    std::optional<std::string> want;
  } cases[] = {
      {kHex64, kHex64},
      {kHex64 + "\n", kHex64},
      {"  " + kHex64 + "\r\n\t", kHex64},
      {std::string(64, 'F'), std::string(64, 'F')},  // used as it reads
      {kKey.substr(0, 63), std::nullopt},
      {kKey + "0", std::nullopt},
      {kKey.substr(0, 63) + "g", std::nullopt},
      {kKey.substr(0, 32) + " " + kKey.substr(33), std::nullopt},
      {std::string(64, 'a') + "\xff", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    write_file(tmp / "tok", c.content);
    EXPECT_EQ(text_of(read_token_at(tmp / "tok")), c.want) << "content: " << c.content;
  }
  EXPECT_FALSE(read_token_at(tmp / "absent"));
  // A path that cannot be read as a file gives an empty result, not an exception.
  EXPECT_FALSE(read_token_at(tmp.path()));  // a directory
}

TEST_F(Home, EnsuringAKeyMakesAPrivateFileOnceAndKeepsIt) {
  // The first call has to create the home directory, the lock file and the key.
  std::string key(ensure_cap_key().view());
  EXPECT_EQ(key.size(), 64u);
  EXPECT_TRUE(is_lower_hex(key));
  EXPECT_EQ(read_file(home / "inbox.cap.key"), key);  // no line end
  EXPECT_EQ(mode_of(home / "inbox.cap.key"), 0600u);
  EXPECT_TRUE(fs::exists(home / "inbox.cap.lock"));
  // The second call must return the stored key. A new random one would invalidate each capability
  // derived from the first.
  EXPECT_EQ(ensure_cap_key().view(), key);

  std::string proof(ensure_proof_key().view());
  // The two keys are made independently, so knowing one says nothing about the other.
  EXPECT_NE(proof, key);
  EXPECT_EQ(read_file(home / "inbox.proof.key"), proof);
  EXPECT_TRUE(fs::exists(home / "inbox.proof.lock"));
}

TEST_F(Home, AMalformedKeyFileIsReplacedAndAHandWrittenOneIsKept) {
  // One key is too short, one too long, and one has the right length but a character that is not a
  // hex digit. In each case the new key must be written to disk as well as returned.
  for (std::string bad : {kKey.substr(0, 63), kKey + "0", kKey.substr(0, 63) + "x"}) {
    write_file(home / "inbox.cap.key", bad);
    std::string fresh(ensure_cap_key().view());
    EXPECT_NE(fresh, bad);
    EXPECT_EQ(read_file(home / "inbox.cap.key"), fresh);
  }
  // Uppercase digits and a line end are both acceptable in a file written by hand. The returned
  // key is trimmed but keeps its case.
  std::string upper = "0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF";
  write_file(home / "inbox.cap.key", upper + "\n");
  EXPECT_EQ(ensure_cap_key().view(), upper);
  EXPECT_EQ(read_file(home / "inbox.cap.key"), upper + "\n");  // left as it was
}

TEST_F(Home, KeyCreationErrorsNameWhatFailed) {
  write_file(tmp / "plain-file", "x");
  try {
    // The parent path runs through a regular file, so the directory cannot be made, and the error
    // must name that directory rather than the key file.
    ensure_key_at(tmp / "plain-file" / "sub" / "inbox.cap.key");
    FAIL() << "expected an error";
  } catch (const Error& e) {
    EXPECT_EQ(e.message(), "creating " + (tmp / "plain-file" / "sub").string());
  }
  // A dangling symbolic link at the key's path is never written through.
  fs::create_directories(home);
  // The link exists but its target does not. Opening the path in a way that follows links and
  // creates files would make `elsewhere`, so the test checks both the error and that file's
  // absence.
  fs::create_symlink(tmp / "elsewhere", home / "inbox.proof.key");
  EXPECT_THROW(ensure_proof_key(), Error);
  EXPECT_FALSE(fs::exists(tmp / "elsewhere"));
}

// Eight child processes wait on one pipe and report their key through another. Separate processes
// are needed to show that the agreement does not rest on anything held in memory.
TEST_F(Home, ProcessesRacingToMakeAKeyAllEndWithTheSameOne) {
  const fs::path key_path = home / "inbox.cap.key";
  constexpr int kRacers = 8;
  int gate[2], results[2];
  ASSERT_EQ(pipe(gate), 0);
  ASSERT_EQ(pipe(results), 0);
  std::vector<pid_t> pids;
  for (int i = 0; i < kRacers; ++i) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // The read below ends only when no process holds the write end any more, so each child must
      // drop its inherited copy or it would wait for itself.
      close(gate[1]);
      char c;
      // Everyone starts when the parent closes the gate.
      while (read(gate[0], &c, 1) > 0) {
      }
      std::string got;
      try {
        got = std::string(ensure_key_at(key_path).view());
      } catch (...) {
        // A failure is reported in the same 64 bytes as a key, so the parent can still cut the
        // stream into equal records, and the text cannot match a real key.
        got = std::string(64, '!');
      }
      // A pipe write this small is atomic, so records from different children do not mix.
      ssize_t w = write(results[1], got.data(), got.size());
      // Leaves without running the test framework's exit handlers or flushing buffers copied from
      // the parent.
      _exit(w == 64 ? 0 : 1);
    }
    pids.push_back(pid);
  }
  close(gate[0]);
  // Without this the parent would keep the results pipe open itself, and the read loop below would
  // not reach its end.
  close(results[1]);
  // The last write end closes here, which releases the waiting children together.
  close(gate[1]);
  std::string all;
  char buf[512];
  for (ssize_t n; (n = read(results[0], buf, sizeof buf)) > 0;)
    all.append(buf, static_cast<size_t>(n));
  close(results[0]);
  for (pid_t pid : pids) {
    int st = 0;
    waitpid(pid, &st, 0);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
  }
  // Eight records of 64 bytes make 512. The count is asserted first so that the slicing below
  // stays in range.
  ASSERT_EQ(all.size(), 64u * kRacers);
  std::set<std::string> distinct;
  for (int i = 0; i < kRacers; ++i)
    distinct.insert(all.substr(static_cast<size_t>(i) * 64, 64));
  ASSERT_EQ(distinct.size(), 1u);
  // The agreed key must also be the one on disk; this catches a run in which all children failed
  // with the same marker text.
  EXPECT_EQ(read_file(key_path), *distinct.begin());
}

TEST_F(Home, StartingTheInboxKeepsTheKeysAndReplacesTheSession) {
  // Before the first start there is no session, and asking for one must not make one up.
  EXPECT_FALSE(read_session());
  EXPECT_FALSE(fs::exists(home / "inbox.session"));  // reading creates nothing

  // Held in wiping holders for as long as the inbox runs.
  static_assert(std::is_same_v<std::remove_cvref_t<decltype(std::declval<const Tokens&>().session())>, Secret>);
  static_assert(std::is_same_v<std::remove_cvref_t<decltype(std::declval<const Tokens&>().cap_key())>, Secret>);
  static_assert(std::is_same_v<std::remove_cvref_t<decltype(std::declval<const Tokens&>().proof_key())>, Secret>);
  Tokens first = Tokens::start();
  EXPECT_EQ(first.proof_key().view(), read_file(home / "inbox.proof.key"));
  EXPECT_EQ(first.cap_key().view(), read_file(home / "inbox.cap.key"));
  EXPECT_EQ(read_file(home / "inbox.session"), first.session().view());
  EXPECT_EQ(mode_of(home / "inbox.session"), 0600u);
  // Another reader of the home directory obtains the running session's token through
  // read_session().
  EXPECT_EQ(text_of(read_session()), first.session().view());
  EXPECT_TRUE(is_lower_hex(std::string(first.session().view())) && first.session().size() == 64);

  // A second start on the same home behaves like a restart: the keys are read back, so what was
  // derived from them stays valid, while the session file now holds a new token in place of the
  // first.
  Tokens second = Tokens::start();
  EXPECT_EQ(second.proof_key().view(), first.proof_key().view());
  EXPECT_EQ(second.cap_key().view(), first.cap_key().view());
  EXPECT_NE(second.session().view(), first.session().view());
  EXPECT_EQ(text_of(read_session()), second.session().view());
}

// Fixed results tie the byte layout down, so any change to it shows up here. In the capability,
// the id `t_1a2b3c` has 8 bytes, so its length prefix is seven zero bytes and then 08. In the
// proof, port 7433 is 0x1D09 and goes in as the bytes 1D 09.
TEST(Capability, MatchesTheDocumentedConstruction) {
  // Computed independently: HMAC-SHA-256 keyed with the 64 characters of
  // the key, over four fields each prefixed with an 8-byte big-endian length.
  EXPECT_EQ(task_capability(kKey, Card{"t_1a2b3c", "/home/u/proj", "2025-01-02T03:04:05Z"}),
            "a08f8ee4e1c6ceb9c56403398a01119c94deb6343ed25f133402114fbbeca20c");
  // The proof: the same key, over the 27-byte label, the port as two
  // big-endian bytes and the challenge.
  EXPECT_EQ(verify_response(kKey, 7433, "00112233445566778899aabbccddeeff"),
            "96cdc9d95bd2ad2fc33df7510ab5ed6a7bc0174054eb15c6775979e06177d99a");
  // An uppercase key file is used as it reads.
  std::string upper = kKey;
  for (char& c : upper)
    c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
  // The answer differs from the lowercase one because the key's characters are used, not the bytes
  // they spell; decoding the hex first would give the same result for both.
  EXPECT_EQ(verify_response(upper, 7433, "00112233445566778899aabbccddeeff"),
            "bafb3abd145312e9691231b7fd70a58285249b6f76379c88ec6dc7a84ceb9fd7");
}

TEST(Capability, DependsOnEveryFieldTheirBoundariesAndTheWholeKey) {
  Card base{"t_1a2b3c", "/home/u/proj", "2025-01-02T03:04:05Z"};
  std::string cap = task_capability(kKey, base);
  EXPECT_EQ(task_capability(kKey, base), cap);  // stable, nothing stored
  // Shares the first 32 characters with the normal key, so a construction that used only half of
  // the key would give the same capability.
  std::string other_tail = kKey.substr(0, 32) + std::string(32, '0');
  // In the boundary row the id and project still join to the same text, `t_1a2b3c/home/u/proj`,
  // and only the split has moved. The length prefixes are what keep the two apart.
  std::vector<std::pair<std::string, std::string>> variants = {
      {"project", task_capability(kKey, Card{base.id, "/home/u/other", base.created})},
      {"created", task_capability(kKey, Card{base.id, base.project, "2025-01-02T03:04:06Z"})},
      {"id", task_capability(kKey, Card{"t_1a2b3d", base.project, base.created})},
      {"boundary", task_capability(kKey, Card{"t_1a2b3c/home", "/u/proj", base.created})},
      {"key tail", task_capability(other_tail, base)},
  };
  std::set<std::string> seen{cap};
  for (const auto& [what, v] : variants) {
    EXPECT_EQ(v.size(), 64u);
    // The set starts with the base capability, so an insert fails if a variant equals the base or
    // an earlier variant.
    EXPECT_TRUE(seen.insert(v).second) << what << " did not change the capability";
  }
  EXPECT_NE(verify_response(kKey, 7433, "abc"), verify_response(kKey, 7433, "abd"));
  // An answer holds for one port only.
  EXPECT_NE(verify_response(kKey, 7433, "abc"), verify_response(kKey, 7434, "abc"));
}

TEST(ConstantTimeCompare, IsPlainEqualityOverBytes) {
  EXPECT_TRUE(ct_eq("", ""));
  EXPECT_TRUE(ct_eq(kKey, kKey));
  EXPECT_FALSE(ct_eq(kKey, kKey.substr(0, 63)));
  EXPECT_FALSE(ct_eq("abc", "abd"));
  EXPECT_FALSE(ct_eq("abc", "ABC"));
  // The explicit length keeps the zero byte and what follows it. A comparison that stopped at the
  // zero byte would call these equal.
  EXPECT_FALSE(ct_eq(std::string("a\0b", 3), std::string("a\0c", 3)));
}

// A presented token is either the session token, which grants everything, or a card id, a dot and
// that card's capability, which grants one card. Most rows break a single condition and leave the
// rest valid, so each refusal can be traced to its cause. The final check makes the session equal
// to a valid card token, to show that the session comparison decides.
TEST(Scope, OfEachKindOfPresentedToken) {
  std::map<std::string, Card> cards = {
      {"t_1a2b3c", {"t_1a2b3c", "/p", "2025-01-02T03:04:05Z"}},
      {"t_alias", {"t_1a2b3c", "/p", "2025-01-02T03:04:05Z"}},  // lookup answers another id
  };
  auto lookup = [&](const std::string& id) -> std::optional<Card> {
    // Throws before the map is consulted, so the failure occurs even though the card is added to
    // the map further down.
    if (id == "h_broken") throw Error("database is locked");
    auto it = cards.find(id);
    if (it == cards.end()) return std::nullopt;
    return it->second;
  };
  const std::string session(64, '5');
  std::string cap = task_capability(kKey, cards.at("t_1a2b3c"));
  std::string upper_cap = cap;
  for (char& c : upper_cap)
    c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
  cards["h_broken"] = {"h_broken", "/p", "x"};
  // This capability is correct for its card, so the refusal in the table can come only from the
  // failing lookup, which must give no scope instead of letting the error out.
  std::string broken_cap = task_capability(kKey, cards.at("h_broken"));

  const auto none = std::optional<Scope>();
  struct Case {
    std::string token;
    std::optional<Scope> want;
  } cases[] = {
      {session, Scope::full()},
      {"t_1a2b3c." + cap, Scope::card("t_1a2b3c")},
      {std::string(64, '5').substr(0, 63), none},
      {"t_1a2b3c" + cap, none},                                        // no dot
      {"." + cap, none},                                               // empty id
      {"t-1a2b3c." + cap, none},                                       // "-" in the id
      {std::string(65, 'a') + "." + cap, none},                        // id too long
      {"t_1a2b3c." + cap.substr(1), none},                             // 63 characters
      {"t_1a2b3c." + cap + "0", none},                                 // 65 characters
      {"t_1a2b3c." + upper_cap, none},                                 // case matters
      {"t_1a2b3c." + cap.substr(0, 40) + "." + cap.substr(41), none},  // two dots
      {"t_ffffff." + cap, none},                                       // unknown card
      {"h_broken." + broken_cap, none},                                // failing lookup
      {"t_alias." + cap, none},                                        // record id differs
      {"t_1a2b3c." + std::string(64, '0'), none},                      // wrong capability
  };
  // In the alias row the capability does match the record that the lookup returns; it is refused
  // because that record's id is not the one in the token.
  for (const auto& c : cases)
    EXPECT_EQ(scope_of(session, kKey, c.token, lookup), c.want) << "token: " << c.token;

  // The session wins even when it would also read as a valid card token.
  EXPECT_EQ(scope_of("t_1a2b3c." + cap, kKey, "t_1a2b3c." + cap, lookup), Scope::full());
}

// A missing, empty or 129-byte challenge gets no answer at all. Both ends of the accepted range, 1
// and 128 bytes, get the ordinary proof.
TEST(ProofAnswer, AnswersChallengesOfOneTo128Bytes) {
  EXPECT_EQ(answer_challenge(kKey, 7433, std::nullopt), std::nullopt);
  EXPECT_EQ(answer_challenge(kKey, 7433, std::string()), std::nullopt);
  EXPECT_EQ(answer_challenge(kKey, 7433, std::string(129, 'c')), std::nullopt);
  EXPECT_EQ(answer_challenge(kKey, 7433, std::string(128, 'c')),
            verify_response(kKey, 7433, std::string(128, 'c')));
  EXPECT_EQ(answer_challenge(kKey, 7433, "x"), verify_response(kKey, 7433, "x"));
}

// A token has 64 lowercase hex digits and a challenge 32, which is well inside the length that
// answer_challenge() accepts.
TEST(RandomTexts, HaveTheirFixedShape) {
  std::string a(fresh_token().view()), b(fresh_token().view()), c = challenge();
  EXPECT_EQ(a.size(), 64u);
  EXPECT_TRUE(is_lower_hex(a));
  EXPECT_NE(a, b);
  EXPECT_EQ(c.size(), 32u);
  EXPECT_TRUE(is_lower_hex(c));
}

}  // namespace
}  // namespace bramblekey::cli::inbox_auth
