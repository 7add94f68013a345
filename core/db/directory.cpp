/*
 * Identifies a directory by inode, birth time and device rather than by path alone. A fingerprint
 * comes from the replaceable hook when one is set, otherwise from statx, with plain stat as the
 * fallback on kernels that lack it. Fingerprints are then matched against stored workspace rows.
 * The hook is shared state, and one mutex covers setting, clearing and calling it.
 */
#include "core/db/directory.hpp"

#include <fcntl.h>
#include <fmt/core.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cerrno>
#include <mutex>

#include "core/crypto.hpp"
#include "core/text.hpp"

namespace bramblekey::db {
namespace {

std::mutex g_fp_mu;
std::function<std::optional<Fingerprint>(const fs::path&)> g_fingerprinter;

std::optional<Fingerprint> real_fingerprint(const fs::path& path) {
  struct statx stx {};
  if (::statx(AT_FDCWD, path.c_str(), AT_STATX_SYNC_AS_STAT, STATX_TYPE | STATX_INO | STATX_BTIME,
              &stx) == 0) {
    if (!(stx.stx_mask & STATX_TYPE) || !S_ISDIR(stx.stx_mode)) return std::nullopt;
    if (!(stx.stx_mask & STATX_INO)) return std::nullopt;
    Fingerprint fp;
    fp.ino = static_cast<std::int64_t>(stx.stx_ino);
    // The same number stat() reports as st_dev.
    fp.dev = static_cast<std::int64_t>(makedev(stx.stx_dev_major, stx.stx_dev_minor));
    const auto& b = stx.stx_btime;
    // A zero birth time is what some file systems report when they keep none.
    if ((stx.stx_mask & STATX_BTIME) && b.tv_sec >= 0 && (b.tv_sec != 0 || b.tv_nsec != 0))
      fp.btime = fmt::format("{}.{:09}", b.tv_sec, b.tv_nsec);
    return fp;
  }
  // Only a missing system call leads to the stat fallback; a path that fails for another reason
  // has no fingerprint. The fallback leaves the birth time empty.
  if (errno != ENOSYS) return std::nullopt;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
  return Fingerprint{static_cast<std::int64_t>(st.st_ino), std::nullopt,
                     static_cast<std::int64_t>(st.st_dev)};
}

}  // namespace

std::optional<fs::path> try_canonical(const fs::path& p) {
  std::error_code ec;
  fs::path c = fs::canonical(p, ec);
  if (ec) return std::nullopt;
  return c;
}

std::string root_text(const fs::path& canonical_path) {
  return text::lossy_utf8(canonical_path.native());
}

std::optional<Fingerprint> fingerprint(const fs::path& path) {
  {
    // The lock stays held while the hook runs, so a hook must not call this function or the two
    // setters, which lock the same non-recursive mutex.
    std::lock_guard lk(g_fp_mu);
    if (g_fingerprinter) return g_fingerprinter(path);
  }
  return real_fingerprint(path);
}

std::string new_workspace_id() {
  return crypto::random_hex(16);
}

// With equal inodes, birth times "170.000000005" and "170.000000006" mean two directories, even on
// one device. When just one side has a birth time, nothing is comparable and the answer is no.
bool same_directory(const Workspace& stored, const Fingerprint& now) {
  if (stored.ino != now.ino) return false;
  if (stored.btime && now.btime) return *stored.btime == *now.btime;
  if (!stored.btime && !now.btime) return stored.dev == now.dev;
  return false;
}

namespace testing {
void set_fingerprinter(std::function<std::optional<Fingerprint>(const fs::path&)> f) {
  std::lock_guard lk(g_fp_mu);
  g_fingerprinter = std::move(f);
}
void reset_fingerprinter() {
  std::lock_guard lk(g_fp_mu);
  g_fingerprinter = nullptr;
}
}  // namespace testing

}  // namespace bramblekey::db
