#include "stash.hpp"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <list>
#include <thread>
#include <vector>

#include "core/crypto.hpp"
#include "core/envfile/reader.hpp"
#include "core/error.hpp"
#include "core/fsutil.hpp"
#include "core/json_text.hpp"
#include "core/platform/keyring.hpp"
#include "core/sys.hpp"
#include "core/text.hpp"

namespace bramblekey::stash {
namespace {

constexpr const char* kProbeAccount = "__bramblekey_probe__";
constexpr const char* kFileName = "insecure-stash.json";
constexpr const char* kWarning =
    "bramblekey: WARNING — using insecure-file stash (plaintext, 0600). For CI/tests only.\n";

// The stash file is a JSON object of strings. It is read and written here
// rather than through a general JSON library so that every copy of a value
// lives in a wiping holder, and so that a parse error can never quote a
// piece of a value back into an error message.
class Reader {
 public:
  explicit Reader(std::string_view s) : s_(s) {}

  // Walks the whole document once, checking all of it, and hands each member
  // in turn to `member(key, decoded, value_at)`: the key's bytes as written
  // when it holds no escape (a view into the document), else its decoded
  // text (valid for the call only, `decoded` true), and the offset of the
  // value's opening quote. Values are checked but not copied.
  template <typename F>
  void scan(F&& member) {
    std::string scratch;
    space();
    if (at_end() || s_[i_] != '{') fail("the document is not a JSON object");
    ++i_;
    space();
    if (peek('}')) {
      ++i_;
    } else {
      for (;;) {
        space();
        if (!peek('"')) fail("expected a member name");
        bool decoded = false;
        std::string_view key;
        if (std::optional<std::string_view> plain = json_text::plain_string(s_, i_)) {
          key = *plain;
        } else {
          scratch.clear();
          string_into([&](std::string_view piece) { scratch.append(piece); });
          key = scratch;
          decoded = true;
        }
        space();
        if (!peek(':')) fail("expected ':'");
        ++i_;
        space();
        if (!peek('"')) fail("a member's value is not a string");
        size_t value_at = i_;
        if (!json_text::plain_string(s_, i_)) string_into([](std::string_view) {});
        member(key, decoded, value_at);
        space();
        if (peek(',')) {
          ++i_;
          continue;
        }
        if (peek('}')) {
          ++i_;
          break;
        }
        fail("expected ',' or '}'");
      }
    }
    space();
    if (!at_end()) fail("trailing characters after the object");
  }

  // The decoded value whose opening quote is at `at`, in a document that
  // scan() has checked.
  Secret value(size_t at) {
    i_ = at;
    Secret out;
    string_into([&](std::string_view piece) { out.append(piece); });
    return out;
  }

  FileStash::Map parse() {
    FileStash::Map out;
    std::vector<std::pair<std::string, size_t>> members;
    scan([&](std::string_view key, bool, size_t at) { members.emplace_back(key, at); });
    for (auto& [key, at] : members)
      out.insert_or_assign(std::move(key), value(at));
    return out;
  }

