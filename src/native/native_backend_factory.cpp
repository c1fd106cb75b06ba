#include <thread>

#include "common/command_line.h"
#include "common/thread_name.h"
#include "native/native_backend.h"
#include "platform/input_injector.h"
#include "platform/screen_capture.h"

namespace corvala {

std::unique_ptr<NativeBackend> new_native_backend() {
  // One encoder service and one set of pre-check results for the life of the
  // program, across shares.
  auto encoders = new_hardware_encoder_service();
  auto probe_cache = std::make_shared<HevcProbeCache>();
  NativeDependencies deps;
  deps.hevc_probe = [encoders, probe_cache](EncoderPreference preference) {
    return probe_cache->get(preference, *encoders);
  };
  deps.make_desktop = [encoders, probe_cache](const DesktopSettings& settings) {
    DesktopPlatform platform{create_x11_screen_capture(), create_xtest_input_injector(),
                             system_monotonic_clock(),    system_wall_clock(),
                             encoders,                    probe_cache};
    return new_windows_desktop_with(settings, std::move(platform));
  };
  deps.start_server = [](ServerConfig config, std::shared_ptr<DesktopBackend> backend) {
    return start_server(std::move(config), std::move(backend));
  };
  deps.settings = settings_location(process_environment);
  deps.agent_context = current_agent_context();
  deps.interfaces = system_interface_addresses;
  deps.environment = process_environment;
  deps.start_warmup_thread = start_detached_warmup;
  deps.clock = system_monotonic_clock();
  deps.sleep = [](std::chrono::nanoseconds duration) { std::this_thread::sleep_for(duration); };
  return std::make_unique<NativeBackend>(std::move(deps));
}

}  // namespace corvala
