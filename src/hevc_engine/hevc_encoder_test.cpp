#include "hevc_engine/hevc_encoder.h"

#include <gtest/gtest.h>

#include "hevc_engine/fake_encoder_service.h"
#include "platform/encoder_transform.h"
#include "platform/fake_clock.h"

namespace corvala {
namespace {

using namespace std::chrono_literals;

TEST(HevcEncoder, RestartReasonFollowsTheErrorText) {
  const struct {
    const char* error;
    EncoderStartReason reason;
  } cases[] = {
      {"HEVC 编码器超过 5 秒没有输出", EncoderStartReason::RestartNoOutput},
      {"HEVC 采集尺寸发生变化，请重新连接", EncoderStartReason::RestartCaptureSize},
      {"ProcessInput: 设备已移除", EncoderStartReason::RestartEncoderError},
      {"", EncoderStartReason::RestartEncoderError},
  };
  for (const auto& c : cases) EXPECT_EQ(restart_reason_for_error(c.error), c.reason) << c.error;
}

TEST(HevcEncoder, ParameterLimits) {
  const struct {
    std::uint32_t width, height, fps;
    bool valid;
  } cases[] = {
      {8192, 8192, 60, true}, {2, 2, 1, true},       {8194, 8194, 60, false},
      {1, 2, 10, false},      {640, 359, 10, false}, {640, 360, 0, false},
      {640, 360, 61, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(encoder_parameters_valid(c.width, c.height, c.fps), c.valid)
        << c.width << "x" << c.height << "@" << c.fps;
  }
}

class EncoderQueue : public ::testing::Test {
 protected:
  std::shared_ptr<FakeMonotonicClock> clock = std::make_shared<FakeMonotonicClock>();
  FakeEncoderService encoders{clock};
  HevcEncoderHandle handle = *encoders.start_hevc_encoder(
      64, 64, 10, nullptr, EncoderPreference::Auto, EncoderStartReason::StreamBegin);
  FakeEncoderStart start = encoders.last_start();
};

TEST_F(EncoderQueue, PopsOldestFirstAndKeepsTheFigures) {
  encoders.queue_packet(start, {1, 2, 3}, 111);
  clock->advance(10ms);
  encoders.queue_packet(start, {4, 5}, 222);
  clock->advance(30ms);

  auto first = next_encoded_packet(handle, *clock);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(*first, (std::vector<std::uint8_t>{1, 2, 3}));
  EXPECT_EQ(handle.last_media_epoch, 111u);
  {
    std::lock_guard lock(start.shared->mutex);
    EXPECT_DOUBLE_EQ(start.shared->state.queue_ms, 40.0);
    EXPECT_DOUBLE_EQ(start.shared->state.dequeue_gap_ms, 0.0);
    EXPECT_EQ(start.shared->state.queued_bytes, 2u);
    EXPECT_EQ(start.shared->state.queued_packets, 1u);
  }
  clock->advance(5ms);
  auto second = next_encoded_packet(handle, *clock);
  EXPECT_EQ(*second, (std::vector<std::uint8_t>{4, 5}));
  EXPECT_EQ(handle.last_media_epoch, 222u);
  std::lock_guard lock(start.shared->mutex);
  EXPECT_DOUBLE_EQ(start.shared->state.dequeue_gap_ms, 5.0);
  EXPECT_EQ(start.shared->state.queued_bytes, 0u);
}

TEST_F(EncoderQueue, StoredErrorWinsOverQueuedPackets) {
  encoders.queue_packet(start, {1}, 1);
  FakeEncoderService::set_error(start, "encoder failed");
  for (int i = 0; i < 2; ++i) {
    auto result = next_encoded_packet(handle, *clock);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), "encoder failed");
  }
  EXPECT_FALSE(handle.last_media_epoch.has_value());
}

TEST_F(EncoderQueue, EmptyQueueIsAStallOnlyAfterMoreThanFiveSeconds) {
  clock->advance(5s);
  auto quiet = next_encoded_packet(handle, *clock);
  ASSERT_TRUE(quiet.has_value());
  EXPECT_TRUE(quiet->empty());
  clock->advance(1ns);
  auto stalled = next_encoded_packet(handle, *clock);
  ASSERT_FALSE(stalled.has_value());
  EXPECT_EQ(stalled.error(), "HEVC 编码器超过 5 秒没有输出");
}

TEST_F(EncoderQueue, StatusAppearsOnceConfigured) {
  EXPECT_FALSE(encoder_status(handle).has_value());
  FakeEncoderService::set_status(start, "Fake HEVC Encoder");
  EXPECT_EQ(encoder_status(handle), "Fake HEVC Encoder");
}

TEST_F(EncoderQueue, ReleasingTheHandleStopsTheEncoderOnce) {
  HevcEncoderHandle moved = std::move(handle);
  EXPECT_FALSE(start.stop->load());
  { HevcEncoderHandle gone = std::move(moved); }
  EXPECT_TRUE(start.stop->load());
}

TEST(HevcEncoder, InstanceNumbersGrowAlsoOverRefusedStarts) {
  auto clock = std::make_shared<FakeMonotonicClock>();
  FakeEncoderService encoders(clock);
  ASSERT_TRUE(encoders.start_hevc_encoder(64, 64, 10, nullptr, EncoderPreference::Auto,
                                        EncoderStartReason::StreamBegin));
  const auto first = encoders.last_start().shared->state.encoder_instance;
  EXPECT_FALSE(encoders.start_hevc_encoder(64, 64, 0, nullptr, EncoderPreference::Auto,
                                         EncoderStartReason::StreamBegin));
  ASSERT_TRUE(encoders.start_hevc_encoder(64, 64, 10, nullptr, EncoderPreference::Auto,
                                        EncoderStartReason::StreamBegin));
  EXPECT_EQ(encoders.last_start().shared->state.encoder_instance, first + 2);
}

TEST(HardwareEncoderService, WithoutHardwareThePrecheckFailsAndAStartEndsWithTheSameText) {
  auto listed = libav_encoder_platform()->enumerate_hardware_encoders();
  ASSERT_TRUE(listed);
  if (!listed->empty()) GTEST_SKIP() << "this machine has a hardware HEVC encoder";
  auto encoders = new_hardware_encoder_service();
  const HardwarePrecheck check = encoders->run_hardware_precheck(EncoderPreference::Auto);
  EXPECT_FALSE(check.ok);
  EXPECT_EQ(check.text, "所有硬件 HEVC MFT 初始化失败: ");
  {
    auto started = encoders->start_hevc_encoder(1280, 720, 10, std::make_shared<SyntheticTestFrame>(),
                                              EncoderPreference::Auto, EncoderStartReason::StreamBegin);
    ASSERT_TRUE(started.has_value());
    EXPECT_TRUE(wait_for_encoder_threads(2s));
    auto next = next_encoded_packet(*started, *system_monotonic_clock());
    ASSERT_FALSE(next.has_value());
    EXPECT_EQ(next.error(), "所有硬件 HEVC MFT 初始化失败: ");
    EXPECT_FALSE(encoder_status(*started).has_value());
  }
  auto invalid = encoders->start_hevc_encoder(1280, 720, 0, nullptr, EncoderPreference::Auto,
                                            EncoderStartReason::StreamBegin);
  EXPECT_EQ(invalid.error(), "HEVC 编码尺寸或帧率无效");
}

TEST(HevcEncoder, SyntheticTestFrame) {
  SyntheticTestFrame source;
  const ProvidedFrame frame = source.provide();
  ASSERT_EQ(frame.kind, ProvidedFrame::Kind::Bgra);
  EXPECT_EQ(frame.width, 1280u);
  EXPECT_EQ(frame.height, 720u);
  ASSERT_EQ(frame.pixels->size(), 3'686'400u);
  const auto pixel = [&](std::size_t i) { return std::vector(frame.pixels->begin() + 4 * i, frame.pixels->begin() + 4 * i + 4); };
  EXPECT_EQ(pixel(0), (std::vector<std::uint8_t>{0x00, 0x80, 0xC0, 0xFF}));
  EXPECT_EQ(pixel(254), (std::vector<std::uint8_t>{0xFE, 0x80, 0xC0, 0xFF}));
  EXPECT_EQ(pixel(255), (std::vector<std::uint8_t>{0x00, 0x80, 0xC0, 0xFF}));
  EXPECT_NE(source.provide().pixels, frame.pixels);  // a new frame on every call
}

}  // namespace
}  // namespace corvala
