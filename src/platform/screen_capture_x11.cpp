// Screen capture of the X display named by DISPLAY. Each session owns its own
// connection and capture thread; frames are offered when XDamage reports a
// change, at most one per minimum update interval (plus one at start, one per
// idle second, and again soon after one the sink did not read). While a reader
// asks for frames (request_frame), frames are offered at its requests instead,
// so that the frame a request gets is current rather than up to one interval
// old. The pixels are
// read only when the sink asks, and then only the rectangles that changed, into
// a full-screen copy, with XShm (XGetImage when shared memory is unavailable).
//
// This file holds the sessions and the queries: screen_mirror_x11 the copy of
// the screen, capture_worker_x11 the session's thread, x11_screen what the
// server is asked about its screen.

#include <X11/Xlib.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "common/os_error.h"
#include "common/thread_name.h"
#include "platform/capture_worker_x11.h"
#include "platform/screen_capture.h"
#include "platform/x11_screen.h"
#include "platform/x11_support.h"

namespace corvala {
namespace {

using namespace std::chrono_literals;
using x11::display_unavailable;
using x11::LeftWaiting;
using x11::query_features;
using x11::root_format_problem;
using x11::root_size;
using x11::SessionShared;

// How long a stop waits for the capture thread before breaking its connection.
constexpr auto STOP_WAIT = 300ms;
// How long a session start or a query waits for the X server. Another client
// may hold the server grabbed, or the server may be stopped, for as long as it
// likes, and a capture start runs under the lock that "end" and the host's own
// stop wait for; a server on a busy machine may still take a second or two.
constexpr auto SERVER_WAIT = 3s;

PlatformError no_answer() {
  return {"the X server does not answer",
          "no answer within " + std::to_string(std::chrono::milliseconds(SERVER_WAIT).count()) + " ms (" +
              x11::display_name_text() + ")"};
}

// Runs `body` on a thread of its own and waits for it at most SERVER_WAIT;
// none when it did not end by then. A connection that the server has not yet
// accepted cannot be given up, so the thread is left to end whenever the
// server gets to it; `body` must therefore hold nothing of the caller's.
// Without a thread to spare, `body` runs on the caller's, unbounded as it is.
template <typename T>
std::optional<T> run_within_server_wait(const std::shared_ptr<LeftWaiting>& left_waiting,
                                        std::function<T()> body) {
  if (left_waiting->any()) return std::nullopt;
  struct Job {
    std::mutex mutex;
    std::condition_variable ended;
    std::optional<T> result;
    bool done = false;
    bool left = false;
  };
  auto job = std::make_shared<Job>();
  std::thread worker;
  try {
    worker = std::thread([job, left_waiting, body] {
      set_current_thread_name("capture-query");
      std::optional<T> result;
      try {
        result = body();
      } catch (...) {
      }
      std::lock_guard lock(job->mutex);
      job->result = std::move(result);
      job->done = true;
      if (job->left) left_waiting->remove();
      job->ended.notify_all();
    });
  } catch (const std::system_error&) {
    return body();
  }
  std::unique_lock lock(job->mutex);
  if (!job->ended.wait_for(lock, SERVER_WAIT, [&] { return job->done; })) {
    job->left = true;
    left_waiting->add();
    worker.detach();
    return std::nullopt;
  }
  lock.unlock();
  worker.join();
  return std::move(job->result);
}

class X11CaptureSession : public CaptureSession {
 public:
  X11CaptureSession(std::shared_ptr<SessionShared> shared, std::thread thread)
      : shared_(std::move(shared)), thread_(std::move(thread)) {}
  ~X11CaptureSession() override { (void)stop(); }

  bool running() const override { return shared_->running.load(); }

  std::expected<void, PlatformError> stop() override {
    if (thread_.joinable()) {
      shared_->stop_requested.store(true);
      const std::uint64_t one = 1;
      [[maybe_unused]] auto written = ::write(shared_->stop_fd, &one, sizeof one);
      {
        // A thread waiting for a reply cannot see the stop event: another
        // client may hold the server grabbed for as long as it likes.
        std::unique_lock lock(shared_->mutex);
        if (!shared_->served.wait_for(lock, STOP_WAIT, [&] { return !shared_->running.load(); }) &&
            shared_->connection) {
          shared_->connection->interrupt();
        }
      }
      thread_.join();
    }
    std::lock_guard lock(shared_->mutex);
    if (shared_->end_error) return std::unexpected(*shared_->end_error);
    return {};
  }

  void request_frame(std::chrono::nanoseconds wait) override {
    std::unique_lock lock(shared_->mutex);
    if (!shared_->running.load()) return;
    const std::uint64_t ticket = ++shared_->asked;
    const std::uint64_t one = 1;
    [[maybe_unused]] auto written = ::write(shared_->wake_fd, &one, sizeof one);
    shared_->served.wait_for(lock, wait, [&] { return shared_->answered >= ticket || !shared_->running.load(); });
  }

