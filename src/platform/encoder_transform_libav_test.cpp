#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <string>

#include "platform/encoder_transform.h"
#include "platform/encoder_transform_libav.h"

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

// Each hardware candidate keeps one frame in flight, and every option of every
// candidate is one the installed libavcodec's encoder accepts: a misspelt or
// unknown option would be dropped silently when the encoder opens.
TEST(LibavEncoderPlatform, CandidatesOpenWithOneFrameInFlightAndKnownOptions) {
  const struct {
    const char* encoder;
    LibavOption in_flight;
  } cases[] = {
      {"hevc_vaapi", {"async_depth", "1"}},
      {"hevc_qsv", {"async_depth", "1"}},
      {"hevc_nvenc", {"delay", "0"}},
  };
  for (const auto& c : cases) {
    const auto options = libav_encoder_options(c.encoder, 30);
    EXPECT_NE(std::find(options.begin(), options.end(), c.in_flight), options.end()) << c.encoder;
  }
  for (const char* encoder : {"hevc_vaapi", "hevc_qsv", "hevc_nvenc", "libx265"}) {
    auto refused = libav_refused_encoder_options(encoder, 30);
    if (!refused) {
      ADD_FAILURE() << encoder << ": " << refused.error();
      continue;
    }
    EXPECT_EQ(*refused, std::vector<std::string>{}) << encoder;
  }
}

}  // namespace
}  // namespace corvala
