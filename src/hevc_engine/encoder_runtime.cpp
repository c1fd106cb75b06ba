#include "hevc_engine/encoder_runtime.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

namespace corvala {
namespace {

void write_stderr(std::string_view line) {
  static std::mutex lock;
  std::lock_guard guard(lock);
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

std::optional<std::string> bitrate_percent_from_environment() {
  const char* value = std::getenv("PEBBLETON_HEVC_BITRATE_PERCENT");
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

}  // namespace

EncoderRuntime system_encoder_runtime(std::shared_ptr<EncoderTransformPlatform> platform) {
  EncoderRuntime runtime;
  runtime.platform = std::move(platform);
  runtime.clock = system_monotonic_clock();
  runtime.wall_clock = system_wall_clock();
  runtime.sleep_1ms = [] { std::this_thread::sleep_for(std::chrono::milliseconds(1)); };
  runtime.diagnostic_line = write_stderr;
  runtime.bitrate_percent = bitrate_percent_from_environment;
  return runtime;
}

}  // namespace corvala
