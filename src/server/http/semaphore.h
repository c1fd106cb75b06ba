#pragma once

// A counting semaphore whose permits are values: a permit is given back when it
// is destroyed, wherever that happens (a finished request, a dropped task).

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>

namespace corvala {

class SemaphorePermit;

class Semaphore {
 public:
  explicit Semaphore(std::size_t permits);

  // One permit without waiting, or none when all are out.
  std::optional<SemaphorePermit> try_acquire();
  // One permit, waiting at most `limit` for it.
  std::optional<SemaphorePermit> acquire_for(std::chrono::steady_clock::duration limit);
  std::size_t available() const;

  struct Shared {
    mutable std::mutex mutex;
    std::condition_variable released;
    std::size_t available = 0;
  };

 private:
  std::shared_ptr<Shared> shared_;
};

class SemaphorePermit {
 public:
  SemaphorePermit(SemaphorePermit&& other) noexcept = default;
  SemaphorePermit& operator=(SemaphorePermit&& other) noexcept;
  SemaphorePermit(const SemaphorePermit&) = delete;
  SemaphorePermit& operator=(const SemaphorePermit&) = delete;
  ~SemaphorePermit();

  // Gives the permit back now.
  void release();

 private:
  friend class Semaphore;
  explicit SemaphorePermit(std::shared_ptr<Semaphore::Shared> shared) : shared_(std::move(shared)) {}
  std::shared_ptr<Semaphore::Shared> shared_;
};

}  // namespace corvala
