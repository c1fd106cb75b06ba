#pragma once

// corvala-gui's start-up: options, settings, the encoder probe and the single
// instance, with the process's facilities passed in so that tests can drive it.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>

#include "common/command_line.h"
#include "hevc_engine/hevc_encoder.h"
#include "native/share_backend.h"
#include "platform/app_data_folder.h"
#include "platform/clock.h"
#include "settings/settings_file.h"

namespace corvala {

// The lock file of the single instance, one per user (see SingleInstance).
inline constexpr std::string_view SINGLE_INSTANCE_NAME = "Corvala.SingleInstance";
inline constexpr std::string_view ALREADY_RUNNING_TEXT = "Corvala 已在运行(请看屏幕右下角通知栏图标)。";
inline constexpr std::string_view PROBE_TOO_FEW_FRAGMENTS = "硬件编码器没有输出连续 HEVC 图片";
inline constexpr std::uint32_t PROBE_WIDTH = 1280;
inline constexpr std::uint32_t PROBE_HEIGHT = 720;
inline constexpr std::uint32_t PROBE_FPS = 30;
inline constexpr std::chrono::milliseconds PROBE_POLL{2};

extern const std::string_view GUI_USAGE_TEXT;

struct LaunchOptions {
  ShareSettings settings;
  bool autostart = false;
};

// The options of the table in their order, the settings file's values as the
// fallbacks; one line on `err` for each value that does not parse.
LaunchOptions read_launch_options(const ArgumentList& args, const EnvironmentLookup& environment,
                                  LoadedSettings loaded, std::ostream& err);

struct ProbeRun {
  std::shared_ptr<HevcEncoderService> encoders;
  std::shared_ptr<MonotonicClock> clock;
  std::function<void(std::chrono::nanoseconds)> sleep;
};

// "--probe-encoder": start an encoder on a synthetic picture and count valid
// fragments. The exit code.
int run_encoder_probe(std::string_view name, const ProbeRun& run, std::ostream& out, std::ostream& err);

// Text that reaches a terminal: control characters (C0, DEL and C1) shown as
// \xHH or \u00HH, and bytes that are not UTF-8 as \xHH, so that no text from
// outside (the relay agent's, above all) can move the cursor, retitle the
// terminal or cut a line short.
std::string escape_control_characters(std::string_view text);

// The headless status line: running or stopped, the addresses, the warm-up,
// the media, the agent and the error, escaped for the terminal.
std::string describe_share_status(const ShareStatus& status);

// Sets CORVALA_GPU_PIPELINE to "gpu-nv12" when this build variant asks for it
// and the variable is not set at all. False when it could not be set.
bool settle_gpu_pipeline_default();

}  // namespace corvala
