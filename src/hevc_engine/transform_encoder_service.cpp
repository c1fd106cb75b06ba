#include "hevc_engine/transform_encoder_service.h"

#include <atomic>
#include <system_error>
#include <thread>

#include "common/thread_name.h"
#include "hevc_engine/encoder_loop.h"
#include "hevc_engine/encoder_selection.h"

namespace corvala {
namespace {

class TransformEncoderService final : public HevcEncoderService {
 public:
  explicit TransformEncoderService(EncoderRuntime runtime)
      : runtime_(std::make_shared<EncoderRuntime>(std::move(runtime))) {}

  std::expected<HevcEncoderHandle, std::string> start_hevc_encoder(
      std::uint32_t width, std::uint32_t height, std::uint32_t fps, std::shared_ptr<FrameProvider> provider,
      EncoderPreference preference, EncoderStartReason reason) override {
    const std::uint64_t instance = take_encoder_instance();
    if (!encoder_parameters_valid(width, height, fps)) {
      provider.reset();
      return std::unexpected(std::string(ENCODER_PARAMETERS_INVALID));
    }
    auto stop = std::make_shared<std::atomic<bool>>(false);
    auto shared = new_encoder_shared(instance, reason, runtime_->clock->now());
    shared->state.setting_up = true;  // until the thread's set-up ends
    EncoderThreadArgs args{std::move(provider), instance, stop, shared, width, height, fps, reason, preference};
    if (auto started = start_thread(std::move(args)); !started) return std::unexpected(started.error());
    return HevcEncoderHandle(shared, stop);
  }

  HardwarePrecheck run_hardware_precheck(EncoderPreference preference) override {
    HardwarePrecheck result{false, std::string(PRECHECK_THREAD_FAILED)};
    try {
      std::thread trial([&] {
        try {
          auto probed = probe_hardware_encoder(*runtime_, preference);
          result = probed ? HardwarePrecheck{true, *probed} : HardwarePrecheck{false, probed.error()};
        } catch (...) {
          result = {false, std::string(PRECHECK_THREAD_FAILED)};
        }
      });
      trial.join();
    } catch (const std::system_error&) {
      // No trial thread at all: reported like one that ended abnormally.
    }
    return result;
  }

 private:
  std::expected<void, std::string> start_thread(EncoderThreadArgs args) {
    try {
      encoder_thread_started();
      std::thread([args = std::move(args), runtime = runtime_]() mutable {
        set_current_thread_name("mf-hevc-encoder");
        hevc_encoder_thread_main(std::move(args), *runtime);
        encoder_thread_ended();
      }).detach();
    } catch (const std::system_error& error) {
      encoder_thread_ended();
      return std::unexpected("无法启动 HEVC 编码线程: " + std::string(error.what()));
    }
    return {};
  }

  std::shared_ptr<EncoderRuntime> runtime_;
};

}  // namespace

std::expected<std::string, std::string> probe_hardware_encoder(const EncoderRuntime& runtime,
                                                               EncoderPreference preference) {
  auto engine = create_hevc_mft(*runtime.platform, 1280, 720, 10, 800'000, preference, runtime.diagnostic_line);
  if (!engine) return std::unexpected(engine.error());
  return engine->description;
}

std::shared_ptr<HevcEncoderService> new_transform_encoder_service(EncoderRuntime runtime) {
  return std::make_shared<TransformEncoderService>(std::move(runtime));
}

}  // namespace corvala
