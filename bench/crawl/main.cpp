// Times the env-file crawl over generated trees of 10,000 and 100,000 files
// (10 files a directory, one env file in every hundred directories, each
// holding one key) and prints each median beside its floor: a walk that only
// lists every directory, which no crawl can beat. Targets: the 100,000-file
// tree in under 1 s, and the larger tree costing at most 15 times the
// smaller one (linear, with room for cache effects). A missed target is
// shown as MISSED and makes the exit status 1.
//
//   bench_crawl [RUNS]     (runs per tree and measure, default 7)
#include <dirent.h>
#include <fmt/core.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "core/envcrawl/crawl.hpp"

namespace fs = std::filesystem;
using namespace bramblekey;

namespace {

struct Tree {
  size_t dirs = 0;
  size_t files = 0;
  size_t env_files = 0;
  fs::path root;
};

// `dirs` leaf directories in groups of a hundred, `per_dir` files in each.
Tree make_tree(const fs::path& root, size_t dirs, size_t per_dir) {
  Tree t{dirs, 0, 0, root};
  for (size_t i = 0; i < dirs; ++i) {
    fs::path dir = root / fmt::format("g{:03}", i / 100) / fmt::format("d{:02}", i % 100);
    fs::create_directories(dir);
    for (size_t f = 0; f < per_dir; ++f) {
      bool env = f == 0 && i % 100 == 0;
      std::ofstream(dir / (env ? std::string(".env") : fmt::format("f{:02}.txt", f)))
          << (env ? fmt::format("# service\nOPENAI_API_KEY=sk-bench-{:040}\nPORT=8080\n", i)
                  : std::string("not an env file\n"));
      ++t.files;
      t.env_files += env;
    }
  }
  return t;
}

// Lists every directory and looks at nothing else.
size_t list_only(const fs::path& root) {
  size_t entries = 0;
  std::vector<fs::path> stack{root};
  while (!stack.empty()) {
    fs::path dir = std::move(stack.back());
    stack.pop_back();
    DIR* d = ::opendir(dir.c_str());
    if (!d) continue;
    while (dirent* e = ::readdir(d)) {
      if (e->d_name[0] == '.' && (e->d_name[1] == 0 || (e->d_name[1] == '.' && !e->d_name[2])))
        continue;
      ++entries;
      if (e->d_type == DT_DIR) stack.push_back(dir / e->d_name);
    }
    ::closedir(d);
  }
  return entries;
}

double median_ms(int runs, const std::function<void()>& f) {
  std::vector<double> ms;
  for (int i = 0; i < runs; ++i) {
    auto start = std::chrono::steady_clock::now();
    f();
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                     .count());
  }
  std::sort(ms.begin(), ms.end());
  return ms[ms.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 7;
  char tmpl[] = "/tmp/bench-crawl-XXXXXX";
  if (!::mkdtemp(tmpl)) {
    std::perror("mkdtemp");
    return 1;
  }
  fs::path base(tmpl);
  bool ok = true;
  std::vector<double> crawl_ms;
  std::fputs(fmt::format("{:>8}  {:>6}  {:>4}  {:>12}  {:>12}  {}\n", "files", "dirs", "env",
                         "crawl ms", "floor ms", "target")
                 .c_str(),
             stdout);
  for (size_t dirs : {1000, 10000}) {
    Tree t = make_tree(base / fmt::format("t{}", dirs), dirs, 10);
    size_t found = 0;
    list_only(t.root);  // warm the cache the same for both measures
    double floor = median_ms(runs, [&] { list_only(t.root); });
    double ms = median_ms(runs, [&] { found = envcrawl::crawl(t.root).candidates.size(); });
    crawl_ms.push_back(ms);
    std::string target = "-";
    if (dirs == 10000) {
      bool met = ms < 1000;
      ok = ok && met;
      target = fmt::format("< 1000 ms {}", met ? "ok" : "MISSED");
    }
    if (found != t.env_files) {
      std::fputs(fmt::format("found {} keys in {} env files\n", found, t.env_files).c_str(),
                 stderr);
      ok = false;
    }
    std::fputs(fmt::format("{:>8}  {:>6}  {:>4}  {:>12.1f}  {:>12.1f}  {}\n", t.files, t.dirs,
                           t.env_files, ms, floor, target)
                   .c_str(),
               stdout);
  }
  double ratio = crawl_ms[1] / crawl_ms[0];
  bool linear = ratio <= 15;
  ok = ok && linear;
  std::fputs(
      fmt::format("100k / 10k: {:.1f} times (at most 15) {}\n", ratio, linear ? "ok" : "MISSED")
          .c_str(),
      stdout);
  std::error_code ec;
  fs::remove_all(base, ec);
  return ok ? 0 : 1;
}
