#include "desktop/hevc_feed.h"

#include <gtest/gtest.h>

#include "platform/fake_clock.h"

namespace corvala {
namespace {

PixelBuffer buffer_of(std::size_t size, std::uint8_t fill = 7) {
  return std::make_shared<const std::vector<std::uint8_t>>(size, fill);
}

class FrameProviderTest : public ::testing::Test {
 protected:
  FrameProviderTest() {
    sources.stats = make_guarded(initial_capture_stats(false));
    sources.latest = make_guarded<LatestFrame>();
    sources.demand = make_guarded<FrameDemand>();
    sources.clock = clock;
    sources.max_width = 1920;
  }

  void store_bgra(PixelBuffer pixels, std::uint32_t width, std::uint32_t height) {
    std::lock_guard lock(sources.latest->mutex);
    LatestFrame& latest = sources.latest->value;
    latest.bgra = std::move(pixels);
    latest.bgra_width = latest.width = width;
    latest.bgra_height = latest.height = height;
  }
  void store_nv12(PixelBuffer pixels, std::uint32_t width, std::uint32_t height) {
    std::lock_guard lock(sources.latest->mutex);
    LatestFrame& latest = sources.latest->value;
    latest.nv12 = std::move(pixels);
    latest.nv12_width = width;
    latest.nv12_height = height;
  }
  void set_pipeline(CapturePipeline pipeline) {
    std::lock_guard lock(sources.stats->mutex);
    sources.stats->value.pipeline = pipeline;
  }

  std::shared_ptr<FakeMonotonicClock> clock = std::make_shared<FakeMonotonicClock>();
  FrameSources sources;
};

TEST_F(FrameProviderTest, BgraAtTheEncoderSize) {
  const struct {
    std::uint32_t width, height, out_width, out_height;
  } cases[] = {
      {1920, 1080, 1920, 1080}, {1365, 767, 1364, 766}, {2560, 1440, 1920, 1080}, {1, 1, 2, 2}};
  for (const auto& c : cases) {
    DesktopFrameProvider provider(sources);
    PixelBuffer pixels = buffer_of(std::size_t{c.width} * c.height * 4);
    store_bgra(pixels, c.width, c.height);
    const ProvidedFrame frame = provider.provide();
    ASSERT_EQ(frame.kind, ProvidedFrame::Kind::Bgra) << c.width;
    EXPECT_EQ(frame.width, c.out_width);
    EXPECT_EQ(frame.height, c.out_height);
    EXPECT_EQ(frame.pixels->size(), std::size_t{c.out_width} * c.out_height * 4);
    // Frames that need no resizing are the captured buffer itself.
    EXPECT_EQ(frame.pixels == pixels, c.width == c.out_width && c.height == c.out_height);
  }
}

TEST_F(FrameProviderTest, MarksTheDemandForTheEncoder) {
  DesktopFrameProvider provider(sources);
  EXPECT_EQ(provider.provide().kind, ProvidedFrame::Kind::None);
  std::lock_guard lock(sources.demand->mutex);
  EXPECT_EQ(sources.demand->value.last_request, clock->now());
  EXPECT_TRUE(sources.demand->value.nv12_wanted);
}

TEST_F(FrameProviderTest, ResizesOncePerSourceFrame) {
  DesktopFrameProvider provider(sources);
  store_bgra(buffer_of(2560 * 1440 * 4), 2560, 1440);
  const PixelBuffer first = provider.provide().pixels;
  EXPECT_EQ(provider.provide().pixels, first);
  store_bgra(buffer_of(2560 * 1440 * 4), 2560, 1440);
  EXPECT_NE(provider.provide().pixels, first);
}

TEST_F(FrameProviderTest, Nv12OnlyFromAWorkingGpuPipeline) {
  const PixelBuffer bgra = buffer_of(64 * 32 * 4);
  const PixelBuffer nv12 = buffer_of(64 * 32 * 3 / 2, 9);
  const struct {
    bool gpu_nv12;
    CapturePipeline pipeline;
    bool with_nv12;
    ProvidedFrame::Kind kind;
  } cases[] = {
      {true, CapturePipeline::GpuBgraNv12CpuReadback, true, ProvidedFrame::Kind::Nv12},
      {true, CapturePipeline::CpuBgraNv12Fallback, true, ProvidedFrame::Kind::Bgra},
      {true, CapturePipeline::GpuBgraNv12CpuReadback, false, ProvidedFrame::Kind::Bgra},
      {false, CapturePipeline::GpuBgraNv12CpuReadback, true, ProvidedFrame::Kind::Bgra},
  };
  for (const auto& c : cases) {
    sources.gpu_nv12 = c.gpu_nv12;
    set_pipeline(c.pipeline);
    store_bgra(bgra, 64, 32);
    store_nv12(c.with_nv12 ? nv12 : nullptr, c.with_nv12 ? 64 : 0, c.with_nv12 ? 32 : 0);
    DesktopFrameProvider provider(sources);
    const ProvidedFrame frame = provider.provide();
    EXPECT_EQ(frame.kind, c.kind);
    EXPECT_EQ(frame.pixels, c.kind == ProvidedFrame::Kind::Nv12 ? nv12 : bgra);
  }
}

// After an NV12 frame of another size the BGRA buffer keeps its own size; a
// buffer whose length does not match its size is no frame.
TEST_F(FrameProviderTest, BgraIsReadWithItsOwnSize) {
  DesktopFrameProvider provider(sources);
  store_bgra(buffer_of(8 * 4 * 4), 8, 4);
  {
    std::lock_guard lock(sources.latest->mutex);
    sources.latest->value.width = 4;  // as a later GPU frame of another shape leaves it
    sources.latest->value.height = 8;
  }
  ProvidedFrame frame = provider.provide();
  EXPECT_EQ(frame.kind, ProvidedFrame::Kind::Bgra);
  EXPECT_EQ(frame.width, 8u);
  EXPECT_EQ(frame.height, 4u);

  store_bgra(buffer_of(8 * 4 * 4), 16, 16);
  EXPECT_EQ(provider.provide().kind, ProvidedFrame::Kind::None);
}

}  // namespace
}  // namespace corvala
