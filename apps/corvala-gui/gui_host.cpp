#include "gui_host.h"

#include <cstdlib>
#include <mutex>

#include <fmt/format.h>

#include "common/build_label.h"
#include "common/utf8.h"
#include "protocol/video_packet_validation.h"

namespace corvala {

const std::string_view GUI_USAGE_TEXT =
    "Corvala Windows GUI\n"
    "\n"
    "Usage:\n"
    "  corvala-gui.exe [--autostart] [--device-id <id>] [--port 8787] [--fps 10]\n"
    "                  [--password <password>] [--lan] [--jpeg-width 1920]\n"
    "                  [--jpeg-quality 75]\n"
    "\n"
    "Options:\n"
    "  --encoder <name>    auto (NVIDIA first), nvidia (strict), intel (strict)\n"
    "  --autostart          Start sharing immediately on launch (resident host)\n"
    "  --device-id <id>     Show the tunnel URL registered on the relay by the\n"
    "                       external agent for this device ID\n"
    "  --port <n>           HTTP/WS port on the loopback interface (default 8787)\n"
    "  --fps <n>            HEVC frame pacing, 1..=60; JPEG capped at 20 (default 10)\n"
    "  --password <value>   Access password; when autostarting without one a\n"
    "                       random password is generated (shown in the window)\n"
    "  --lan                Bind beyond loopback for LAN access (off by default)\n"
    "  --jpeg-width <n>     JPEG encode width cap, 640..=3840 (default 1920)\n"
    "  --jpeg-quality <n>   JPEG quality, 30..=95 (default 75)\n"
    "\n"
    "Options can also be set with PEBBLETON_PORT / PEBBLETON_FPS / PEBBLETON_PASSWORD /\n"
    "PEBBLETON_JPEG_WIDTH / PEBBLETON_JPEG_QUALITY / PEBBLETON_LAN and the tunnel URL\n"
    "display with CORVALA_DEVICE_ID / CORVALA_RELAY_URL environment variables.\n"
    "The browser UI is served at http://127.0.0.1:<port>.\n";

namespace {

// The option's value, else its variable's (a variable that is not UTF-8 counts
// as absent).
std::optional<std::string> option_or_variable(const ArgumentList& args, const EnvironmentLookup& environment,
                                              std::string_view option, const char* variable) {
  if (auto value = arg_value(args, option)) return value;
  auto value = environment(variable);
  if (value && !is_valid_utf8(*value)) return std::nullopt;
  return value;
}

std::uint32_t number_option(const ArgumentList& args, const EnvironmentLookup& environment,
                            std::string_view option, const char* variable, unsigned bits,
                            std::uint32_t fallback, std::string_view text, std::ostream& err) {
  auto value = option_or_variable(args, environment, option, variable);
  if (!value) return fallback;
  if (auto number = parse_unsigned(*value, bits)) return *number;
  err << fmt::format("参数 {}={} 无效({}),使用默认值。\n", option, *value, text);
  return fallback;
}

}  // namespace

LaunchOptions read_launch_options(const ArgumentList& args, const EnvironmentLookup& environment,
                                  LoadedSettings loaded, std::ostream& err) {
  LaunchOptions options;
  ShareSettings& s = options.settings;
  s.port = static_cast<std::uint16_t>(
      number_option(args, environment, "--port", "PEBBLETON_PORT", 16, 8787, "端口无效", err));
  s.fps = number_option(args, environment, "--fps", "PEBBLETON_FPS", 32, loaded.fps, "FPS 无效", err);
  s.jpeg_width = number_option(args, environment, "--jpeg-width", "PEBBLETON_JPEG_WIDTH", 32, 1920,
                               "JPEG 宽度无效", err);
  s.jpeg_quality = static_cast<std::uint8_t>(number_option(
      args, environment, "--jpeg-quality", "PEBBLETON_JPEG_QUALITY", 8, 75, "JPEG 质量无效", err));
  if (auto password = option_or_variable(args, environment, "--password", "PEBBLETON_PASSWORD")) {
    s.password = SecretString(std::move(*password));
  } else {
    s.password = std::move(loaded.password);
  }
  s.lan = has_flag(args, "--lan") || environment("PEBBLETON_LAN") == "1";
  s.encoder = loaded.encoder;
  if (auto name = arg_value(args, "--encoder")) {
    if (auto parsed = parse_encoder_preference(*name)) {
      s.encoder = *parsed;
    } else {
      err << parsed.error() << "\n";
    }
  }
  options.autostart = has_flag(args, "--autostart");
  s.display.clear();
  s.p2p = true;
  s.jpeg_only = false;
  s.remember_password = loaded.remember_password;
  return options;
}

int run_encoder_probe(std::string_view name, const ProbeRun& run, std::ostream& out, std::ostream& err) {
  auto preference = parse_encoder_preference(name);
  if (!preference) {
    err << preference.error() << "\n";
    return 1;
  }
  auto handle = run.encoders->start_hevc_encoder(PROBE_WIDTH, PROBE_HEIGHT, PROBE_FPS,
                                                  std::make_shared<SyntheticTestFrame>(),
                                                  *preference, EncoderStartReason::Probe);
  if (!handle) {
    err << handle.error() << "\n";
    return 1;
  }
  const auto started = run.clock->now();
  int count = 0;
  std::string codec;
  std::optional<std::string> failure;
  for (;;) {
    const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(run.clock->now() - started);
    if (elapsed.count() > 4) {
      if (count < 2) failure = std::string(PROBE_TOO_FEW_FRAGMENTS);
      break;
    }
    auto packet = next_encoded_packet(*handle, *run.clock);
    if (!packet) {
      failure = packet.error();
      break;
    }
    if (!packet->empty()) {
      auto valid = validate_video_packet(*packet);
      if (!valid) {
        failure = valid.error();
        break;
      }
      ++count;
      codec = valid->header.codec;
      if (count == 12) break;
    }
    run.sleep(PROBE_POLL);
  }
  if (failure) {
    { auto released = std::move(*handle); }
    err << *failure << "\n";
    return 1;
  }
  const std::string status = encoder_status(*handle).value_or("");
  const std::string line = fmt::format("{}；{} 个 HEVC 分片；{}", status, count, codec);
  { auto released = std::move(*handle); }
  out << line << "\n";
  return 0;
}

std::string escape_control_characters(std::string_view text) {
  std::string shown;
  shown.reserve(text.size());
  const auto escape = [&](const char* form, unsigned value) { shown += fmt::format(fmt::runtime(form), value); };
  std::size_t i = 0;
  while (i < text.size()) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x20 || byte == 0x7F) {
      escape("\\x{:02x}", byte);
      ++i;
      continue;
    }
    if (byte < 0x80) {
      shown += static_cast<char>(byte);
      ++i;
      continue;
    }
    // One whole UTF-8 sequence, or the first byte alone when it is none.
    const std::size_t length = utf8_sequence_length(text.substr(i));
    const std::string_view sequence = text.substr(i, length);
    if (length == 0) {
      escape("\\x{:02x}", byte);
      ++i;
      continue;
    }
    // U+0080..U+009F, the C1 controls, are C2 80..C2 9F.
    const auto second = static_cast<unsigned char>(sequence[1]);
    if (byte == 0xC2 && second < 0xA0) {
      escape("\\u{:04x}", second);
    } else {
      shown += sequence;
    }
    i += length;
  }
  return shown;
}

