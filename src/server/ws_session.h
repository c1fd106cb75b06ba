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
#include "server/ws_clock.h"

namespace corvala {

// Bounds every Text and Binary message to the browser.
inline constexpr std::chrono::seconds SEND_TIMEOUT{3};
// Bounds the Close frame that ends a connection.
inline constexpr std::chrono::seconds CLOSE_TIMEOUT{1};
inline constexpr std::chrono::seconds SESSION_TICK{1};
inline constexpr std::chrono::seconds ACTIVITY_TIMEOUT{15};
inline constexpr std::chrono::seconds RATE_WINDOW{1};
inline constexpr std::uint32_t RATE_LIMIT_MESSAGES = 480;
inline constexpr std::uint32_t RATE_LIMIT_INPUT = 240;
inline constexpr std::uint32_t RATE_LIMIT_MEDIA = 240;
inline constexpr std::chrono::seconds VIDEO_LEASE{3};
inline constexpr std::chrono::seconds FORMAT_SWITCH_WINDOW{10};
inline constexpr std::uint32_t FORMAT_SWITCH_LIMIT = 4;
inline constexpr std::chrono::milliseconds JPEG_MIN_INTERVAL{50};
inline constexpr std::chrono::milliseconds HEVC_REQUEST_GAP{4};
inline constexpr std::size_t MAX_JPEG_FRAME_BYTES = 16'777'216;
inline constexpr std::size_t WS_MAX_MESSAGE_BYTES = 8192;
inline constexpr std::size_t WS_READ_BUFFER_BYTES = 8192;

// One item of the browser's side of the socket, as the reader hands it over.
struct WsIncoming {
  enum class Kind { Text, Binary, Ping, Pong, Close, End };
  Kind kind = Kind::End;
  std::string payload;
};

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
  std::shared_ptr<WsClock> clock;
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
