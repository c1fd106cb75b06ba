#include <cstdlib>

#include "desktop/windows_desktop.h"

namespace corvala {

std::shared_ptr<WindowsDesktop> new_windows_desktop(std::uint32_t jpeg_max_width,
                                                    std::uint8_t jpeg_quality, std::uint32_t fps,
                                                    EncoderPreference preference, bool jpeg_only) {
  // The pre-check results live as long as the program, across sharing runs.
  static const auto encoders = new_hardware_encoder_service();
  static const auto probe_cache = std::make_shared<HevcProbeCache>();
  DesktopSettings settings{jpeg_max_width, jpeg_quality, fps, preference, jpeg_only, std::nullopt};
  if (const char* pipeline = std::getenv("CORVALA_GPU_PIPELINE")) settings.gpu_pipeline = pipeline;
  DesktopPlatform platform{create_x11_screen_capture(), create_xtest_input_injector(),
                           system_monotonic_clock(),    system_wall_clock(),
                           encoders,                    probe_cache};
  return new_windows_desktop_with(settings, std::move(platform));
}

}  // namespace corvala
