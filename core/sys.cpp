/*
 * Looks up environment variables and the user's home directory, with test overrides that can stand
 * in for either source. g_mu guards the overrides and stays held while one runs, so an override
 * must not call back into these functions.
 */
#include "sys.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <vector>

#include "text.hpp"

namespace bramblekey::sys {
namespace {

std::mutex g_mu;
testing::Overrides g_over;

std::optional<std::string> passwd_home_real() {
  // sysconf gives -1 when it has no limit to report; 16384 bytes are used then.
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
  passwd pw{};
  passwd* out = nullptr;
  if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &out) != 0 || !out || !out->pw_dir ||
      !*out->pw_dir)
    return std::nullopt;
  // pw_dir points into buf, so it is copied before buf goes away.
  return std::string(out->pw_dir);
}

}  // namespace

std::optional<std::string> env(const char* name) {
  {
    std::lock_guard lk(g_mu);
    if (g_over.env) return g_over.env(name);
  }
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
}

std::optional<std::string> env_text(const char* name) {
  auto v = env(name);
  if (!v || v->empty() || !text::valid_utf8(*v)) return std::nullopt;
  return v;
}

std::optional<std::filesystem::path> user_home() {
  // env locks g_mu itself, so it must be called before the lock below is taken.
  if (auto h = env("HOME"); h && !h->empty()) return std::filesystem::path(*h);
  std::optional<std::string> pw;
  {
    std::lock_guard lk(g_mu);
    if (g_over.passwd_home) {
      pw = g_over.passwd_home();
      // An override's empty answer is final: the real password entry is not consulted.
      if (!pw || pw->empty()) return std::nullopt;
      return std::filesystem::path(*pw);
    }
  }
  pw = passwd_home_real();
  if (!pw) return std::nullopt;
  return std::filesystem::path(*pw);
}

namespace testing {
void set(Overrides o) {
  std::lock_guard lk(g_mu);
  g_over = std::move(o);
}
void reset() {
  set({});
}
}  // namespace testing

}  // namespace bramblekey::sys
