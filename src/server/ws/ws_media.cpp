// Pictures on demand: JPEG images in jpeg mode, numbered HEVC generations in
// hevc-fmp4 mode, and the switch between the two.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdio>
#include <fmt/format.h>
#include <limits>

#include "protocol/video_packet_validation.h"
#include "server/ws/ws_backend_calls.h"
#include "server/ws/ws_steps.h"

namespace corvala {

namespace asio = boost::asio;
using nlohmann::json;

namespace {

constexpr const char* FRAME_TOO_LARGE = "画面数据过大";
constexpr const char* GENERATIONS_EXHAUSTED = "视频代次已耗尽，请重新连接";
constexpr const char* MISSING_INIT_SEGMENT = "HEVC 视频缺少初始化分片";
constexpr const char* SWITCHING_TOO_FAST = "画面格式切换过快，请重新连接";

void add_saturating(std::uint64_t& counter) {
  if (counter != std::numeric_limits<std::uint64_t>::max()) ++counter;
}

// Waits until `due`; true when the stop signal changed first. Waits for the
// browser's next message too when `read_socket` is set; it lands in `pending`.
asio::awaitable<bool> wait_until_or_stopped(WsSession& s, MonotonicInstant due, bool read_socket) {
  auto ex = co_await asio::this_coro::executor;
  if (!read_socket) {
    auto [order, sleep_error, stop_error] =
        co_await asio::experimental::make_parallel_group(
            asio::co_spawn(ex, s.ctx.timer->wait_until(due), asio::deferred),
            asio::co_spawn(ex, s.stop.wait_changed(), asio::deferred))
            .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    (void)sleep_error;
    co_return order[0] == 1 && !stop_error;
  }
  auto [order, receive_error, item, sleep_error, stop_error] =
      co_await asio::experimental::make_parallel_group(
          s.inbox.channel.async_receive(asio::deferred),
          asio::co_spawn(ex, s.ctx.timer->wait_until(due), asio::deferred),
          asio::co_spawn(ex, s.stop.wait_changed(), asio::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  (void)sleep_error;
  if (!receive_error) {
    s.pending.push_back(std::move(item));
  } else if (receive_error == asio::experimental::error::channel_closed) {
    s.pending.push_back({WsIncoming::Kind::End, {}});
  }
  co_return order[0] == 2 && !stop_error;
}

// The pacing wait of a JPEG frame request. It limits pictures, not input: input
// messages that arrive meanwhile are handled at once, in order, exactly as the
// loop would handle them after the picture. The first message of any other kind
// stops this, and it and all later ones wait until the picture request is done,
// so the order of the control protocol stays as it was. Ends early (with the
// step to end the session with) at a change of the stop signal or when handling
// an input message ends the session.
asio::awaitable<std::optional<Step>> jpeg_pacing_wait(WsSession& s, MonotonicInstant due) {
  for (;;) {
    if (s.stop.changed()) co_return Step::quiet();
    take_ready(s);
    if (!s.pending.empty() && is_input_item(s.pending.front())) {
      WsIncoming item = std::move(s.pending.front());
      s.pending.pop_front();
      Step step = co_await handle_socket_item(s, std::move(item));
      if (!step.goes_on()) co_return step;
      continue;
    }
    if (s.now() >= due) co_return std::nullopt;
    if (co_await wait_until_or_stopped(s, due, s.pending.empty())) co_return Step::quiet();
  }
}

void write_video_reset_line(std::uint32_t generation, const json& message) {
  auto member = [&message](const char* name) {
    auto it = message.find(name);
    return it == message.end() ? std::string("null") : compact_json(*it);
  };
  std::string line = fmt::format("CORVALA_VIDEO_RESET generation={} diagnostics={} delivery={}\n",
                                 generation, member("diagnostics"), member("deliveryDiagnostics"));
  std::fwrite(line.data(), 1, line.size(), stderr);  // one locked write; errors ignored
}

json video_message(const WsSession& s, const VideoHeader& header) {
  json message = {{"type", "video"},        {"generation", s.generation}, {"reset", header.reset},
                  {"codec", header.codec},  {"width", header.width},      {"height", header.height},
                  {"fps", header.fps},      {"bitrate", header.bitrate},  {"hardware", header.hardware}};
  if (header.media_epoch) {
    message["mediaEpoch"] = *header.media_epoch;
  } else if (header.diagnostics) {
    message["mediaEpoch"] = header.diagnostics->media_epoch;
  }
  if (header.diagnostics) message["diagnostics"] = reset_diagnostics_to_json(*header.diagnostics);
  return message;
}

// Control goes off at the backend and, if the browser held it, the browser is told.
asio::awaitable<Step> drop_control(WsSession& s) {
  if (!s.control_on) co_return Step::next();
  s.control_on = false;
  if (auto off = co_await s.backend_control_off(); !off) co_return Step::fail(std::move(off.error()));
  if (!co_await s.send(control_off_message())) co_return Step::quiet();
  co_return Step::next();
}

asio::awaitable<Step> deliver_jpeg_frame(WsSession& s, std::vector<std::uint8_t> bytes) {
  if (s.stop.value() || !s.ctx.session_valid()) co_return Step::quiet();
  if (bytes.size() > MAX_JPEG_FRAME_BYTES) co_return Step::fail(FRAME_TOO_LARGE);
  if (!bytes.empty()) {
    if (!co_await s.sender.send_binary(std::move(bytes))) co_return Step::quiet();
    s.video_ready = true;
    co_return Step::next();
  }
  s.video_ready = false;
  if (Step step = co_await drop_control(s); !step.goes_on()) co_return step;
  auto status = co_await s.backend_json(tagged("status"));
  if (!status) co_return Step::fail(std::move(status.error()));
  if (!co_await s.send(tagged("waiting", "status", std::move(*status)))) co_return Step::quiet();
  co_return Step::next();
}

asio::awaitable<Step> deliver_empty_video(WsSession& s) {
  add_saturating(s.delivery.empty_polls);
  auto status = co_await s.backend_json(tagged("status"));
  if (!status) co_return Step::fail(std::move(status.error()));
  if (!status_ready_and_capturing(*status)) {
    s.video_ready = false;
    s.init_delivered = false;
    s.video_lease.reset();
    if (Step step = co_await drop_control(s); !step.goes_on()) co_return step;
  }
  if (!co_await s.send(tagged("video_wait", "status", std::move(*status)))) co_return Step::quiet();
  co_return Step::next();
}

asio::awaitable<Step> deliver_video_packet(WsSession& s, const std::vector<std::uint8_t>& bytes) {
  if (s.stop.value() || !s.ctx.session_valid()) co_return Step::quiet();
  if (bytes.empty()) co_return co_await deliver_empty_video(s);
  auto packet = validate_video_packet(bytes);
  if (!packet) co_return Step::fail(std::move(packet.error()));
  const VideoHeader& header = packet->header;
  if (header.reset) {
    if (s.generation == std::numeric_limits<std::uint32_t>::max()) co_return Step::fail(GENERATIONS_EXHAUSTED);
    ++s.generation;
    s.video_lease.reset();
    s.control_on = false;
    s.video_ready = false;
    if (auto off = co_await s.backend_control_off(); !off) co_return Step::fail(std::move(off.error()));
  } else if (!s.init_delivered) {
    co_return Step::fail(MISSING_INIT_SEGMENT);
  }
  json message = video_message(s, header);
  if (header.reset) {
    json delivery = media_delivery_to_json(s.delivery);
    delivery["packetBytes"] = packet->fmp4.size();
    message["deliveryDiagnostics"] = std::move(delivery);
    write_video_reset_line(s.generation, message);
  }
  s.send_started = s.now();
  if (!co_await s.send(message)) co_return Step::quiet();
  std::vector<std::uint8_t> fmp4(packet->fmp4.begin(), packet->fmp4.end());
  if (!co_await s.sender.send_binary(std::move(fmp4))) co_return Step::quiet();
  s.delivery.last_send_ms = elapsed_ms(s.send_started, s.now()).value_or(0);
  add_saturating(s.delivery.packets_delivered);
  s.init_delivered = true;
  co_return Step::next();
}

asio::awaitable<Step> handle_jpeg_frame(WsSession& s) {
  auto interval = std::max<std::chrono::nanoseconds>(s.ctx.frame_interval, JPEG_MIN_INTERVAL);
  if (auto ended = co_await jpeg_pacing_wait(s, s.last_frame_request + interval)) co_return std::move(*ended);
  s.last_frame_request = s.now();
  auto reply = co_await s.backend(tagged("frame"));
  if (!reply) co_return Step::fail(std::move(reply.error()));
  co_return co_await deliver_jpeg_frame(s, std::move(*reply));
}

asio::awaitable<Step> handle_video_frame(WsSession& s) {
  auto arrival = s.now();
  s.delivery.request_gap_ms = elapsed_ms(s.previous_video_request, arrival).value_or(0);
  s.previous_video_request = arrival;
  auto due = s.last_frame_request + HEVC_REQUEST_GAP;
  if (arrival < due) co_await s.ctx.timer->wait_until(due);
  s.last_frame_request = s.backend_started = s.now();
  auto reply = co_await s.backend(tagged("video_packet"));
  if (!reply) co_return Step::fail(std::move(reply.error()));
  s.delivery.backend_ms = elapsed_ms(s.backend_started, s.now()).value_or(0);
  co_return co_await deliver_video_packet(s, *reply);
}

}  // namespace

json media_delivery_to_json(const MediaDelivery& delivery) {
  return {{"backendMs", delivery.backend_ms},
          {"emptyPolls", delivery.empty_polls},
          {"lastSendMs", delivery.last_send_ms},
          {"packetsDelivered", delivery.packets_delivered},
          {"requestGapMs", delivery.request_gap_ms}};
}

asio::awaitable<Step> handle_frame_request(WsSession& s) {
  if (s.hevc_mode) co_return co_await handle_video_frame(s);
  co_return co_await handle_jpeg_frame(s);
}

asio::awaitable<Step> handle_stream_request(WsSession& s, StreamFormat format) {
  auto now = s.now();
  if (now - s.format_window_start < FORMAT_SWITCH_WINDOW) {
    if (++s.format_switches > FORMAT_SWITCH_LIMIT) co_return Step::fail(SWITCHING_TOO_FAST);
  } else {
    s.format_window_start = now;
    s.format_switches = 1;
  }
  s.control_on = false;
  s.video_ready = false;
  s.init_delivered = false;
  s.video_lease.reset();
  if (auto off = co_await s.backend_control_off(); !off) co_return Step::fail(std::move(off.error()));
  std::string name(stream_format_name(format));
  auto switched = co_await s.backend_json(tagged("stream", "format", name));
  if (!switched) co_return Step::fail(std::move(switched.error()));
  s.hevc_mode = format == StreamFormat::HevcFmp4;
  if (!co_await s.send(tagged("stream", "format", name))) co_return Step::quiet();
  co_return Step::next();
}

}  // namespace corvala
