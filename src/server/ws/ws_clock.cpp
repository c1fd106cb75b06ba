#include "server/ws/ws_clock.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace corvala {

namespace asio = boost::asio;

namespace {

class SteadyWsClock : public WsClock {
 public:
  MonotonicInstant now() const override { return std::chrono::steady_clock::now(); }

  asio::awaitable<void> sleep_until(MonotonicInstant deadline) override {
    asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
    co_await timer.async_wait(asio::use_awaitable);
  }
};

}  // namespace

std::shared_ptr<WsClock> steady_ws_clock() { return std::make_shared<SteadyWsClock>(); }

struct ManualWsClock::Waiter {
  explicit Waiter(const asio::any_io_executor& ex) : timer(ex, asio::steady_timer::time_point::max()) {}
  asio::steady_timer timer;
};

MonotonicInstant ManualWsClock::now() const {
  std::lock_guard lock(mutex_);
  return now_;
}

asio::awaitable<void> ManualWsClock::sleep_until(MonotonicInstant deadline) {
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    auto waiter = std::make_shared<Waiter>(ex);
    {
      std::lock_guard lock(mutex_);
      if (now_ >= deadline) co_return;
      waiters_.push_back(waiter);
    }
    co_await waiter->timer.async_wait(asio::as_tuple(asio::use_awaitable));
    auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) {
      throw boost::system::system_error(asio::error::operation_aborted);
    }
  }
}

void ManualWsClock::advance(std::chrono::nanoseconds duration) {
  {
    std::lock_guard lock(mutex_);
    now_ += duration;
  }
  wake_all();
}

void ManualWsClock::wake_all() {
  std::vector<std::weak_ptr<Waiter>> waiters;
  {
    std::lock_guard lock(mutex_);
    waiters.swap(waiters_);
  }
  for (auto& weak : waiters) {
    if (auto waiter = weak.lock()) {
      asio::post(waiter->timer.get_executor(), [waiter] { waiter->timer.cancel(); });
    }
  }
}

}  // namespace corvala
