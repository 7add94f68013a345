// The error line is the whole chain, outermost first, and reading it never
// allocates: what() is noexcept and may run while memory is short.
#include "core/error.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>

namespace {

std::atomic<long> g_allocations{0};

}  // namespace

// Counts every allocation of this test program. The compiler takes free() of
// what this operator new returned for a mismatch; it is the matching pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t n) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  std::free(p);
}

namespace bramblekey {
namespace {

// The allocations `read` makes.
template <typename F>
long allocations_of(F&& read) {
  long before = g_allocations.load();
  read();
  return g_allocations.load() - before;
}

TEST(ErrorLine, IsTheChainOutermostFirstAndReadingItNeverAllocates) {
  Error plain("disk full");
  Error caused("writing /p/.env.local", "Permission denied");
  Error extended("the root cause");
  extended.context("inner step").context("outer step");
  Error copied = extended;

  struct Case {
    const Error& e;
    const char* want;
  } cases[] = {
      {plain, "disk full"},
      {caused, "writing /p/.env.local: Permission denied"},
      {extended, "outer step: inner step: the root cause"},
      {copied, "outer step: inner step: the root cause"},
  };
  for (const Case& c : cases) {
    const char* what = nullptr;
    EXPECT_EQ(allocations_of([&] { what = c.e.what(); }), 0) << c.want;
    EXPECT_STREQ(what, c.want);
    EXPECT_EQ(c.e.full(), c.want);
  }
  EXPECT_EQ(extended.message(), "outer step");
  EXPECT_EQ(extended.root(), "the root cause");
  EXPECT_EQ(extended.causes(), (std::vector<std::string>{"inner step", "the root cause"}));
}

TEST(ErrorLine, ContextAddedByTheHelperReachesTheLine) {
  try {
    with_context("reading the stash", [] { throw sys_error(ENOENT, "opening the file"); });
    FAIL() << "no error";
  } catch (const Error& e) {
    EXPECT_EQ(allocations_of([&] { (void)e.what(); }), 0);
    EXPECT_EQ(std::string(e.what()),
              "reading the stash: opening the file: No such file or directory (os error 2)");
  }
}

}  // namespace
}  // namespace bramblekey