 private:
  bool at_end() const { return i_ >= s_.size(); }
  bool peek(char c) const { return !at_end() && s_[i_] == c; }
  void space() {
    while (!at_end() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r'))
      ++i_;
  }

  [[noreturn]] void fail(std::string_view what) const {
    size_t line = 1, column = 1;
    for (size_t k = 0; k < i_ && k < s_.size(); ++k) {
      if (s_[k] == '\n') {
        ++line;
        column = 1;
      } else if ((static_cast<unsigned char>(s_[k]) & 0xC0) != 0x80) {
        ++column;
      }
    }
    throw Error::format("{} at line {} column {}", what, line, column);
  }

  // Reads a string at s_[i_] == '"', handing its decoded bytes to `sink`.
  template <typename Sink>
  void string_into(Sink&& sink) {
    if (const char* fault = json_text::read_string(s_, i_, sink)) fail(fault);
  }

  std::string_view s_;
  size_t i_ = 0;
};

std::string label_for(std::string_view service, std::string_view key) {
  return fmt::format("{} {}", service, key);
}

// The keyring's own refusal to address an item passes through unchanged;
// every other failure is told as the failed operation.
template <typename F>
auto keyring_call(const char* what, F&& call) -> std::invoke_result_t<F> {
  try {
    return std::forward<F>(call)();
  } catch (const keyring::Unaddressable&) {
    throw;
  } catch (Error& e) {
    e.context(what);
    throw;
  }
}

}  // namespace

// ---- keyring ----

namespace {

// The record that the keyring of this login session was proven to store and
// return a value: the service, the bus and the Secret Service's unique name on
// it. While all three still hold (one call tells), a command skips the probe,
// whose three writes are most of the keyring's cost. A keyring restarted or
// replaced has another unique name, another bus has another id, and a
// locked one fails the check; each is proven afresh.
std::optional<fs::path> proof_path(std::string_view svc) {
  std::optional<std::string> run = sys::env("XDG_RUNTIME_DIR");
  if (!run || run->empty() || run->front() != '/') return std::nullopt;
  return fs::path(*run) / fmt::format("bramblekey-keyring-{}", svc);
}

std::string proof_text(std::string_view svc, const keyring::Presence& p) {
  return fmt::format("service={}\nbus={}\nowner={}\n", svc, p.bus, p.owner);
}

bool proven(std::string_view svc) {
  auto path = proof_path(svc);
  if (!path) return false;
  envfile::Read r = envfile::read_trusted(*path, {.ours = true, .max_bytes = 4096});
  if (r.found != envfile::Found::Ok || (r.st.st_mode & 0777) != 0600) return false;
  try {
    std::optional<keyring::Presence> now = keyring::presence();
    return now && r.content.view() == proof_text(svc, *now);
  } catch (const Error&) {
    return false;
  }
}

void record_proof(std::string_view svc) {
  auto path = proof_path(svc);
  if (!path) return;
  try {
    // Taken after the probe: the owner that just stored and returned a value.
    if (std::optional<keyring::Presence> now = keyring::presence())
      fsutil::write_atomic(*path, proof_text(svc, *now), fsutil::kPrivateFile);
  } catch (const Error&) {
    // Without a record the next command probes again; nothing is lost.
  }
}

void forget_proof(std::string_view svc) {
  if (auto path = proof_path(svc)) ::unlink(path->c_str());
}

// A failed keyring operation also withdraws the proof, so that the next
// command does not take the keyring for working.
template <typename F>
auto proven_call(const std::string& svc, const char* what, F&& call) -> std::invoke_result_t<F> {
  try {
    return keyring_call(what, std::forward<F>(call));
  } catch (const keyring::Unaddressable&) {
    throw;
  } catch (const Error&) {
    forget_proof(svc);
    throw;
  }
}

}  // namespace

std::optional<std::vector<std::optional<Secret>>> KeyringStash::get_together(
    const std::vector<std::string>& keys) {
  std::string svc = service();
  return proven_call(svc, "keyring read failed", [&] { return keyring::lookup_all(svc, keys); });
}

std::optional<Secret> KeyringStash::get(std::string_view key) {
  return get_within(key, keyring::kDefaultBound);
}

void KeyringStash::set(std::string_view key, const Secret& value) {
  set_within(key, value, keyring::kDefaultBound);
}

bool KeyringStash::remove(std::string_view key) {
  return remove_within(key, keyring::kDefaultBound);
}

void KeyringStash::ready() {
  std::string svc = service();
  proven_call(svc, "keyring unavailable", [] { keyring::ready(); });
}

std::optional<Secret> KeyringStash::get_within(std::string_view key, Bound bound) {
  std::string svc = service();
  return proven_call(svc, "keyring read failed", [&] { return keyring::lookup(svc, key, bound); });
}

void KeyringStash::set_within(std::string_view key, const Secret& value, Bound bound) {
  std::string svc = service();
  proven_call(svc, "keyring write failed",
              [&] { keyring::store(svc, key, label_for(svc, key), value, bound); });
}

bool KeyringStash::remove_within(std::string_view key, Bound bound) {
  std::string svc = service();
  return proven_call(svc, "keyring delete failed",
                     [&] { return keyring::remove(svc, key, bound); });
}

void KeyringStash::probe() {
  KeyringStash k;
  for (int attempt = 1;; ++attempt) {
    k.set(kProbeAccount, Secret("ok"));
    std::optional<Secret> back = k.get(kProbeAccount);
    if (!back) {
      // Another process probing at the same moment may have deleted the item
      // between our store and our read; one more try settles it.
      if (attempt < 2) {
        unsigned char jitter = static_cast<unsigned char>(crypto::random_bytes(1)[0]);
        std::this_thread::sleep_for(std::chrono::milliseconds(20 + jitter % 80));
        continue;
      }
      throw Error("keyring read failed: the probe value was gone right after it was stored");
    }
    try {
      k.remove(kProbeAccount);
    } catch (const Error&) {
      // A probe item left behind is harmless; the keyring works.
    }
    if (back->view() != "ok") throw Error("probe mismatch");
    return;
  }
}

std::string KeyringStash::auto_backend() {
  std::string svc = service();
  try {
    probe();
  } catch (const Error& e) {
    forget_proof(svc);
    // The person needs the cause and the way out, not just the verdict.
    throw Error("OS keychain unavailable", fmt::format("{} \u2014 {}", e.full(), kKeyringWayOut));
  }
  record_proof(svc);
  return "os-keychain";
}

void KeyringStash::open_proven() {
  if (!proven(service())) auto_backend();
}

// ---- plaintext file ----

FileStash FileStash::create() {
  fs::path path = config::config_dir() / kFileName;
  fs::path dir = path.parent_path();
  if (!dir.empty()) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) throw sys_error(ec.value(), fmt::format("creating {}", text::display(dir)));
  }
  return FileStash(std::move(path));
}

