#include "capture/frame_handler.h"

#include <gtest/gtest.h>

#include "capture/monitor_capture.h"
#include "common/bgra_to_nv12.h"
#include "platform/fake_clock.h"
#include "platform/fake_screen_capture.h"

namespace corvala {
namespace {

using namespace std::chrono_literals;

// One session of the fake capture whose frames go to a FrameHandler.
class FrameHandlerTest : public ::testing::Test {
 protected:
  void start(bool gpu_nv12, std::uint32_t fps = 10, FrameSize nv12 = {64, 32}) {
    stats = make_guarded(initial_capture_stats(gpu_nv12));
    FrameHandlerConfig config{std::chrono::nanoseconds(1s) / fps, latest, demand, stats,
                              nv12.width, nv12.height, gpu_nv12, clock};
    session = *screen->start(MonitorId{1}, {}, std::make_unique<FrameHandler>(std::move(config)));
  }
  void request(bool nv12_wanted) {
    std::lock_guard lock(demand->mutex);
    demand->value = FrameDemand{clock->now(), nv12_wanted};
  }
  LatestFrame latest_frame() {
    std::lock_guard lock(latest->mutex);
    return latest->value;
  }
  CaptureStats current_stats() {
    std::lock_guard lock(stats->mutex);
    return stats->value;
  }

