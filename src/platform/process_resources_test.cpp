#include <gtest/gtest.h>
#include <sys/resource.h>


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

}  // namespace
}  // namespace corvala
