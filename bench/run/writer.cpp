// The program bench/run supervises: `writer --env FILE` writes an env file of
// 100 values of 8 to 64 characters; `writer BYTES FILE` then writes BYTES of
// text lines to its standard output, one line in a thousand holding one of
// that file's values, as a chatty program that logs its settings would.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace {

int write_env(const char* path) {
  std::mt19937 rng(42);
  const char* alnum = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::ofstream f(path);
  for (int i = 0; i < 100; ++i) {
    std::string v;
    for (size_t n = 8 + rng() % 57; v.size() < n;)
      v += alnum[rng() % 62];
    f << "BENCH_VALUE_" << i << "=" << v << "\n";
  }
  return f ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--env") return write_env(argv[2]);
  if (argc != 3) {
    std::fprintf(stderr, "usage: writer --env FILE | writer BYTES FILE\n");
    return 2;
  }
  long long total = std::atoll(argv[1]);
  std::vector<std::string> values;
  std::ifstream f(argv[2]);
  for (std::string line; std::getline(f, line);)
    if (auto eq = line.find('='); eq != std::string::npos) values.push_back(line.substr(eq + 1));
  if (values.empty()) return 1;

  // One block of lines, written again and again.
  std::mt19937 rng(1);
  const char* words[] = {"request", "served", "in",    "ms",    "user",  "cache", "hit",
                         "miss",    "GET",    "/api/", "items", "200",   "ok",    "worker",
                         "started", "queue",  "depth", "info",  "debug", "trace"};
  std::string block;
  for (int line = 0; block.size() < (1 << 20); ++line) {
    std::string l = "2026-12-16T04:00:00Z";
    for (int w = 0, n = 8 + static_cast<int>(rng() % 10); w < n; ++w) {
      l += ' ';
      l += words[rng() % 20];
    }
    if (line % 1000 == 999) l += " token=" + values[rng() % values.size()];
    block += l + '\n';
  }
  for (long long done = 0; done < total;) {
    size_t n = static_cast<size_t>(std::min<long long>(total - done, block.size()));
    for (size_t off = 0; off < n;) {
      ssize_t w = ::write(1, block.data() + off, n - off);
      if (w <= 0) return 1;
      off += static_cast<size_t>(w);
    }
    done += static_cast<long long>(n);
  }
  return 0;
}
