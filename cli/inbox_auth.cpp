#include "inbox_auth.hpp"

#include <sodium.h>

#include <array>
#include <cerrno>
#include <string>

#include "core/config.hpp"
#include "core/crypto.hpp"
#include "core/error.hpp"
#include "core/fsutil.hpp"
#include "core/reader.hpp"
#include "core/text.hpp"

namespace bramblekey::cli::inbox_auth {
namespace {

// Domain labels: a capability can never be replayed as a proof response or
// the other way round. Every process of every version must agree on them.
constexpr std::string_view kCapabilityLabel = "bramblekey inbox card capability v1";
constexpr std::string_view kProofLabel = "bramblekey inbox port proof";
constexpr std::string_view kMessageLabel = "bramblekey inbox page message v1";
static_assert(kCapabilityLabel.size() == 35);
static_assert(kProofLabel.size() == 27);
static_assert(kMessageLabel.size() == 32);
static_assert(kCapabilityLabel != kProofLabel);

// 64 bits are plenty: a guess must be sent to the person's own browser and
// seen there, one try per link.
constexpr size_t kSealChars = 16;

constexpr size_t kTokenChars = 64;
// Far more than a token with the blanks around it; a larger file is no key.
constexpr size_t kMaxTokenFile = 4096;
constexpr size_t kMaxChallenge = 128;

bool is_id_char(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}

bool is_token_text(std::string_view s) {
  if (s.size() != kTokenChars) return false;
  for (char c : s)
    if (text::hex_value(c) < 0) return false;
  return true;
}

// The key is the token's text used whole: the one-shot libsodium call would
// silently take only a fixed 32 bytes of it.
class Hmac {
 public:
  explicit Hmac(std::string_view key) {
    crypto_auth_hmacsha256_init(&state_, reinterpret_cast<const unsigned char*>(key.data()),
                                key.size());
  }
  Hmac(const Hmac&) = delete;
  Hmac& operator=(const Hmac&) = delete;
  ~Hmac() { wipe(reinterpret_cast<char*>(&state_), sizeof state_); }

  void update(std::string_view bytes) {
    crypto_auth_hmacsha256_update(&state_, reinterpret_cast<const unsigned char*>(bytes.data()),
                                  bytes.size());
  }
  // A length-prefixed field: 8-byte big-endian length, then the bytes.
  void field(std::string_view bytes) {
    std::array<unsigned char, 8> len{};
    auto n = static_cast<std::uint64_t>(bytes.size());
    for (int i = 7; i >= 0; --i) {
      len[static_cast<size_t>(i)] = static_cast<unsigned char>(n & 0xff);
      n >>= 8;
    }
    crypto_auth_hmacsha256_update(&state_, len.data(), len.size());
    update(bytes);
  }
  std::string hex_digest() {
    std::array<unsigned char, crypto_auth_hmacsha256_BYTES> out{};
    crypto_auth_hmacsha256_final(&state_, out.data());
    return text::hex({reinterpret_cast<const char*>(out.data()), out.size()});
  }

 private:
  crypto_auth_hmacsha256_state state_{};
};

void create_dir(const fs::path& dir) {
  if (dir.empty()) return;
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) throw sys_error(ec.value(), fmt::format("creating {}", text::lossy_utf8(dir)));
}

}  // namespace

fs::path session_path() {
  return config::config_dir() / "inbox.session";
}
fs::path cap_key_path() {
  return config::config_dir() / "inbox.cap.key";
}
fs::path proof_key_path() {
  return config::config_dir() / "inbox.proof.key";
}

std::optional<Secret> read_token_at(const fs::path& path) {
  // A key kept elsewhere through a link is still read; a FIFO is not waited on.
  reader::Read r = reader::read_trusted(path, {.max_bytes = kMaxTokenFile, .follow_link = true});
  if (r.found != reader::Found::Ok) return std::nullopt;
  std::string_view t = text::trim(r.content.view());
  if (!is_token_text(t)) return std::nullopt;
  return Secret(t);
}

Secret ensure_key_at(const fs::path& path) {
  if (auto t = read_token_at(path)) return std::move(*t);
  create_dir(path.parent_path());
  return fsutil::with_lock(path, [&] {
    // Another process may have made the key while this one waited.
    if (auto t = read_token_at(path)) return std::move(*t);
    Secret token = fresh_token();
    fsutil::write_atomic(path, token.view(), fsutil::kPrivateFile);
    return token;
  });
}

Secret ensure_cap_key() {
  return ensure_key_at(cap_key_path());
}
Secret ensure_proof_key() {
  return ensure_key_at(proof_key_path());
}

std::optional<Secret> read_session() {
  return read_token_at(session_path());
}

Tokens Tokens::start() {
  Tokens t;
  t.proof_key_ = ensure_proof_key();
  t.cap_key_ = ensure_cap_key();
  create_dir(config::config_dir());
  t.session_ = fresh_token();
  fsutil::write_atomic(session_path(), t.session_.view(), fsutil::kPrivateFile);
  return t;
}

void Tokens::follow_session() {
  if (std::optional<Secret> now = read_session()) session_ = std::move(*now);
}

Secret fresh_token() {
  return crypto::random_hex_secret(32);
}
std::string challenge() {
  return crypto::random_hex(16);
}

bool ct_eq(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::optional<CardToken> parse_card_token(std::string_view token) {
  auto dot = token.find('.');
  if (dot == std::string_view::npos) return std::nullopt;
  std::string_view id = token.substr(0, dot);
  std::string_view cap = token.substr(dot + 1);
  if (id.empty() || id.size() > 64) return std::nullopt;
  for (char c : id)
    if (!is_id_char(c)) return std::nullopt;
  if (!is_token_text(cap)) return std::nullopt;
  return CardToken{id, cap};
}

std::string task_capability(std::string_view key, std::string_view id, std::string_view project,
                            std::string_view created) {
  Hmac h(key);
  h.field(kCapabilityLabel);
  h.field(id);
  h.field(project);
  h.field(created);
  return h.hex_digest();
}

std::string message_seal(std::string_view session, std::string_view page_path,
                         std::string_view message) {
  Hmac h(session);
  h.field(kMessageLabel);
  h.field(page_path);
  h.field(message);
  return h.hex_digest().substr(0, kSealChars);
}

bool seal_holds(std::string_view session, std::string_view page_path, std::string_view message,
                std::string_view seal) {
  return seal.size() == kSealChars && ct_eq(message_seal(session, page_path, message), seal);
}

std::string verify_response(std::string_view key, std::uint16_t port, std::string_view challenge) {
  Hmac h(key);
  h.update(kProofLabel);
  // Label and port have fixed lengths, so the challenge needs no prefix.
  const char port_bytes[2] = {static_cast<char>(port >> 8), static_cast<char>(port & 0xff)};
  h.update({port_bytes, sizeof port_bytes});
  h.update(challenge);
  return h.hex_digest();
}

std::optional<std::string> answer_challenge(std::string_view proof_key, std::uint16_t port,
                                            const std::optional<std::string>& c) {
  if (!c || c->empty() || c->size() > kMaxChallenge) return std::nullopt;
  return verify_response(proof_key, port, *c);
}

}  // namespace bramblekey::cli::inbox_auth
