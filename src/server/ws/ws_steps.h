#pragma once

// The state of one running session and the steps of its loop (internal to the
// WebSocket session's translation units).

#include <cstdint>
#include <deque>
#include <expected>
#include <optional>
#include <string>

#include "protocol/client_message.h"
#include "server/ws/ws_session.h"

namespace corvala {

// The per-session delivery counters of the HEVC stream.
struct MediaDelivery {
  double last_send_ms = 0;
  double backend_ms = 0;
  double request_gap_ms = 0;
  std::uint64_t packets_delivered = 0;
  std::uint64_t empty_polls = 0;
};

// {"backendMs","emptyPolls","lastSendMs","packetsDelivered","requestGapMs"}.
nlohmann::json media_delivery_to_json(const MediaDelivery& delivery);

// How one step of the loop ended.
struct Step {
  enum class Kind { Continue, Finished, Failed };
  Kind kind = Kind::Continue;
  std::string text;

  static Step next() { return {}; }
  static Step quiet() { return {Kind::Finished, {}}; }
  static Step fail(std::string text) { return {Kind::Failed, std::move(text)}; }
  bool goes_on() const { return kind == Kind::Continue; }
};

struct WsSession {
  const WsSessionContext& ctx;
  WsSender& sender;
  WsStopWatch& stop;
  WsInbox& inbox;
  // Browser messages taken from the inbox and not handled yet, oldest first.
  std::deque<WsIncoming> pending;

  MonotonicInstant next_tick{};
  MonotonicInstant last_activity{};
  MonotonicInstant rate_window_start{};
  std::uint32_t message_count = 0;
  std::uint32_t input_count = 0;
  std::uint32_t media_count = 0;
  MonotonicInstant format_window_start{};
  std::uint32_t format_switches = 0;
  std::uint32_t generation = 0;
  bool control_on = false;
  bool video_ready = false;
  bool hevc_mode = false;
  bool init_delivered = false;
  std::optional<MonotonicInstant> video_lease;
  MonotonicInstant last_frame_request{};
  std::optional<MonotonicInstant> previous_video_request;
  MonotonicInstant backend_started{};
  MonotonicInstant send_started{};
  MediaDelivery delivery;

  MonotonicInstant now() const { return ctx.timer->now(); }

  // Desktop requests of this session.
  boost::asio::awaitable<DesktopReply> backend(const nlohmann::json& request);
  boost::asio::awaitable<std::expected<nlohmann::json, std::string>> backend_json(
      const nlohmann::json& request);
  boost::asio::awaitable<bool> send(const nlohmann::json& value);
  // Switches control off at the backend; an error text ends the session.
  boost::asio::awaitable<std::expected<void, std::string>> backend_control_off();
};

// Handles one item from the socket as the loop does: activity, rate windows,
// checks and dispatch.
boost::asio::awaitable<Step> handle_socket_item(WsSession& s, WsIncoming item);
// A Text message that reads as pointer, button, scroll, key or text.
bool is_input_item(const WsIncoming& item);
// Moves the next item the reader has handed over into `pending` when it is empty, without waiting.
void take_ready(WsSession& s);

// Media delivery.
boost::asio::awaitable<Step> handle_frame_request(WsSession& s);
boost::asio::awaitable<Step> handle_stream_request(WsSession& s, StreamFormat format);

// Input control.
boost::asio::awaitable<Step> handle_control_request(WsSession& s, const client::Control& request);
boost::asio::awaitable<Step> handle_video_ready(WsSession& s, std::uint32_t generation);
boost::asio::awaitable<Step> check_video_lease(WsSession& s);
boost::asio::awaitable<Step> handle_release(WsSession& s);
boost::asio::awaitable<Step> handle_input(WsSession& s, const ClientMessage& message);

// {"type":type} and {"type":type, member:value}. Messages are built by plain
// functions: g++ 12 miscompiles braced JSON lists held across a co_await.
nlohmann::json tagged(const char* type);
nlohmann::json tagged(const char* type, const char* member, nlohmann::json value);
// {"type":"control","enabled":false}
nlohmann::json control_off_message();
// `object` is an object whose member `name` is the JSON value true.
bool is_json_true(const nlohmann::json& object, const char* name);
// The status object's "ready" and "capture" are both the JSON value true.
bool status_ready_and_capturing(const nlohmann::json& status);

}  // namespace corvala
