#include "core/stash/keyring.hpp"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <vector>

#include "core/crypto.hpp"
#include "core/fsutil.hpp"
#include "core/platform/keyring.hpp"
#include "core/reader.hpp"
#include "core/sys.hpp"
#include "core/text.hpp"

namespace bramblekey::stash {
namespace {

constexpr const char* kProbeAccount = "__bramblekey_probe__";
// Within the value rule, as every value the stash takes must be; an item an
// earlier build's probe left behind holds "ok" and is no key of anyone's.
constexpr const char* kProbeValue = "probe-ok";

std::string label_for(std::string_view service, std::string_view key) {
  return fmt::format("{} {}", service, key);
}

// The keyring's own refusal to address an item passes through unchanged;
// every other failure is told as the failed operation, with what the person
// can do about it: a keyring that is locked, absent or unanswering is theirs
// to mend, and an agent that meets the error has only its text to pass on.
template <typename F>
auto keyring_call(const char* what, F&& call) -> std::invoke_result_t<F> {
  try {
    return std::forward<F>(call)();
  } catch (const platform::keyring::Unaddressable&) {
    throw;
  } catch (const Error& e) {
    throw Error(what, with_way_out(e.full()));
  }
}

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

std::string proof_text(std::string_view svc, const platform::keyring::Presence& p) {
  return fmt::format("service={}\nbus={}\nowner={}\n", svc, p.bus, p.owner);
}

bool proven(std::string_view svc) {
  auto path = proof_path(svc);
  if (!path) return false;
  reader::Read r = reader::read_trusted(*path, {.ours = true, .max_bytes = 4096});
  if (r.found != reader::Found::Ok || (r.st.st_mode & 0777) != 0600) return false;
  try {
    std::optional<platform::keyring::Presence> now = platform::keyring::presence();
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
    if (std::optional<platform::keyring::Presence> now = platform::keyring::presence())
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
  } catch (const platform::keyring::Unaddressable&) {
    throw;
  } catch (const Error&) {
    forget_proof(svc);
    throw;
  }
}

// A stored value the stash gives to no one is named, never handed on.
std::optional<Secret> judged(std::string_view key, std::optional<Secret> value) {
  if (value)
    if (std::optional<value::Fault> f = value::fault(value->view()))
      throw Unusable({std::string(key), *f});
  return value;
}

// The items of this home's service that hold keys: every one but the probe's.
std::vector<platform::keyring::Item> key_items(const std::string& svc, Bound bound) {
  std::vector<platform::keyring::Item> items =
      proven_call(svc, "keyring read failed", [&] { return platform::keyring::items(svc, bound); });
  std::erase_if(items,
                [](const platform::keyring::Item& item) { return item.account == kProbeAccount; });
  return items;
}

}  // namespace

std::string with_way_out(std::string_view failure) {
  // A failure of an operation inside the probe carries it already.
  if (failure.ends_with(kKeyringWayOut)) return std::string(failure);
  return fmt::format("{} \u2014 {}", failure, kKeyringWayOut);
}

std::optional<std::vector<std::optional<Secret>>> KeyringStash::get_together(
    const std::vector<std::string>& keys) {
  std::string svc = service();
  std::optional<std::vector<std::optional<Secret>>> got = proven_call(
      svc, "keyring read failed", [&] { return platform::keyring::lookup_all(svc, keys); });
  if (!got) return got;
  for (const std::optional<Secret>& value : *got)
    if (value && value::fault(value->view())) return std::nullopt;
  return got;
}

void KeyringStash::ready(Bound bound) {
  std::string svc = service();
  proven_call(svc, "keyring unavailable", [bound] { platform::keyring::ready(bound); });
}

std::optional<Secret> KeyringStash::get(std::string_view key, Bound bound) {
  std::string svc = service();
  return judged(key, proven_call(svc, "keyring read failed",
                                 [&] { return platform::keyring::lookup(svc, key, bound); }));
}

void KeyringStash::set(std::string_view key, const Secret& value, Bound bound) {
  refuse_bad(value);
  std::string svc = service();
  proven_call(svc, "keyring write failed",
              [&] { platform::keyring::store(svc, key, label_for(svc, key), value, bound); });
}

bool KeyringStash::remove(std::string_view key, Bound bound) {
  std::string svc = service();
  return proven_call(svc, "keyring delete failed",
                     [&] { return platform::keyring::remove(svc, key, bound); });
}

std::vector<BadEntry> KeyringStash::bad_entries() {
  std::vector<BadEntry> out;
  for (const platform::keyring::Item& item : key_items(service(), kCallBound))
    if (std::optional<value::Fault> f = value::fault(item.value.view()))
      out.push_back({item.account, *f});
  return out;
}

std::string KeyringStash::removal_by_hand(std::string_view key) const {
  // Quoted for the shell: the key is whatever was put there.
  std::string quoted = "'";
  for (char c : text::lossy_utf8(key))
    quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  quoted += "'";
  return fmt::format("remove it from the keyring with `secret-tool clear service {} account {}`",
                     service(), quoted);
}

std::vector<std::string> KeyringStash::keys(Bound bound) {
  std::vector<std::string> out;
  for (const platform::keyring::Item& item : key_items(service(), bound))
    out.push_back(item.account);
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

void KeyringStash::probe() {
  KeyringStash k;
  for (int attempt = 1;; ++attempt) {
    k.set(kProbeAccount, Secret(kProbeValue));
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
    if (back->view() != kProbeValue) throw Error("probe mismatch");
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
    throw Error("OS keychain unavailable", with_way_out(e.full()));
  }
  record_proof(svc);
  return "os-keychain";
}

void KeyringStash::open_proven() {
  if (!proven(service())) auto_backend();
}

}  // namespace bramblekey::stash
