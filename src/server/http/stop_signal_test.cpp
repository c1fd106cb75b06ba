#include "server/http/stop_signal.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <optional>

namespace corvala {
namespace {

namespace asio = boost::asio;

TEST(StopSignal, ReceiversSeeTheChangeAndTheValue) {
  auto [sender, first] = make_stop_signal();
  auto second = sender.subscribe();
  EXPECT_FALSE(first.value());
  EXPECT_FALSE(second.has_changed());
  asio::io_context context;
  int woken = 0;
  for (auto* receiver : {&first, &second}) {
    asio::co_spawn(context, [&woken, receiver]() -> asio::awaitable<void> {
      co_await receiver->changed();
      ++woken;
    }, asio::detached);
  }
  context.poll();
  EXPECT_EQ(woken, 0);
  EXPECT_TRUE(sender.send_true());
  context.run();
  EXPECT_EQ(woken, 2);
  EXPECT_TRUE(first.value());
  // A receiver subscribed afterwards has seen the value; one made before has not yet.
  auto late = sender.subscribe();
  EXPECT_TRUE(late.value());
  EXPECT_FALSE(late.has_changed());
}

TEST(StopSignal, SendingWithoutReceiversDoesNothing) {
  std::optional<StopSender> sender;
  {
    auto [tx, rx] = make_stop_signal();
    sender.emplace(tx);
  }
  EXPECT_EQ(sender->receiver_count(), 0u);
  EXPECT_FALSE(sender->send_true());
  EXPECT_FALSE(sender->subscribe().value());
}

TEST(StopSignal, TheLastSenderGoingAwayEndsAWait) {
  auto pair = std::make_optional(make_stop_signal());
  StopReceiver receiver = std::move(pair->second);
  asio::io_context context;
  bool ended = false;
  asio::co_spawn(context, [&]() -> asio::awaitable<void> {
    co_await receiver.changed();
    ended = true;
  }, asio::detached);
  context.poll();
  EXPECT_FALSE(ended);
  pair.reset();
  context.run();
  EXPECT_TRUE(ended);
  EXPECT_FALSE(receiver.value());
}

TEST(StopSignal, AWaitLosingARaceIsCancelledAndTheChangeStaysUnseen) {
  using namespace asio::experimental::awaitable_operators;
  auto [sender, receiver] = make_stop_signal();
  asio::io_context context;
  std::size_t winner = 9;
  asio::co_spawn(context, [&]() -> asio::awaitable<void> {
    asio::steady_timer timer(context, std::chrono::milliseconds(1));
    auto outcome = co_await (receiver.changed() || timer.async_wait(asio::use_awaitable));
    winner = outcome.index();
  }, asio::detached);
  context.run();
  EXPECT_EQ(winner, 1u);
  sender.send_true();
  EXPECT_TRUE(receiver.has_changed());
}

}  // namespace
}  // namespace corvala
