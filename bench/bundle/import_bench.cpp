// Times `bramblekey import` of sealed bundles into empty homes, as a person
// runs it (on a pseudo-terminal, the passphrase typed at its prompt), and the
// key derivation on its own, so that what import spends beyond the
// derivation, and how that grows with the number of keys, can be read off.
//
//   bench_bundle PROGRAM WORKDIR BACKEND COUNT...
//
// Prints one line per count: COUNT TOTAL_MS DERIVE_MS.
#include <fcntl.h>
#include <fmt/core.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/bundle/format.hpp"
#include "core/crypto.hpp"

namespace fs = std::filesystem;
namespace bundle = bramblekey::bundle;
using Clock = std::chrono::steady_clock;

namespace {

const char* const kPass = "bench pass phrase 1234";

double ms_since(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

void write_bundle(const fs::path& file, int count) {
  bundle::Payload_ p;
  p.created = "2026-12-16T00:00:00Z";
  p.tool_version = "0.2.0";
  for (int k = 0; k < count; ++k) {
    bundle::Entry e;
    e.name = fmt::format("BENCH_KEY_{:04}", k);
    e.identity = "default";
    e.value = bramblekey::Secret(bramblekey::crypto::random_hex(20));
    e.created = "2026-01-01T00:00:00Z";
    p.entries.push_back(std::move(e));
  }
  std::ofstream(file, std::ios::binary) << bundle::seal(p, bramblekey::Secret(kPass));
}

// Runs the import on a fresh terminal and returns its wall time.
double run_import(const std::string& program, const fs::path& home, const std::string& backend,
                  const fs::path& file) {
  auto t0 = Clock::now();
  int master = -1;
  pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
  if (pid < 0) std::exit(2);
  if (pid == 0) {
    setenv("BRAMBLEKEY_HOME", home.c_str(), 1);
    setenv("BRAMBLEKEY_STASH", backend.c_str(), 1);
    execl(program.c_str(), program.c_str(), "import", "--no-verify", file.c_str(), nullptr);
    _exit(127);
  }
  std::string seen;
  bool typed = false;
  char buf[4096];
  for (ssize_t n; (n = read(master, buf, sizeof buf)) > 0;) {
    seen.append(buf, static_cast<size_t>(n));
    if (!typed && seen.find("passphrase: ") != std::string::npos) {
      std::string line = std::string(kPass) + "\n";
      if (write(master, line.data(), line.size()) < 0) break;
      typed = true;
    }
  }
  int status = 0;
  waitpid(pid, &status, 0);
  double took = ms_since(t0);
  close(master);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 ||
      seen.find(" added, 0 replaced") == std::string::npos) {
    fmt::print(stderr, "bench_bundle: import failed:\n{}\n", seen);
    std::exit(1);
  }
  return took;
}

double derive_once() {
  auto t0 = Clock::now();
  bundle::derive_key(kPass, std::string(16, 's'), bundle::kSealCosts.memory_kib,
                     bundle::kSealCosts.time, bundle::kSealCosts.lanes);
  return ms_since(t0);
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) {
    fmt::print(stderr, "usage: bench_bundle PROGRAM WORKDIR BACKEND COUNT...\n");
    return 2;
  }
  const std::string program = argv[1], backend = argv[3];
  const fs::path work = argv[2];
  for (int a = 4; a < argc; ++a) {
    int count = std::atoi(argv[a]);
    fs::path file = work / fmt::format("{}.bundle", count);
    if (!fs::exists(file)) write_bundle(file, count);
    std::vector<double> totals, derives;
    // Fewer rounds for the large bundles: the keyring is slow to fill.
    int rounds = count >= 1000 ? 3 : 5;
    for (int r = 0; r < rounds; ++r) {
      fs::path home = work / fmt::format("home-{}-{}-{}", backend, count, r);
      fs::remove_all(home);
      totals.push_back(run_import(program, home, backend, file));
      derives.push_back(derive_once());
    }
    fmt::print("{} {:.1f} {:.1f}\n", count, median(totals), median(derives));
  }
  return 0;
}
