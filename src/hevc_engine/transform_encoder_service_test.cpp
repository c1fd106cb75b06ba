#include "hevc_engine/transform_encoder_service.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "hevc_engine/test_frames.h"
#include "platform/fake_clock.h"
#include "platform/fake_encoder_transform.h"

namespace corvala {
namespace {

using namespace std::chrono_literals;

TEST(TransformEncoderService, PrecheckReportsTheDescriptionOrTheError) {
  auto platform = std::make_shared<FakeEncoderPlatform>();
  std::vector<std::string> lines;
  EncoderRuntime runtime = system_encoder_runtime(platform);
  runtime.diagnostic_line = [&](std::string_view line) { lines.emplace_back(line); };
  auto service = new_transform_encoder_service(runtime);
  const HardwarePrecheck none = service->run_hardware_precheck(EncoderPreference::Auto);
  EXPECT_FALSE(none.ok);
  EXPECT_EQ(none.text, "所有硬件 HEVC MFT 初始化失败: ");
  platform->encoders = {std::make_shared<FakeActivation>(u"Intel HEVC", std::make_shared<FakeEncoderTransform>())};
  const HardwarePrecheck intel = service->run_hardware_precheck(EncoderPreference::Auto);
  EXPECT_TRUE(intel.ok);
  EXPECT_EQ(intel.text, "Intel HEVC");
  EXPECT_EQ(lines, std::vector<std::string>{"hevc: 硬件编码器 Intel HEVC, 1280x720@10, 800000bps\n"});
  EXPECT_FALSE(service->run_hardware_precheck(EncoderPreference::Nvidia).ok);
}

TEST(TransformEncoderService, NoStallIsCountedWhileSetUpRuns) {
  auto clock = std::make_shared<FakeMonotonicClock>();
  auto platform = std::make_shared<FakeEncoderPlatform>();
  auto transform = std::make_shared<FakeEncoderTransform>();
  auto activation = std::make_shared<FakeActivation>(u"Slow HEVC", transform);
  std::promise<void> entered, release;
  std::shared_future<void> released = release.get_future().share();
  activation->on_activate = [&entered, released] {  // a device that takes long to open
    entered.set_value();
    released.wait();
  };
  platform->encoders = {activation};
  EncoderRuntime runtime = system_encoder_runtime(platform);
  runtime.clock = clock;
  runtime.diagnostic_line = [](std::string_view) {};
  auto service = new_transform_encoder_service(runtime);
  auto frames = std::make_shared<Frames>(64, 48);
  frames->available = [] { return false; };
  {
    auto handle = service->start_hevc_encoder(64, 48, 10, frames, EncoderPreference::Auto, EncoderStartReason::StreamBegin);
    ASSERT_TRUE(handle);
    entered.get_future().wait();
    clock->advance(6s);  // set-up has run for 6 s and goes on
    auto during = next_encoded_packet(*handle, *clock);
    ASSERT_TRUE(during) << during.error();
    EXPECT_TRUE(during->empty());

    release.set_value();
    auto setting_up = [&] {
      std::lock_guard lock(handle->shared().mutex);
      return handle->shared().state.setting_up;
    };
    for (auto waited = 0ms; setting_up() && waited < 10s; waited += 1ms) std::this_thread::sleep_for(1ms);
    ASSERT_FALSE(setting_up());
    ASSERT_EQ(encoder_status(*handle), "Slow HEVC");
    auto after = next_encoded_packet(*handle, *clock);
    ASSERT_TRUE(after) << after.error();
    EXPECT_TRUE(after->empty());
    // From the end of set-up on, stalls count again.
    clock->advance(6s);
    EXPECT_EQ(next_encoded_packet(*handle, *clock).error(), ENCODER_NO_OUTPUT);
  }
  // Dropping the handle stops the thread; the process can wait for it.
  EXPECT_TRUE(wait_for_encoder_threads(2s));
}

}  // namespace
}  // namespace corvala