// What a look-up last read and checked: the file's bytes, and each member's
// key and where its value starts. A look-up that reads the same bytes again
// (compared whole, so no change can hide behind an unchanged size or time
// stamp) finds its value without checking the document a second time.
struct FileStash::Seen {
  struct Member {
    std::string_view key;  // into `bytes`, as written, or into `decoded`
    size_t value_at;
  };
  Secret bytes;
  std::vector<Member> members;
  // The keys written with escapes, decoded; a list, so that they never move.
  std::list<std::string> decoded;
};

FileStash::FileStash(fs::path path) : path_(std::move(path)) {}
FileStash::FileStash(const FileStash& other) : path_(other.path_) {}
FileStash& FileStash::operator=(const FileStash& other) {
  if (this != &other) {
    path_ = other.path_;
    seen_.reset();
  }
  return *this;
}
FileStash::FileStash(FileStash&&) noexcept = default;
FileStash& FileStash::operator=(FileStash&&) noexcept = default;
FileStash::~FileStash() = default;

std::optional<Secret> FileStash::read_bytes() const {
  // The writer refuses a link in the stash's place, and so does the reader.
  return with_context(fmt::format("reading {}", text::display(path_)),
                      [&] { return envfile::read_small_file(path_); });
}

Error FileStash::invalid(const Error& e) const {
  return Error(fmt::format("{} is not valid JSON; refusing to overwrite it", text::display(path_)),
               e.full());
}

FileStash::Map FileStash::read() const {
  std::optional<Secret> bytes = read_bytes();
  if (!bytes) return {};
  try {
    return Reader(bytes->view()).parse();
  } catch (const Error& e) {
    throw invalid(e);
  }
}
void FileStash::write(const Map& map) const {
  Secret out;
  out.push_back('{');
  bool first = true;
  for (const auto& [key, value] : map) {
    if (!first) out.push_back(',');
    first = false;
    json_text::append_string(out, key);
    out.push_back(':');
    json_text::append_string(out, value.view());
  }
  out.push_back('}');
  fsutil::write_atomic(path_, out.view(), fsutil::kPrivateFile);
}

