#include <gtest/gtest.h>
#include <malloc.h>
#include <sys/resource.h>

#include <cstdlib>
#include <cstring>
#include <thread>

#include "platform/process_resources.h"

namespace corvala {
namespace {

TEST(ProcessResources, RaisesTheSoftDescriptorLimitToTheHardOne) {
  rlimit limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  const rlim_t hard = limit.rlim_max;
  limit.rlim_cur = std::min<rlim_t>(hard, 256);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0);
  if (hard == 256) GTEST_SKIP() << "the hard limit is already the lowered soft limit";

  ASSERT_TRUE(raise_descriptor_limit().has_value());
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  EXPECT_EQ(limit.rlim_cur, hard);
  EXPECT_EQ(limit.rlim_max, hard);
  EXPECT_TRUE(raise_descriptor_limit().has_value()) << "nothing to raise is no failure";
}

// Allocates a block, writes all of it (as a frame would) and frees it.
[[maybe_unused]] void use_block(std::size_t bytes) {
  auto* block = static_cast<char*>(std::malloc(bytes));
  ASSERT_NE(block, nullptr);
  std::memset(block, 0x5A, bytes);
  asm volatile("" : : "r"(block) : "memory");  // the block must really be allocated
  std::free(block);
}

TEST(ProcessResources, FreedFrameBuffersDoNotStayInTheAllocatorsHeaps) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer's allocator stands in for the system's";
#else
  ASSERT_TRUE(keep_large_blocks_out_of_heaps().has_value());
  constexpr std::size_t FRAME = std::size_t{1920} * 1080 * 4;
  // Buffers come and go on the capture threads of successive sessions and on
  // this one; without the fixed threshold the second one onwards is carved from
  // a heap and stays there once freed.
  for (int round = 0; round < 3; ++round) {
    use_block(FRAME);
    std::thread([] { use_block(FRAME); }).join();
  }
  const struct mallinfo2 info = ::mallinfo2();
  EXPECT_LT(info.fordblks, FRAME) << "free bytes kept by the allocator's heaps";
#endif
}

}  // namespace
}  // namespace corvala
