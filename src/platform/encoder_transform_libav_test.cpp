#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "platform/encoder_transform.h"

namespace corvala {
namespace {

bool libavcodec_mapped() {
  std::ifstream maps("/proc/self/maps");
  for (std::string line; std::getline(maps, line);) {
    if (line.find("/libavcodec.so") != std::string::npos) return true;
  }
  return false;
}

// Its own process: libavcodec and the codec libraries it pulls in are mapped
// only once an encoder is looked for, not at start nor by making the platform.
TEST(LibavEncoderPlatform, MapsLibavcodecOnlyWhenAnEncoderIsLookedFor) {
  EXPECT_FALSE(libavcodec_mapped()) << "mapped at start";
  auto platform = libav_encoder_platform();
  (void)platform->adapters();
  EXPECT_FALSE(libavcodec_mapped()) << "mapped by making the platform";

  auto software = libav_encoder_platform_with_software_encoder();
  if (!software) GTEST_SKIP() << software.error();
  auto found = (*software)->enumerate_hardware_encoders();
  ASSERT_TRUE(found.has_value());
  ASSERT_FALSE(found->empty());  // the software candidate at least
  EXPECT_TRUE(libavcodec_mapped());
  auto transform = found->back()->activate();
  EXPECT_TRUE(transform.has_value()) << (transform ? "" : transform.error().message);
}

}  // namespace
}  // namespace corvala
