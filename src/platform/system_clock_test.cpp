#include <gtest/gtest.h>

#include <chrono>

#include "platform/clock.h"

namespace corvala {
namespace {

TEST(SystemClocks, WallClockCountsUnixMilliseconds) {
  const auto before = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch()).count();
  const auto read = static_cast<std::int64_t>(system_wall_clock()->unix_millis());
  const auto after = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::system_clock::now().time_since_epoch()).count();
  EXPECT_GE(read, before);
  EXPECT_LE(read, after);
}

}  // namespace
}  // namespace corvala
