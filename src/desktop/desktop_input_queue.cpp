#include "desktop/desktop_input_queue.h"

#include <atomic>
#include <system_error>

#include "common/os_error.h"
#include "common/thread_name.h"

namespace corvala {
namespace {

// The injector as a request in progress sees it, the stop rule between
// batches (see input_queue.h): once a stop has begun it injects nothing more,
// so that a long text ends between two batches even where the injector itself
// cannot be interrupted.
class StoppableInjector final : public InputInjector {
 public:
  StoppableInjector(InputInjector& inner, const std::atomic<bool>& stopping)
      : inner_(inner), stopping_(stopping) {}

  std::uint32_t send_input(std::span<const InputRecord> batch) override {
    return stopping_ ? 0 : inner_.send_input(batch);
  }
  void prepare(std::span<const InputRecord> records) override {
    if (!stopping_) inner_.prepare(records);
  }

 private:
  InputInjector& inner_;
  const std::atomic<bool>& stopping_;
};

// A key-down the browser repeats while a key is held sends nothing.
bool does_nothing(const InputRequest& request) {
  const auto* key = std::get_if<KeyRequest>(&request);
  return key && key->down && key->repeat;
}

}  // namespace

DesktopInputQueue::DesktopInputQueue(std::shared_ptr<InputInjector> injector) : injector_(std::move(injector)) {
  try {
    thread_ = std::thread([this] { run(); });
  } catch (const std::system_error& error) {
    start_failure_ = std::string(INPUT_THREAD_FAILED_TEXT) + os_error_text(error.code().value());
  }
}

InputResult DesktopInputQueue::started() const {
  if (start_failure_) return std::unexpected(*start_failure_);
  return {};
}

DesktopInputQueue::~DesktopInputQueue() {
  stop();
  {
    std::lock_guard lock(mutex_);
    closing_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

InputResult DesktopInputQueue::push(InputRequest request) {
  if (start_failure_) return std::unexpected(*start_failure_);
  std::lock_guard lock(mutex_);
  if (failure_) return std::unexpected(*failure_);
  if (does_nothing(request)) return {};
  if (std::holds_alternative<PointerRequest>(request) && !waiting_.empty() &&
      std::holds_alternative<PointerRequest>(waiting_.back())) {
    waiting_.back() = std::move(request);
    return {};
  }
  if (waiting_.size() >= CAPACITY) return std::unexpected(std::string(INPUT_BACKLOG_TEXT));
  waiting_.push_back(std::move(request));
  wake_.notify_one();
  return {};
}

std::optional<std::string> DesktopInputQueue::failure() const {
  std::lock_guard lock(mutex_);
  return failure_;
}

void DesktopInputQueue::stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    waiting_.clear();
  }
  injector_->interrupt();
  std::unique_lock lock(mutex_);
  idle_.wait(lock, [this] { return !busy_; });
  // Key and button releases go out even while the injector is interrupted.
  release_all_input(held_, *injector_);
  failure_.reset();
  stopping_ = false;
  injector_->resume();
}

void DesktopInputQueue::run() {
  set_current_thread_name("desktop-input");
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, [this] { return closing_ || !waiting_.empty(); });
    if (waiting_.empty()) return;
    InputRequest request = std::move(waiting_.front());
    waiting_.pop_front();
    busy_ = true;
    lock.unlock();
    carry_out(request);
    lock.lock();
    busy_ = false;
    idle_.notify_all();
  }
}

void DesktopInputQueue::carry_out(const InputRequest& request) {
  StoppableInjector injector(*injector_, stopping_);
  const InputResult result = inject_input(request, held_, injector);
  if (result || stopping_) return;
  {
    std::lock_guard lock(mutex_);
    if (!failure_) failure_ = result.error();
    waiting_.clear();
  }
  // As control goes off after a failed request: nothing after it, nothing held.
  release_all_input(held_, *injector_);
}

}  // namespace corvala
