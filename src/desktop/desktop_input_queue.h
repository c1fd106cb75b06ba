#pragma once

// The desktop's input, carried out in arrival order on a thread of its own, so
// that a long text types beside the picture instead of in front of it. The
// queue's thread owns the held keys and buttons while it injects; a stop ends
// the request in progress at once, drops the rest and releases what is held.
//
// One stop rule at two depths: from the moment a stop begins, the request in
// progress sends nothing more that would wait, and what it holds is released
// after it. Between batches the queue's stopping flag keeps the rule (the
// request is carried out through an injector that refuses every batch and
// announcement while the flag is set); within a batch the injector's
// interrupt() keeps it (a wait in progress ends, and records that would wait
// are refused while releases pass). stop() sets the flag, interrupts, waits
// for the request to end, releases what is held and lifts both.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "desktop/desktop_request.h"
#include "desktop/input_injection.h"
#include "platform/input_injector.h"

namespace corvala {

// The refusal when the queue is full.
inline constexpr std::string_view INPUT_BACKLOG_TEXT = "输入积压过多，请稍后再试";
// The start of the failure when the queue's thread cannot start; the system's reason follows.
inline constexpr std::string_view INPUT_THREAD_FAILED_TEXT = "无法启动输入线程: ";

class DesktopInputQueue {
 public:
  // Requests waiting at most; a pointer move that follows another one waiting
  // takes its place, so moving the mouse during a long text fills nothing.
  static constexpr std::size_t CAPACITY = 1024;

  // Starts the queue's thread; see started().
  explicit DesktopInputQueue(std::shared_ptr<InputInjector> injector);
  ~DesktopInputQueue();  // stop(), then the thread ends
  DesktopInputQueue(const DesktopInputQueue&) = delete;
  DesktopInputQueue& operator=(const DesktopInputQueue&) = delete;

  // Whether the queue's thread started (the system may have no thread to
  // spare); without it every request is refused with the same text.
  InputResult started() const;
  // Queues a request of a form check_input() admits (a repeated key-down,
  // which sends nothing, is not queued). Refused with the standing failure
  // while there is one, and with INPUT_BACKLOG_TEXT when full.
  InputResult push(InputRequest request);
  // The error of the first queued request that failed since the last stop();
  // everything queued after it was dropped and everything held released.
  std::optional<std::string> failure() const;
  // Drops what waits, ends the request in progress (at once where the
  // injector's interrupt() reaches, else after its current batch), releases
  // every held key and button and forgets the failure. Returns when all that
  // is done.
  void stop();

 private:
  void run();
  // Carries out one request on the queue's thread.
  void carry_out(const InputRequest& request);

  std::shared_ptr<InputInjector> injector_;
  mutable std::mutex mutex_;  // guards what follows; stopping_ is also read without it
  std::condition_variable wake_;
  std::condition_variable idle_;
  std::deque<InputRequest> waiting_;
  std::optional<std::string> failure_;
  bool busy_ = false;      // a request is being carried out, outside the lock
  std::atomic<bool> stopping_ = false;  // a stop runs: the request in progress is cut short
  bool closing_ = false;
  // Touched by the queue's thread while busy_, otherwise under the lock.
  HeldInput held_;
  std::optional<std::string> start_failure_;  // set once, by the constructor
  std::thread thread_;
};

}  // namespace corvala
