#pragma once

// The capture session's own thread: it owns the session's X connection, waits
// for changes and frame requests and offers frames to the sink (only
// src/platform includes this).

#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <future>
#include <memory>
#include <mutex>
#include <optional>

#include "platform/screen_capture.h"
#include "platform/x11_support.h"

namespace corvala::x11 {

// Threads of ours left waiting for a server that did not answer in time. While
// one waits, the server does not serve new connections either (it is grabbed
// or stopped): new work then fails at once instead of leaving one more behind.
class LeftWaiting {
 public:
  bool any() const {
    std::lock_guard lock(mutex_);
    return count_ > 0;
  }
  void add() {
    std::lock_guard lock(mutex_);
    ++count_;
  }
  void remove() {
    std::lock_guard lock(mutex_);
    --count_;
  }

 private:
  mutable std::mutex mutex_;
  std::size_t count_ = 0;
};

// State shared by a session handle and its capture thread.
struct SessionShared {
  std::atomic<bool> running{true};
  // Set before the stop event is signalled. The capture thread reads it before
  // every delivery: while the screen keeps changing it may never wait on the event.
  std::atomic<bool> stop_requested{false};
  std::mutex mutex;
  std::optional<PlatformError> end_error;
  // Set (under `mutex`) when the start gave the thread up for a server that
  // did not answer: the thread counts itself out of `left_waiting` as it ends.
  std::shared_ptr<LeftWaiting> left_waiting;
  bool given_up = false;
  int stop_fd = -1;
  // The capture thread's connection while it is open (under `mutex`): a stop
  // breaks it when the thread waits on a server that does not answer.
  Connection* connection = nullptr;
  // Frame requests: `asked` counts them, `answered` is the count the capture
  // thread had seen when it last finished serving them (both under `mutex`).
  // wake_fd tells the thread that `asked` moved.
  int wake_fd = -1;
  std::uint64_t asked = 0;
  std::uint64_t answered = 0;
  std::condition_variable served;

  ~SessionShared() {
    if (stop_fd >= 0) ::close(stop_fd);
    if (wake_fd >= 0) ::close(wake_fd);
  }
};

// The body of a session's capture thread: reports through `ready` whether it
// set up, then captures until a stop, a size change or a lost server; the
// error it ended with, if any, is left in `shared`.
void capture_thread(std::shared_ptr<SessionShared> shared, CaptureSettings settings, std::unique_ptr<FrameSink> sink,
                    std::promise<std::expected<void, CaptureStartError>> ready);

}  // namespace corvala::x11
