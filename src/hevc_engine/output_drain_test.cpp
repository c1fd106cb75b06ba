#include "hevc_engine/output_drain.h"

#include <gtest/gtest.h>

#include "platform/fake_encoder_transform.h"

namespace corvala {
namespace {

TEST(OutputDrain, FrameIndexIsTheNearestSlotToThePresentationTime) {
  const struct {
    std::uint32_t fps;
    std::int64_t time;
    std::uint64_t index;
  } cases[] = {{30, 999'999, 3}, {30, 999'998, 3}, {30, 1'000'100, 3}, {30, 833'332, 2},
               {30, 833'333, 3},  {7, 7'142'855, 5}, {60, 0, 0}};
  for (const auto& c : cases) {
    FakeEncoderTransform transform;
    transform.push_output(FakeOutput{{0, 0, 1, 2, 1}, c.time, static_cast<std::uint64_t>(c.time), false, false});
    auto drained = drain_mft_output(transform, nullptr, true, 4096, c.fps);
    ASSERT_TRUE(drained && drained->unit) << c.time;
    EXPECT_EQ(drained->unit->frame_index, c.index) << c.time;
  }
}

TEST(OutputDrain, WhatComesBackWithoutAnAccessUnit) {
  auto type = std::make_shared<MediaType>();
  FakeEncoderTransform transform;
  transform.push_output(FakeOutput{{}, 333'333 * 4, std::nullopt, false, false});
  transform.push_output(FakeOutput{{}, std::nullopt, std::nullopt, true, false});
  transform.push_output(FakeOutput{{1, 2}, 333'333 * 5, std::nullopt, false, true});
  transform.push_output(FakeOutput{{1, 2}, -1, std::nullopt, false, false});
  transform.push_output(FakeOutput{{1, 2}, std::nullopt, std::nullopt, false, false});

  auto empty = drain_mft_output(transform, type, false, 4096, 30);
  ASSERT_TRUE(empty);
  EXPECT_FALSE(empty->unit);
  EXPECT_EQ(empty->answered, 4u);
  EXPECT_EQ(transform.offered_buffer_size(), 4096u);  // a fresh buffer when it provides none

  auto changed = drain_mft_output(transform, type, false, 4096, 30);
  ASSERT_TRUE(changed);
  EXPECT_FALSE(changed->unit);
  EXPECT_EQ(transform.output_type(), type);  // the same type set again

  auto flagged = drain_mft_output(transform, type, false, 4096, 30);
  ASSERT_TRUE(flagged);
  EXPECT_FALSE(flagged->unit);
  EXPECT_EQ(flagged->answered, 5u);
  EXPECT_EQ(transform.output_type_sets(), 2);

  EXPECT_EQ(drain_mft_output(transform, type, false, 4096, 30).error(), "HEVC 输出时间戳为负");
  EXPECT_EQ(drain_mft_output(transform, type, false, 4096, 30).error(),
            "GetSampleTime: The requested attribute was not found. (0xC00D36E6)");
  EXPECT_EQ(drain_mft_output(transform, type, false, 4096, 30).error(),
            "ProcessOutput [0xC00D6D72]: The transform needs more input to produce output. (0xC00D6D72)");

  transform.refuse_set_output_again = transform_error(INVALID_ARGUMENT_CODE);
  transform.push_output(FakeOutput{{}, std::nullopt, std::nullopt, true, false});
  EXPECT_EQ(drain_mft_output(transform, type, false, 4096, 30).error(),
            "SetOutputType(重声明): The parameter is incorrect. (0x80070057)");
}

}  // namespace
}  // namespace corvala
