#include "common/parallel_rows.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "common/thread_name.h"

namespace corvala {
namespace {

// After a worker failed to start, the next attempt waits this long: a thread
// limit is not lifted at once, and each attempt costs a failed clone.
constexpr auto START_RETRY_INTERVAL = std::chrono::seconds(1);

struct Job {
  std::uint32_t count = 0;
  std::uint32_t grain = 1;
  std::uint32_t chunks = 0;
  const std::function<void(std::uint32_t, std::uint32_t)>* body = nullptr;
  std::atomic<std::uint32_t> next{0};  // next chunk to claim
  std::uint32_t finished = 0;          // under the pool's lock

  // Runs one chunk; false when none is left to claim.
  bool run_one() {
    const std::uint32_t chunk = next.fetch_add(1, std::memory_order_relaxed);
    if (chunk >= chunks) return false;
    const std::uint32_t begin = chunk * grain;
    (*body)(begin, std::min(count, begin + grain));
    return true;
  }
};

class RowPool {
 public:
  static RowPool& instance() {
    // Never destroyed: workers may still wait on it while the process exits.
    static RowPool* pool = new RowPool;
    return *pool;
  }

  void run(std::uint32_t count, std::uint32_t grain,
           const std::function<void(std::uint32_t, std::uint32_t)>& body) {
    auto job = std::make_shared<Job>();
    job->count = count;
    job->grain = grain;
    job->chunks = static_cast<std::uint32_t>((std::uint64_t{count} + grain - 1) / grain);
    job->body = &body;
    {
      std::lock_guard lock(mutex_);
      start_workers_locked(job->chunks);
      if (!workers_.empty() && job->chunks > 1) {
        jobs_.push_back(job);
        work_.notify_all();
      }
    }
    std::uint32_t mine = 0;
    while (job->run_one()) ++mine;
    std::unique_lock lock(mutex_);
    job->finished += mine;
    std::erase(jobs_, job);  // nothing is left to claim
    done_.wait(lock, [&] { return job->finished == job->chunks; });
  }

  std::uint32_t workers() {
    std::lock_guard lock(mutex_);
    return static_cast<std::uint32_t>(workers_.size());
  }

 private:
  RowPool() {
    const unsigned cores = std::thread::hardware_concurrency();
    wanted_ = std::clamp(cores, 2u, 8u) - 1;
  }

  void start_workers_locked(std::uint32_t chunks) {
    if (chunks < 2 || workers_.size() >= wanted_) return;
    const auto now = std::chrono::steady_clock::now();
    if (last_failure_ && now - *last_failure_ < START_RETRY_INTERVAL) return;
    while (workers_.size() < wanted_) {
      try {
        workers_.emplace_back([this] { work(); });
      } catch (const std::system_error&) {
        last_failure_ = now;
        return;
      }
    }
  }

  void work() {
    set_current_thread_name("corvala-rows");
    std::unique_lock lock(mutex_);
    for (;;) {
      work_.wait(lock, [&] { return !jobs_.empty(); });
      std::shared_ptr<Job> job = jobs_.front();
      lock.unlock();
      std::uint32_t ran = 0;
      while (job->run_one()) ++ran;
      lock.lock();
      std::erase(jobs_, job);
      job->finished += ran;
      if (ran > 0 && job->finished == job->chunks) done_.notify_all();
    }
  }

  std::mutex mutex_;
  std::condition_variable work_;
  std::condition_variable done_;
  std::deque<std::shared_ptr<Job>> jobs_;  // jobs that may still have chunks to claim
  std::deque<std::thread> workers_;
  std::uint32_t wanted_ = 1;
  std::optional<std::chrono::steady_clock::time_point> last_failure_;
};

}  // namespace

void parallel_rows(std::uint32_t count, std::uint32_t grain,
                   const std::function<void(std::uint32_t begin, std::uint32_t end)>& body) {
  if (count == 0) return;
  grain = std::max<std::uint32_t>(grain, 1);
  if (count <= grain) {
    body(0, count);
    return;
  }
  RowPool::instance().run(count, grain, body);
}

std::uint32_t parallel_rows_workers() { return RowPool::instance().workers(); }

}  // namespace corvala
