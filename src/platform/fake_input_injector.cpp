#include "platform/fake_input_injector.h"

#include <algorithm>

namespace corvala {

std::uint32_t FakeInputInjector::send_input(std::span<const InputRecord> batch) {
  std::unique_lock lock(mutex_);
  // Sends made while interrupted pass, as releases do with the real injector.
  if (holding_ && interrupts_ == resumes_) {
    ++waiting_at_gate_;
    changed_.notify_all();
    changed_.wait(lock, [this] { return !holding_ || interrupts_ != resumes_; });
    --waiting_at_gate_;
    if (interrupts_ != resumes_) return 0;
  }
  const std::size_t index = calls_++;
  changed_.notify_all();
  batches_.emplace_back(batch.begin(), batch.end());
  auto accepted = static_cast<std::uint32_t>(batch.size());
  if (auto it = short_counts_.find(index); it != short_counts_.end()) accepted = std::min(accepted, it->second);
  injected_.insert(injected_.end(), batch.begin(), batch.begin() + accepted);
  return accepted;
}

void FakeInputInjector::prepare(std::span<const InputRecord> records) {
  std::lock_guard lock(mutex_);
  announcements_.push_back({calls_, {records.begin(), records.end()}});
}

void FakeInputInjector::interrupt() {
  std::lock_guard lock(mutex_);
  ++interrupts_;
  changed_.notify_all();
}

void FakeInputInjector::resume() {
  std::lock_guard lock(mutex_);
  ++resumes_;
}

void FakeInputInjector::hold_sends() {
  std::lock_guard lock(mutex_);
  holding_ = true;
}

void FakeInputInjector::release_sends() {
  std::lock_guard lock(mutex_);
  holding_ = false;
  changed_.notify_all();
}

bool FakeInputInjector::wait_for_held_send(std::chrono::milliseconds guard) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, guard, [this] { return waiting_at_gate_ > 0; });
}

bool FakeInputInjector::wait_for_calls(std::size_t count, std::chrono::milliseconds guard) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, guard, [&] { return calls_ >= count; });
}

std::size_t FakeInputInjector::interrupt_count() const {
  std::lock_guard lock(mutex_);
  return interrupts_;
}

std::size_t FakeInputInjector::resume_count() const {
  std::lock_guard lock(mutex_);
  return resumes_;
}

bool FakeInputInjector::interrupted() const {
  std::lock_guard lock(mutex_);
  return interrupts_ > resumes_;
}

std::vector<FakeInputInjector::Announcement> FakeInputInjector::announcements() const {
  std::lock_guard lock(mutex_);
  return announcements_;
}

void FakeInputInjector::accept_only(std::size_t call_index, std::uint32_t accepted) {
  std::lock_guard lock(mutex_);
  short_counts_[call_index] = accepted;
}

std::vector<std::vector<InputRecord>> FakeInputInjector::batches() const {
  std::lock_guard lock(mutex_);
  return batches_;
}

std::vector<InputRecord> FakeInputInjector::injected() const {
  std::lock_guard lock(mutex_);
  return injected_;
}

std::size_t FakeInputInjector::call_count() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

void FakeInputInjector::clear() {
  std::lock_guard lock(mutex_);
  batches_.clear();
  injected_.clear();
  announcements_.clear();
}

}  // namespace corvala