  std::shared_ptr<FakeMonotonicClock> clock = std::make_shared<FakeMonotonicClock>();
  std::shared_ptr<FakeScreenCapture> screen = std::make_shared<FakeScreenCapture>();
  SharedLatestFrame latest = make_guarded<LatestFrame>();
  SharedFrameDemand demand = make_guarded<FrameDemand>();
  SharedCaptureStats stats;
  std::unique_ptr<CaptureSession> session;
};

TEST_F(FrameHandlerTest, CpuPathPacksPaddedRows) {
  start(false);
  std::vector<std::uint8_t> pixels(5 * 3 * 4);
  for (std::size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<std::uint8_t>(i);
  FakeFrameSpec spec = FakeFrameSpec::packed(5, 3, pixels);
  spec.row_padding = 12;
  request(false);
  ASSERT_TRUE(screen->pump_frame(spec));
  const LatestFrame frame = latest_frame();
  ASSERT_TRUE(frame.bgra);
  EXPECT_EQ(*frame.bgra, pixels);
  EXPECT_EQ(frame.bgra_width, 5u);
  EXPECT_EQ(frame.bgra_height, 3u);
  EXPECT_EQ(frame.width, 5u);
  EXPECT_FALSE(frame.nv12);
  EXPECT_EQ(current_stats().pipeline, CapturePipeline::CpuBgraNv12);
}

// Except frames a reader asked for: it paces its requests itself.
TEST_F(FrameHandlerTest, PacingKeepsFramesAnIntervalLessTwoMillisecondsApart) {
  start(false, 30);  // interval 33.33 ms
  const struct {
    std::chrono::milliseconds after_last_stored;
    bool requested;
    bool stored;
  } cases[] = {{31ms, false, false}, {32ms, false, true}, {0ms, false, false},
               {33ms, false, true},  {0ms, true, true},   {5ms, true, true}};
  request(false);
  ASSERT_TRUE(screen->pump_frame(FakeFrameSpec::solid(4, 4, 0, 0, 0)));
  MonotonicInstant last_stored = clock->now();
  std::uint8_t shade = 0;
  for (const auto& c : cases) {
    clock->set(last_stored + c.after_last_stored);
    FakeFrameSpec spec = FakeFrameSpec::solid(4, 4, ++shade, 0, 0);
    spec.requested = c.requested;
    ASSERT_TRUE(screen->pump_frame(spec));
    const bool stored = latest_frame().bgra->at(0) == shade;
    EXPECT_EQ(stored, c.stored) << c.after_last_stored.count();
    if (stored) last_stored = clock->now();
  }
}

// Packed rows whose owner keeps them unchanged are stored without a copy; any
// other rows are copied, packed.
TEST_F(FrameHandlerTest, KeepsUnchangingPackedRowsByReference) {
  start(false);
  const struct {
    std::size_t row_padding;
    bool offers_pixels;
    bool kept;
  } cases[] = {{0, true, true}, {0, false, false}, {12, true, false}};
  std::uint8_t shade = 0;
  for (const auto& c : cases) {
    clock->advance(1s);
    request(false);
    FakeFrameSpec spec = FakeFrameSpec::solid(5, 3, ++shade, 2, 3);
    spec.row_padding = c.row_padding;
    spec.offers_pixels = c.offers_pixels;
    ASSERT_TRUE(screen->pump_frame(spec));
    const LatestFrame frame = latest_frame();
    ASSERT_TRUE(frame.bgra_frame()) << c.row_padding;
    std::vector<std::uint8_t> packed;
    for (int pixel = 0; pixel < 5 * 3; ++pixel) packed.insert(packed.end(), {shade, 2, 3, 255});
    EXPECT_EQ(*frame.bgra, packed) << c.row_padding;
    EXPECT_EQ(frame.bgra->data() == screen->last_session()->last_pixels()->data(), c.kept)
        << c.row_padding << " " << c.offers_pixels;
  }
}

TEST_F(FrameHandlerTest, ReadbackFailuresAreCountedAndTheFrameDropped) {
  start(false);
  request(false);
  FakeFrameSpec failing = FakeFrameSpec::solid(4, 4, 0, 0, 0);
  failing.readback_error = PlatformError{"map failed", "diag"};
  for (int i = 1; i <= 2; ++i) {
    ASSERT_TRUE(screen->pump_frame(failing));
    EXPECT_EQ(current_stats().capture_frame_errors, std::uint64_t(i));
  }
  EXPECT_EQ(current_stats().last_capture_error, "WGC/DXGI frame readback failed: map failed");
  EXPECT_FALSE(latest_frame().has_frame());
  ASSERT_TRUE(screen->pump_frame(FakeFrameSpec::solid(4, 4, 0, 0, 0)));  // tried again at once
  EXPECT_TRUE(latest_frame().has_frame());
}

TEST_F(FrameHandlerTest, GpuPathStoresScaledNv12AndLeavesBgraAlone) {
  start(true, 10, {4, 2});
  request(false);
  ASSERT_TRUE(screen->pump_frame(FakeFrameSpec::solid(8, 4, 10, 20, 30)));  // CPU: not wanted
  const PixelBuffer bgra = latest_frame().bgra;
  request(true);
  clock->advance(1s);
  ASSERT_TRUE(screen->pump_frame(FakeFrameSpec::solid(16, 8, 200, 100, 50)));
  const LatestFrame frame = latest_frame();
  EXPECT_EQ(frame.bgra, bgra);
  EXPECT_EQ(frame.bgra_width, 8u);
  EXPECT_EQ(frame.width, 16u);
  EXPECT_EQ(frame.nv12_width, 4u);
  EXPECT_EQ(frame.nv12_height, 2u);
  std::vector<std::uint8_t> expected_pixels(4 * 2 * 4);
  for (std::size_t i = 0; i < expected_pixels.size(); i += 4) {
    expected_pixels[i] = 200, expected_pixels[i + 1] = 100, expected_pixels[i + 2] = 50,
    expected_pixels[i + 3] = 255;
  }
  std::vector<std::uint8_t> expected(4 * 2 * 3 / 2);
  bgra_to_nv12(expected_pixels, 4, 2, expected.data(), 4);
  EXPECT_EQ(*frame.nv12, expected);
  EXPECT_EQ(current_stats().pipeline, CapturePipeline::GpuBgraNv12CpuReadback);

  // A JPEG request makes the next frame take the CPU path, which keeps the NV12 frame.
  request(false);
  clock->advance(1s);
  ASSERT_TRUE(screen->pump_frame(FakeFrameSpec::solid(8, 4, 1, 2, 3)));
  EXPECT_EQ(latest_frame().nv12, frame.nv12);
  EXPECT_NE(latest_frame().bgra, bgra);
}

TEST_F(FrameHandlerTest, EveryGpuStepFailureFallsBackToTheCpuForTheSession) {
  const StepError E{0x887A0005, "device removed"};
  const struct {
    Nv12Faults faults;
    std::string error;
  } cases[] = {
      {{{{Nv12Step::CastVideoDevice, E}}}, "GPU NV12 converter init: cast video device [0x887A0005]: device removed"},
      {{{{Nv12Step::CastVideoContext, E}}}, "GPU NV12 converter init: cast video context [0x887A0005]: device removed"},
      {{{{Nv12Step::CreateEnumerator, E}}}, "GPU NV12 converter init: CreateVideoProcessorEnumerator [0x887A0005]: device removed"},
      {{{{Nv12Step::CheckBgraFormat, E}}}, "GPU NV12 converter init: CheckVideoProcessorFormat(BGRA) [0x887A0005]: device removed"},
      {{{{Nv12Step::CheckNv12Format, E}}}, "GPU NV12 converter init: CheckVideoProcessorFormat(NV12) [0x887A0005]: device removed"},
      {{{}, {}, std::nullopt, 0x1}, "GPU NV12 converter init: VideoProcessor format flags unsupported: bgra=1 nv12=1"},
      {{{{Nv12Step::CreateProcessor, E}}}, "GPU NV12 converter init: CreateVideoProcessor [0x887A0005]: device removed"},
      {{{{Nv12Step::CreateOutputTexture, E}}}, "GPU NV12 converter init: Create NV12 output [0x887A0005]: device removed"},
      {{{}, {Nv12Step::CreateOutputTexture}}, "GPU NV12 converter init: NV12 output null"},
      {{{{Nv12Step::CreateOutputView, E}}}, "GPU NV12 converter init: Create NV12 output view [0x887A0005]: device removed"},
      {{{}, {Nv12Step::CreateOutputView}}, "GPU NV12 converter init: NV12 output view null"},
      {{{{Nv12Step::CreateStagingTexture, E}}}, "GPU NV12 converter init: Create NV12 staging [0x887A0005]: device removed"},
      {{{}, {Nv12Step::CreateStagingTexture}}, "GPU NV12 converter init: NV12 staging null"},
      {{{{Nv12Step::CreateInputView, E}}}, "GPU NV12 conversion: Create input view [0x887A0005]: device removed"},
      {{{}, {Nv12Step::CreateInputView}}, "GPU NV12 conversion: input view null"},
      {{{{Nv12Step::Blt, E}}}, "GPU NV12 conversion: VideoProcessorBlt [0x887A0005]: device removed"},
      {{{{Nv12Step::MapStaging, E}}}, "GPU NV12 conversion: Map NV12 staging [0x887A0005]: device removed"},
  };
  for (const auto& c : cases) {
    screen = std::make_shared<FakeScreenCapture>();
    screen->set_nv12_faults(c.faults);
    latest = make_guarded<LatestFrame>();
    start(true, 10, {4, 2});
    request(true);
    ASSERT_TRUE(screen->pump_frame(FakeFrameSpec::solid(8, 4, 1, 2, 3)));
    const CaptureStats s = current_stats();
    EXPECT_EQ(s.last_gpu_error, c.error);
    EXPECT_EQ(s.gpu_fallback_count, 1u) << c.error;
    EXPECT_EQ(s.pipeline, CapturePipeline::CpuBgraNv12Fallback) << c.error;
    const LatestFrame frame = latest_frame();
    EXPECT_TRUE(frame.bgra_frame().has_value()) << c.error;  // the same frame, read back on the CPU
    EXPECT_FALSE(frame.nv12) << c.error;

    clock->advance(1s);
    ASSERT_TRUE(screen->pump_frame(FakeFrameSpec::solid(8, 4, 1, 2, 3)));
    EXPECT_EQ(screen->nv12_processors_created(), 1u) << c.error;  // not tried again
    EXPECT_EQ(current_stats().gpu_fallback_count, 1u) << c.error;
  }
}

TEST(CappedFrameSize, EvenAndAtLeastTwo) {
  const struct {
    std::uint32_t width, height, cap;
    FrameSize size;
  } cases[] = {
      {3840, 2160, 1920, {1920, 1080}}, {1366, 768, 1280, {1280, 718}},
      {1366, 768, 640, {640, 358}},     {1920, 1080, 1920, {1920, 1080}},
      {1365, 767, 1920, {1364, 766}},   {0, 0, 640, {2, 2}},
      {1, 3, 640, {2, 2}},              {5000, 3, 640, {640, 2}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(capped_frame_size(c.width, c.height, c.cap), c.size) << c.width << "x" << c.height;
  }
}

}  // namespace
}  // namespace corvala
