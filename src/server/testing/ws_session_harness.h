#pragma once

// Runs one WebSocket session against the scripted backend, a manual clock, a
// recording sender and a stop signal the test sets, without a socket. The
// runtime stays behind this header so that tests compile without Asio.

#include <chrono>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "server/testing/fake_desktop_backend.h"
#include "server/ws/ws_limits.h"

namespace corvala {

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
  // The text of the `n`th message sent (from 0), as it went out.
  std::string sent_text(std::size_t n) const;
  // Sends from the `n`th on (counting from 0) report "not sent".
  void fail_sends_from(std::size_t n);

  // Sets the server's stop signal (any send is a change).
  void send_stop(bool value);
  // The session's end: its error text, or "" for a quiet end.
  std::string outcome();
  bool ended_within(std::chrono::milliseconds guard);

  void advance(std::chrono::nanoseconds duration);
  // Waits until the session has consulted the login `n` times in all.
  bool wait_login_checks(int n) const;
  // Switches to hevc-fmp4 and reads the stream reply.
  void to_hevc();
  // start(), the hello read, to_hevc(), then generation 1 delivered and read.
  void start_first_generation();
  // Moves the clock past any pacing, then asks for a frame with `reply` as the backend's answer.
  void pull(DesktopReply reply, bool hevc = false);

  // Set before start().
  std::shared_ptr<FakeDesktopBackend> backend = std::make_shared<FakeDesktopBackend>();
  std::chrono::nanoseconds frame_interval{100'000'000};
  nlohmann::json identity = {{"build", "b"}, {"hostInstance", "h"}, {"sessionId", "s"}};
  void set_login_valid(bool valid);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::size_t cursor_ = 0;
  std::optional<std::string> outcome_text_;
};

}  // namespace corvala