std::string describe_share_status(const ShareStatus& status) {
  std::string line = status.running ? "sharing" : "stopped";
  if (status.local_url) line += " " + *status.local_url;
  for (const auto& url : status.lan_urls) line += " " + url;
  if (status.share_url) line += " " + *status.share_url;
  switch (status.warmup.kind) {
    case WarmupState::Kind::NotStarted: break;
    case WarmupState::Kind::WarmingUp: line += "; warming up"; break;
    case WarmupState::Kind::Ready:
      line += fmt::format("; capture ready {}x{}@{}", status.warmup.width, status.warmup.height, status.warmup.fps);
      break;
    case WarmupState::Kind::Failed: line += "; " + status.warmup.error; break;
  }
  if (status.media_message) line += "; " + *status.media_message;
  if (status.agent_message) line += "; agent: " + *status.agent_message;
  if (status.error) line += "; " + *status.error;
  return escape_control_characters(line);
}

bool settle_gpu_pipeline_default() {
  const std::string_view variant = BUILD_LABEL.substr(0, BUILD_LABEL.find(" build "));
  if (variant.find("GPU-NV12 experimental v1") == std::string_view::npos) return true;
  if (std::getenv("CORVALA_GPU_PIPELINE") != nullptr) return true;
  return ::setenv("CORVALA_GPU_PIPELINE", "gpu-nv12", 0) == 0;
}

}  // namespace corvala
