#include "server/ws/ws_timer.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace corvala {

namespace asio = boost::asio;

struct WsTimer::Waiter {
  explicit Waiter(const asio::any_io_executor& ex) : timer(ex) {}
  asio::steady_timer timer;
};

WsTimer::WsTimer(std::shared_ptr<MonotonicClock> clock) : clock_(std::move(clock)) {}

asio::awaitable<void> WsTimer::wait_until(MonotonicInstant deadline) {
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    auto waiter = std::make_shared<Waiter>(ex);
    {
      std::lock_guard lock(mutex_);
      std::erase_if(waiters_, [](const std::weak_ptr<Waiter>& weak) { return weak.expired(); });
      waiters_.push_back(waiter);
    }
    // Read after registering: a move from here on cancels this wait, which then
    // reads the clock again.
    const MonotonicInstant now = clock_->now();
    if (now >= deadline) co_return;
    waiter->timer.expires_after(deadline - now);
    co_await waiter->timer.async_wait(asio::as_tuple(asio::use_awaitable));
    auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) {
      throw boost::system::system_error(asio::error::operation_aborted);
    }
  }
}

void WsTimer::clock_moved() {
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
