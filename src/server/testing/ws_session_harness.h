#pragma once

// Runs one WebSocket session against the scripted backend, a manual clock, a
// recording sender and a stop signal the test sets, without a socket.

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/fake_clock.h"
#include "server/testing/fake_desktop_backend.h"
#include "server/ws_session.h"

namespace corvala {

// What the session sent, in order.
class RecordingSender : public WsSender {
 public:
  struct Sent {
    bool binary = false;
    std::string data;
  };

  boost::asio::awaitable<bool> send_text(std::string text) override;
  boost::asio::awaitable<bool> send_binary(std::vector<std::uint8_t> bytes) override;

  // Sends from the `n`th on (counting from 0) report "not sent".
  void fail_from(std::size_t n);
  std::vector<Sent> sent() const;
  bool wait_for(std::size_t n, std::chrono::milliseconds guard = std::chrono::seconds(10)) const;

 private:
  bool record(bool binary, std::string data);

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<Sent> sent_;
  std::size_t fail_from_ = SIZE_MAX;
};

class ManualStopWatch : public WsStopWatch {
 public:
  bool value() const override;
  bool changed() const override;
  boost::asio::awaitable<void> wait_changed() override;
  void send(bool value);

 private:
  struct Waiter;
  mutable std::mutex mutex_;
  bool value_ = false;
  bool changed_ = false;
  std::vector<std::weak_ptr<Waiter>> waiters_;
};

// A video packet as the encoder writes it: a reset packet carries ftyp and moov
// before its fragment, and diagnostics when `diagnostics` is set.
std::vector<std::uint8_t> test_video_packet(bool reset, std::optional<std::uint64_t> media_epoch = 1234,
                                            bool diagnostics = true);
// The fMP4 bytes of test_video_packet.
std::vector<std::uint8_t> test_fmp4(bool reset);

class WsSessionHarness {
 public:
  WsSessionHarness();
  ~WsSessionHarness();

  // Starts the session and waits until it has greeted the browser and run its
  // first tick, or ended.
  void start();
  void push(WsIncoming::Kind kind, std::string payload = {});
  void push_json(const nlohmann::json& message) { push(WsIncoming::Kind::Text, message.dump()); }

  // The next message the test has not read yet (waits for it); parsed for text.
  nlohmann::json next_json();
  std::string next_binary();
  // Messages sent so far that the test has not read.
  std::size_t unread() const;

  // The session's end: its error text, or "" for a quiet end.
  std::string outcome();
  bool ended_within(std::chrono::milliseconds guard);

  void advance(std::chrono::nanoseconds duration) { clock->advance(duration); }
  // Switches to hevc-fmp4 and reads the stream reply.
  void to_hevc();
  // Moves the clock past any pacing, then asks for a frame with `reply` as the backend's answer.
  void pull(DesktopReply reply, bool hevc = false);
  // Waits until the session has consulted the login `n` times in all.
  bool wait_login_checks(int n) const;

  std::shared_ptr<FakeDesktopBackend> backend = std::make_shared<FakeDesktopBackend>();
  std::shared_ptr<ManualWsClock> clock = std::make_shared<ManualWsClock>();
  std::shared_ptr<FakeWallClock> wall = std::make_shared<FakeWallClock>();
  std::chrono::nanoseconds frame_interval{100'000'000};
  std::atomic<bool> login_valid{true};
  nlohmann::json identity = {{"build", "b"}, {"hostInstance", "h"}, {"sessionId", "s"}};
  RecordingSender sender;
  ManualStopWatch stop;

 private:
  boost::asio::io_context io_;
  boost::asio::thread_pool pool_{2};
  boost::asio::strand<boost::asio::io_context::executor_type> strand_;
  std::unique_ptr<WsInbox> inbox_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
  std::vector<std::thread> threads_;
  WsSessionContext ctx_;
  std::promise<WsOutcome> promise_;
  std::future<WsOutcome> outcome_;
  mutable std::atomic<int> login_checks_{0};
  std::size_t cursor_ = 0;
  std::optional<std::string> outcome_text_;
};

}  // namespace corvala
