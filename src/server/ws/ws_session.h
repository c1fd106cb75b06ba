#pragma once

// The session of the one browser connected on "/ws": what it reads, what it
// sends, the time limits it keeps, and its entry point `run_session`.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "desktop/desktop_backend.h"
#include "platform/clock.h"
#include "server/ws/ws_timer.h"
#include "server/ws/ws_limits.h"

namespace corvala {

// The one-slot hand-over from the socket reader to the session. Used on the
// connection's strand only. Ping and Pong frames are reported from inside a
// read; when the slot is taken they are counted in `missed_control` instead,
// so that none is lost for the rate window and the activity time-out.
struct WsInbox {
  using Channel = boost::asio::experimental::channel<void(boost::system::error_code, WsIncoming)>;
  explicit WsInbox(const boost::asio::any_io_executor& ex) : channel(ex, 1) {}
  void report_control(WsIncoming::Kind kind);

  Channel channel;
  std::uint64_t missed_control = 0;
};

// The sending side of the socket. Each call is bounded by SEND_TIMEOUT and
// answers whether the message went out in time.
class WsSender {
 public:
  virtual ~WsSender() = default;
  virtual boost::asio::awaitable<bool> send_text(std::string text) = 0;
  virtual boost::asio::awaitable<bool> send_binary(std::vector<std::uint8_t> bytes) = 0;
};

// The server's stop signal as one session sees it.
class WsStopWatch {
 public:
  virtual ~WsStopWatch() = default;
  // The signal's value now.
  virtual bool value() const = 0;
  // A change (or the loss of every sender) happened since the session subscribed.
  virtual bool changed() const = 0;
  // Completes at the next change; at once when `changed()` is already true.
  // Throws on cancellation.
  virtual boost::asio::awaitable<void> wait_changed() = 0;
};

// Everything a session needs of the server.
struct WsSessionContext {
  std::shared_ptr<DesktopBackend> backend;
  boost::asio::any_io_executor blocking;  // runs handle_request
  std::shared_ptr<WsTimer> timer;  // on the server's monotonic clock
  std::shared_ptr<WallClock> wall_clock;
  std::chrono::nanoseconds frame_interval{100'000'000};
  std::function<bool()> session_valid;  // the login of this connection is still live
  nlohmann::json identity;              // HostIdentity of this login
};

// How a session ended: quietly (no text) or failed with the text sent to the browser.
struct WsOutcome {
  std::optional<std::string> error;
};

boost::asio::awaitable<WsOutcome> run_session(const WsSessionContext& ctx, WsInbox& inbox,
                                              WsSender& sender, WsStopWatch& stop);

}  // namespace corvala
