#include "common/encoder_preference.h"

#include <gtest/gtest.h>

namespace corvala {
namespace {

TEST(EncoderPreference, ParsesOnlyTheExactNames) {
  EXPECT_EQ(parse_encoder_preference("auto"), EncoderPreference::Auto);
  EXPECT_EQ(parse_encoder_preference("nvidia"), EncoderPreference::Nvidia);
  EXPECT_EQ(parse_encoder_preference("intel"), EncoderPreference::Intel);
  for (const char* bad : {"NVIDIA", "Auto", " intel", "intel ", ""}) {
    auto parsed = parse_encoder_preference(bad);
    ASSERT_FALSE(parsed.has_value()) << bad;
    EXPECT_EQ(parsed.error(), "编码器需要 auto / nvidia / intel");
  }
}

TEST(EncoderPreference, NamesRoundTrip) {
  for (auto p : {EncoderPreference::Auto, EncoderPreference::Nvidia, EncoderPreference::Intel}) {
    EXPECT_EQ(parse_encoder_preference(encoder_preference_name(p)), p);
  }
  EXPECT_EQ(encoder_preference_label(EncoderPreference::Auto), "自动 · NVIDIA 优先");
}

}  // namespace
}  // namespace corvala
