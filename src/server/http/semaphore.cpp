#include "server/http/semaphore.h"

namespace corvala {

Semaphore::Semaphore(std::size_t permits) : shared_(std::make_shared<Shared>()) {
  shared_->available = permits;
}

std::optional<SemaphorePermit> Semaphore::try_acquire() {
  std::lock_guard lock(shared_->mutex);
  if (shared_->available == 0) return std::nullopt;
  --shared_->available;
  return SemaphorePermit(shared_);
}

std::optional<SemaphorePermit> Semaphore::acquire_for(std::chrono::steady_clock::duration limit) {
  std::unique_lock lock(shared_->mutex);
  if (!shared_->released.wait_for(lock, limit, [&] { return shared_->available > 0; })) return std::nullopt;
  --shared_->available;
  return SemaphorePermit(shared_);
}

std::size_t Semaphore::available() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->available;
}

SemaphorePermit& SemaphorePermit::operator=(SemaphorePermit&& other) noexcept {
  if (this != &other) {
    release();
    shared_ = std::move(other.shared_);
  }
  return *this;
}

SemaphorePermit::~SemaphorePermit() { release(); }

void SemaphorePermit::release() {
  if (!shared_) return;
  {
    std::lock_guard lock(shared_->mutex);
    ++shared_->available;
  }
  shared_->released.notify_all();
  shared_.reset();
}

}  // namespace corvala
