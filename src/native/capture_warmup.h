#pragma once

// The capture warm-up: right after a share starts, and until a browser takes
// the desktop over, drive it like a local viewer until the first picture, so
// that the window can tell early whether capture works.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "desktop/windows_desktop.h"
#include "native/share_backend.h"
#include "platform/clock.h"

namespace corvala {

inline constexpr std::string_view WARMUP_BROWSER_TOOK_OVER = "浏览器已接管采集预热";
inline constexpr std::string_view WARMUP_LIFECYCLE_LOCK = "桌面生命周期锁不可用";
inline constexpr std::string_view WARMUP_TIMED_OUT = "屏幕采集未能出帧(2.5s 超时)";
inline constexpr std::chrono::milliseconds WARMUP_DEADLINE{2500};
inline constexpr std::chrono::milliseconds WARMUP_POLL_PAUSE{120};
inline constexpr std::chrono::milliseconds WARMUP_PACKET_PAUSE{20};

// The warm-up state of the service and which share it belongs to. A warm-up
// acts and writes only while its generation is the current one, so a warm-up
// of a stopped or earlier share can never touch the state of a newer one.
class WarmupShared {
 public:
  // A new share: the next generation, WarmingUp. Returns the generation.
  std::uint64_t begin_share();
  // The share stopped: no warm-up is current any more; NotStarted.
  void end_share();
  void set_running(bool running) { running_.store(running); }

  bool current(std::uint64_t generation) const {
    return running_.load() && generation_.load() == generation;
  }
  // Writes `state` only if `generation` is still the current share's.
  bool record(std::uint64_t generation, WarmupState state);
  WarmupState state() const;

 private:
  mutable std::mutex mutex_;
  WarmupState state_;
  std::atomic<std::uint64_t> generation_{0};
  std::atomic<bool> running_{false};
};

struct WarmupJob {
  std::shared_ptr<WindowsDesktop> desktop;
  std::shared_ptr<WarmupShared> shared;
  std::uint64_t generation = 0;
  std::uint32_t fps = 0;
  std::uint32_t jpeg_width = 0;  // already within 640..=3840
  bool jpeg_only = false;
  std::shared_ptr<MonotonicClock> clock;
  std::function<void(std::chrono::nanoseconds)> sleep;
};

// One request while no browser owns the desktop: under the lifecycle lock, or
// WARMUP_BROWSER_TOOK_OVER without sending anything.
DesktopReply warmup_request(WindowsDesktop& desktop, std::string_view request);

std::string format_warmup_failure(std::string_view first_format, std::string_view first_error,
                                  std::string_view retry_error);

// The body of the "capture-warmup" thread.
void run_capture_warmup(const WarmupJob& job);

// Starts `body` on a detached thread named "capture-warmup"; the error text
// when it cannot. The thread counts as running from before its start until it
// has released `body` and with it the job's desktop.
std::expected<void, std::string> start_detached_warmup(std::function<void()> body);

// The program waits for its warm-ups before it returns from main: one that
// outlived main would send its last request to a desktop whose static parts
// are being destroyed. True when none runs (any more) within `limit`.
bool wait_for_warmup_threads(std::chrono::milliseconds limit);

}  // namespace corvala
