#include <exception>
#include <thread>

#include "hevc_engine/hevc_encoder.h"

// This build has no hardware HEVC encoder: the pre-check reports that and every
// start is refused with the same text.

namespace corvala {
namespace {

// Stands for the hardware trial: this build has no hardware HEVC encoder.
std::expected<std::string, std::string> probe_hardware_encoder(EncoderPreference) {
  return std::unexpected(std::string(NO_HARDWARE_ENCODER));
}

class HardwareHevcEngine final : public HevcEngine {
 public:
  std::expected<HevcEncoderHandle, std::string> start_hevc_encoder(
      std::uint32_t width, std::uint32_t height, std::uint32_t fps,
      std::shared_ptr<FrameProvider> provider, EncoderPreference preference,
      EncoderStartReason) override {
    take_encoder_instance();
    provider.reset();
    if (!encoder_parameters_valid(width, height, fps)) {
      return std::unexpected(std::string(ENCODER_PARAMETERS_INVALID));
    }
    auto probed = probe_hardware_encoder(preference);
    return std::unexpected(probed ? std::string(NO_HARDWARE_ENCODER) : probed.error());
  }

  HardwarePrecheck run_hardware_precheck(EncoderPreference preference) override {
    HardwarePrecheck result{false, "硬件预检线程异常"};
    try {
      std::thread trial([&] {
        try {
          auto probed = probe_hardware_encoder(preference);
          result = probed ? HardwarePrecheck{true, *probed} : HardwarePrecheck{false, probed.error()};
        } catch (...) {
          result = {false, "硬件预检线程异常"};
        }
      });
      trial.join();
    } catch (const std::exception&) {
      // The trial thread could not be started: treated like an abnormal end.
    }
    return result;
  }
};

}  // namespace

std::shared_ptr<HevcEngine> new_hardware_hevc_engine() {
  return std::make_shared<HardwareHevcEngine>();
}

}  // namespace corvala
