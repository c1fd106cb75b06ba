#include "native/capture_warmup.h"

#include <condition_variable>
#include <cstdio>
#include <system_error>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/thread_name.h"

namespace corvala {
namespace {

constexpr std::string_view BEGIN_JPEG = R"({"type":"begin","format":"jpeg"})";
constexpr std::string_view STATUS = R"({"type":"status"})";
constexpr std::string_view FRAME = R"({"type":"frame"})";
constexpr std::string_view VIDEO_PACKET = R"({"type":"video_packet"})";
constexpr std::string_view END = R"({"type":"end"})";

bool browser_owns(WindowsDesktop& desktop) {
  std::lock_guard lock(desktop.lifecycle_mutex());
  return desktop.browser_owned();
}

std::uint32_t dimension(const nlohmann::json& status, const char* name) {
  auto found = status.find(name);
  if (found == status.end() || !found->is_number_unsigned()) return 0;
  const auto value = found->get<std::uint64_t>();
  return value > UINT32_MAX ? 0 : static_cast<std::uint32_t>(value);
}

WarmupState ready_state(const nlohmann::json& status, std::uint32_t jpeg_width, std::uint32_t fps) {
  const std::uint32_t width = dimension(status, "displayWidth");
  const std::uint32_t height = dimension(status, "displayHeight");
  if (jpeg_width < width && height != 0) {
    const std::uint64_t scaled =
        (static_cast<std::uint64_t>(height) * jpeg_width + width / 2) / width;
    return WarmupState::ready(jpeg_width, static_cast<std::uint32_t>(scaled), fps);
  }
  return WarmupState::ready(width, height, fps);
}

}  // namespace

std::uint64_t WarmupShared::begin_share() {
  std::lock_guard lock(mutex_);
  const auto generation = generation_.load() + 1;
  generation_.store(generation);
  state_ = {WarmupState::Kind::WarmingUp};
  return generation;
}

void WarmupShared::end_share() {
  std::lock_guard lock(mutex_);
  generation_.store(generation_.load() + 1);
  state_ = {};
}

bool WarmupShared::record(std::uint64_t generation, WarmupState state) {
  std::lock_guard lock(mutex_);
  if (generation_.load() != generation) return false;
  state_ = std::move(state);
  return true;
}

WarmupState WarmupShared::state() const {
  std::lock_guard lock(mutex_);
  return state_;
}

DesktopReply warmup_request(WindowsDesktop& desktop, std::string_view request) {
  std::lock_guard lock(desktop.lifecycle_mutex());
  if (desktop.browser_owned()) return std::unexpected(std::string(WARMUP_BROWSER_TOOK_OVER));
  return desktop.dispatch_request(request);
}

std::string format_warmup_failure(std::string_view first_format, std::string_view first_error,
                                  std::string_view retry_error) {
  return fmt::format("屏幕采集启动失败：首次预热({})：{}；JPEG 重试：{}", first_format, first_error,
                     retry_error);
}

void run_capture_warmup(const WarmupJob& job) {
  WindowsDesktop& desktop = *job.desktop;
  const auto live = [&] { return job.shared->current(job.generation); };
  const auto request = [&](std::string_view text) { return warmup_request(desktop, text); };
  if (!live() || browser_owns(desktop)) return;

  std::string format = "jpeg";
  if (!job.jpeg_only) {
    for (const auto& offered : desktop.offered_formats()) {
      if (offered == "hevc-fmp4") format = offered;
    }
  }
  const std::string begin = nlohmann::json{{"type", "begin"}, {"format", format}}.dump();
  if (auto first = request(begin); !first) {
    if (browser_owns(desktop) || !live()) return;
    auto retry = request(BEGIN_JPEG);
    if (!retry) {
      if (browser_owns(desktop) || !live()) return;
      const auto text = format_warmup_failure(format, first.error(), retry.error());
      std::fputs(("capture warmup failed: " + text + "\n").c_str(), stderr);
      job.shared->record(job.generation, WarmupState::failed(text));
      return;
    }
    format = "jpeg";
  }

  const auto deadline = job.clock->now() + WARMUP_DEADLINE;
  const auto passed = [&] { return job.clock->now() >= deadline; };
  const auto give_up = [&] {
    (void)request(END);
    job.shared->record(job.generation, WarmupState::failed(std::string(WARMUP_TIMED_OUT)));
  };
  for (;;) {
    if (browser_owns(desktop)) return;
    if (!live()) return give_up();

    std::optional<nlohmann::json> status;
    if (auto reply = request(STATUS)) {
      auto parsed = nlohmann::json::parse(reply->begin(), reply->end(), nullptr, false);
      if (!parsed.is_discarded() && parsed.is_object()) status = std::move(parsed);
    }
    if (status) {
      if (format == "hevc-fmp4" && status->contains("mediaError") && (*status)["mediaError"].is_string()) {
        (void)request(BEGIN_JPEG);
        format = "jpeg";
      }
      const bool ready = status->value("ready", nlohmann::json()) == true;
      if (ready && format == "jpeg") {
        job.shared->record(job.generation, ready_state(*status, job.jpeg_width, job.fps));
        return;
      }
      if (ready) {
        // Through the same ownership check as every other request: a browser
        // that took over in the meantime keeps its packets.
        auto packet = request(VIDEO_PACKET);
        if (packet && !packet->empty()) {
          (void)request(BEGIN_JPEG);
          job.shared->record(job.generation, ready_state(*status, job.jpeg_width, job.fps));
          return;
        }
        if (passed()) return give_up();
        job.sleep(WARMUP_PACKET_PAUSE);
        continue;
      }
    }
    (void)request(format == "hevc-fmp4" ? VIDEO_PACKET : FRAME);
    if (passed()) return give_up();
    job.sleep(WARMUP_POLL_PAUSE);
  }
}

namespace {

// Never destroyed: a warm-up that outlasts the bounded wait still counts
// itself out while the program's static objects are being destroyed.
struct LiveWarmups {
  std::mutex mutex;
  std::condition_variable changed;
  std::uint64_t count = 0;
};
LiveWarmups& live_warmups() {
  static auto* live = new LiveWarmups;
  return *live;
}

void warmup_thread_started() {
  auto& live = live_warmups();
  std::lock_guard lock(live.mutex);
  ++live.count;
}

void warmup_thread_ended() {
  auto& live = live_warmups();
  std::lock_guard lock(live.mutex);
  if (live.count > 0) --live.count;
  live.changed.notify_all();
}

}  // namespace

std::expected<void, std::string> start_detached_warmup(std::function<void()> body) {
  warmup_thread_started();
  try {
    std::thread([body = std::move(body)]() mutable {
      set_current_thread_name("capture-warmup");
      try {
        body();
      } catch (const std::exception& error) {
        std::fprintf(stderr, "capture warmup failed: %s\n", error.what());
      } catch (...) {
      }
      // The job holds the share's desktop: it goes before the count does, so
      // that whoever waits for the warm-ups also waits for this release.
      body = nullptr;
      warmup_thread_ended();
    }).detach();
    return {};
  } catch (const std::system_error& error) {
    warmup_thread_ended();
    return std::unexpected(std::string(error.what()));
  }
}

bool wait_for_warmup_threads(std::chrono::milliseconds limit) {
  auto& live = live_warmups();
  std::unique_lock lock(live.mutex);
  return live.changed.wait_for(lock, limit, [&] { return live.count == 0; });
}

}  // namespace corvala
