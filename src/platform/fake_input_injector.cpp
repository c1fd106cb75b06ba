#include "platform/fake_input_injector.h"

#include <algorithm>

namespace corvala {

std::uint32_t FakeInputInjector::send_input(std::span<const InputRecord> batch) {
  std::lock_guard lock(mutex_);
  const std::size_t index = calls_++;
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
