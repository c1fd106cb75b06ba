#include "common/parallel_rows.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <thread>
#include <vector>

#include "common/bgra_to_nv12.h"
#include "tests/support/test_child.h"

namespace corvala {
namespace {

// Counts how often each row was visited.
std::vector<int> visit(std::uint32_t count, std::uint32_t grain) {
  std::vector<std::atomic<int>> visits(count);
  parallel_rows(count, grain, [&](std::uint32_t begin, std::uint32_t end) {
    ASSERT_LE(begin, end);
    ASSERT_LE(end - begin, std::max<std::uint32_t>(grain, 1));
    for (std::uint32_t row = begin; row < end; ++row) visits[row].fetch_add(1);
  });
  std::vector<int> out;
  for (auto& v : visits) out.push_back(v.load());
  return out;
}

TEST(ParallelRows, VisitsEveryRowOnceFromSeveralCallersAtOnce) {
  struct Case {
    std::uint32_t count, grain;
  };
  const Case cases[] = {{0, 16}, {1, 16}, {16, 16}, {17, 16}, {1080, 16}, {1081, 7}, {50'000, 1}, {100, 0}};
  std::vector<std::thread> callers;
  std::atomic<int> wrong{0};
  for (int caller = 0; caller < 4; ++caller) {
    callers.emplace_back([&] {
      for (int round = 0; round < 20; ++round) {
        for (const auto& c : cases) {
          const auto visits = visit(c.count, c.grain);
          if (!std::all_of(visits.begin(), visits.end(), [](int v) { return v == 1; })) wrong.fetch_add(1);
        }
      }
    });
  }
  for (auto& t : callers) t.join();
  EXPECT_EQ(wrong.load(), 0);
}

// Run in a process of its own whose user may start no more threads (see below).
TEST(ParallelRowsUnderThreadLimit, ChildPart) {
  if (std::getenv("CORVALA_ROWS_LIMIT_CHILD") == nullptr) GTEST_SKIP() << "run by ParallelRows.CompletesWhenNoThreadCanStart";
  ASSERT_TRUE(testing::thread_limit_bites()) << "the thread limit does not bite";

  const auto visits = visit(100'000, 16);
  EXPECT_TRUE(std::all_of(visits.begin(), visits.end(), [](int v) { return v == 1; }));
  EXPECT_EQ(parallel_rows_workers(), 0u);

  // A frame big enough to be split: white gives luma 235 and neutral chroma.
  constexpr std::uint32_t W = 640, H = 480;
  const std::vector<std::uint8_t> white(std::size_t{W} * H * 4, 0xFF);
  std::vector<std::uint8_t> nv12(std::size_t{W} * H * 3 / 2, 0);
  bgra_to_nv12(white, W, H, nv12.data(), W);
  EXPECT_TRUE(std::all_of(nv12.begin(), nv12.begin() + W * H, [](std::uint8_t y) { return y == 235; }));
  EXPECT_TRUE(std::all_of(nv12.begin() + W * H, nv12.end(), [](std::uint8_t c) { return c == 128; }));
}

TEST(ParallelRows, CompletesWhenNoThreadCanStart) {
  const pid_t child =
      testing::start_test_child("ParallelRowsUnderThreadLimit.ChildPart", "CORVALA_ROWS_LIMIT_CHILD", true);
  ASSERT_GE(child, 0);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace corvala