 private:
  std::shared_ptr<SessionShared> shared_;
  std::thread thread_;
};

// Runs `body` on a fresh connection; `closed` when the display cannot be opened.
template <typename T, typename Body>
T with_display(T closed, Body body) {
  x11::Connection connection;
  if (!connection.open()) return closed;
  return body(connection.get());
}

class X11ScreenCapture : public ScreenCapture {
 public:
  X11ScreenCapture() { x11::prepare_xlib(); }

  std::expected<MonitorId, PlatformError> primary_monitor() override {
    using Result = std::expected<MonitorId, PlatformError>;
    return ask_server<Result>(std::unexpected(no_answer()), std::unexpected(display_unavailable()),
                              [](Display* display) -> Result {
                                return MonitorId{static_cast<std::uint64_t>(DefaultScreen(display))};
                              });
  }

  std::uint32_t monitor_width(MonitorId) override {
    return ask_server<std::uint32_t>(0, 0, [](Display* display) { return root_size(display).width; });
  }

  std::uint32_t monitor_height(MonitorId) override {
    return ask_server<std::uint32_t>(0, 0, [](Display* display) { return root_size(display).height; });
  }

  // The component runtime does not exist here.
  std::expected<void, StepError> increment_mta_usage() override { return {}; }
  void decrement_mta_usage() override {}
  std::expected<void, StepError> ro_initialize() override { return {}; }
  void ro_uninitialize() override {}

  std::expected<bool, PlatformError> capture_contract_present() override { return true; }

  std::expected<bool, PlatformError> capture_supported() override {
    using Result = std::expected<bool, PlatformError>;
    return ask_server<Result>(std::unexpected(no_answer()), false,
                              [](Display* display) -> Result { return root_format_problem(display).empty(); });
  }

  std::expected<bool, PlatformError> property_present(CaptureProperty property) override {
    using Result = std::expected<bool, PlatformError>;
    if (property == CaptureProperty::Border || property == CaptureProperty::MinUpdateInterval) return true;
    return ask_server<Result>(std::unexpected(no_answer()), std::unexpected(display_unavailable()),
                              [property](Display* display) -> Result {
                                const auto features = query_features(display);
                                return property == CaptureProperty::Cursor ? features.fixes : features.damage;
                              });
  }

  std::expected<std::unique_ptr<CaptureSession>, CaptureStartError> start(
      MonitorId, const CaptureSettings& settings, std::unique_ptr<FrameSink> sink) override {
    auto shared = std::make_shared<SessionShared>();
    shared->stop_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    shared->wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (shared->stop_fd < 0 || shared->wake_fd < 0) {
      return std::unexpected(CaptureStartError{CaptureStartFailure::Other,
                                               {"cannot create the capture stop event", os_error_text(errno)}});
    }
    if (left_waiting_->any()) return std::unexpected(CaptureStartError{CaptureStartFailure::Other, no_answer()});
    shared->left_waiting = left_waiting_;
    std::promise<std::expected<void, CaptureStartError>> ready;
    auto started = ready.get_future();
    std::thread thread;
    try {
      thread = std::thread(x11::capture_thread, shared, settings, std::move(sink), std::move(ready));
    } catch (const std::system_error& error) {
      return std::unexpected(
          CaptureStartError{CaptureStartFailure::Other, {"cannot start the capture thread", error.what()}});
    }
    if (started.wait_for(SERVER_WAIT) != std::future_status::ready && give_up(*shared)) {
      thread.detach();
      return std::unexpected(CaptureStartError{CaptureStartFailure::Other, no_answer()});
    }
    auto result = started.get();
    if (!result) {
      thread.join();
      return std::unexpected(result.error());
    }
    return std::make_unique<X11CaptureSession>(std::move(shared), std::move(thread));
  }

 private:
  // Runs `body` on a fresh connection within the server wait: `unanswered`
  // when the server did not answer in time, `closed` when the display cannot
  // be opened.
  template <typename T, typename Body>
  T ask_server(T unanswered, T closed, Body body) {
    auto answer = run_within_server_wait<T>(left_waiting_, [closed = std::move(closed), body] {
      return with_display<T>(closed, body);
    });
    return answer ? std::move(*answer) : std::move(unanswered);
  }

  // Leaves a capture thread that has not set up within the server wait to end
  // by itself once the server answers; false when it has ended meanwhile.
  bool give_up(SessionShared& shared) {
    shared.stop_requested.store(true);
    const std::uint64_t one = 1;
    [[maybe_unused]] auto written = ::write(shared.stop_fd, &one, sizeof one);
    std::lock_guard lock(shared.mutex);
    if (!shared.running.load()) return false;
    shared.given_up = true;
    left_waiting_->add();
    return true;
  }

  const std::shared_ptr<LeftWaiting> left_waiting_ = std::make_shared<LeftWaiting>();
};

}  // namespace

std::shared_ptr<ScreenCapture> create_x11_screen_capture() { return std::make_shared<X11ScreenCapture>(); }

}  // namespace corvala