std::optional<Secret> FileStash::get(std::string_view key) {
  std::optional<Secret> bytes = read_bytes();
  if (!bytes) {
    seen_.reset();
    return std::nullopt;
  }
  // A plain comparison: whoever could time it could read the file itself.
  if (!seen_ || seen_->bytes.view() != bytes->view()) {
    seen_.reset();
    auto fresh = std::make_unique<Seen>();
    fresh->bytes = std::move(*bytes);
    std::string_view doc = fresh->bytes.view();
    try {
      Reader(doc).scan([&](std::string_view k, bool decoded, size_t at) {
        if (decoded) k = fresh->decoded.emplace_back(k);
        fresh->members.push_back({k, at});
      });
    } catch (const Error& e) {
      throw invalid(e);
    }
    seen_ = std::move(fresh);
  }
  // The last of a repeated key is the one that counts.
  for (auto m = seen_->members.rbegin(); m != seen_->members.rend(); ++m)
    if (m->key == key) return Reader(seen_->bytes.view()).value(m->value_at);
  return std::nullopt;
}

void FileStash::set(std::string_view key, const Secret& value) {
  seen_.reset();
  fsutil::with_lock(path_, [&] {
    Map map = read();
    map.insert_or_assign(std::string(key), value.clone());
    write(map);
  });
}

bool FileStash::remove(std::string_view key) {
  seen_.reset();
  return fsutil::with_lock(path_, [&] {
    Map map = read();
    bool was = map.erase(std::string(key)) > 0;
    // Written also when nothing changed, so a first delete leaves a valid
    // (empty) stash file behind.
    write(map);
    return was;
  });
}

// ---- choice and naming ----

std::unique_ptr<Stash> open(const config::Config& cfg) {
  return open(cfg, std::cerr);
}

std::unique_ptr<Stash> open(const config::Config& cfg, std::ostream& warnings) {
  std::string choice = "auto";
  std::optional<std::string> env = sys::env("BRAMBLEKEY_STASH");
  if (env && text::valid_utf8(*env))
    choice = *env;
  else if (cfg.stash_backend)
    choice = *cfg.stash_backend;

  if (choice == "keyring") return std::make_unique<KeyringStash>();
  if (choice == "insecure-file") {
    warnings << kWarning << std::flush;
    return std::make_unique<FileStash>(FileStash::create());
  }
  if (choice == "auto") {
    // Never a fall-back to the plaintext file: that would store secrets in
    // the clear without the person having chosen it.
    KeyringStash::open_proven();
    return std::make_unique<KeyringStash>();
  }
  throw Error::format("unknown stash backend '{}'", choice);
}

std::string stash_key(std::string_view name, std::string_view identity) {
  std::string out;
  out.reserve(name.size() + 1 + identity.size());
  out.append(name);
  out.push_back('@');
  out.append(identity);
  return out;
}

fs::path same_dir_key(const fs::path& path) {
  if (char* resolved = ::realpath(path.c_str(), nullptr)) {
    fs::path out(resolved);
    std::free(resolved);
    return out;
  }
  fs::path out;
  for (const fs::path& part : path) {
    if (part == "/") {
      out = "/";
    } else if (part.empty() || part == ".") {
      continue;
    } else if (part == "..") {
      if (out.has_relative_path()) out = out.parent_path();
    } else {
      out /= part;
    }
  }
  return out;
}

std::string service() {
  fs::path home = same_dir_key(config::config_dir());
  fs::path fallback = same_dir_key(config::default_config_dir());
  if (home == fallback) return "bramblekey";
  std::string digest = crypto::sha256(text::lossy_utf8(home.native()));
  return "bramblekey-" + text::hex(std::string_view(digest).substr(0, 4));
}

}  // namespace bramblekey::stash
