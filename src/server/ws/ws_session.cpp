#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <deque>
#include <random>
#include <type_traits>

#include "server/ws/ws_backend_calls.h"
#include "server/ws/ws_steps.h"

namespace corvala {

namespace asio = boost::asio;
using nlohmann::json;

namespace {

constexpr const char* LOGIN_GONE = "会话已退出或过期，请重新登录";
constexpr const char* IDLE_TIMEOUT = "连接超时，已释放鼠标键盘";
constexpr const char* TOO_MANY_INPUT = "输入请求过快，已断开连接";
constexpr const char* TOO_MANY_MEDIA = "媒体/会话请求过快，已断开连接";
constexpr const char* BINARY_REFUSED = "客户端只能发送 JSON 控制消息";
constexpr const char* LOGIN_INVALID = "会话已失效";

// Which source each loop iteration looks at first; any uniform choice serves.
unsigned random_start() {
  thread_local std::minstd_rand generator{std::random_device{}()};
  return std::uniform_int_distribution<unsigned>(0, 2)(generator);
}

json hello_message(const WsSessionContext& ctx, json status, const std::vector<std::string>& formats) {
  return {{"type", "hello"},
          {"status", std::move(status)},
          {"formats", formats},
          {"capabilities", {{"controlProtocol", 2}, {"videoPrefetch", 3}, {"generationEpoch", true}}},
          {"identity", ctx.identity}};
}

asio::awaitable<Step> handle_ping(WsSession& s, std::optional<std::uint64_t> client_time) {
  auto reply = co_await s.backend_json(tagged("status"));
  if (!reply) co_return Step::fail(std::move(reply.error()));
  json status = std::move(*reply);
  if (!status.is_object()) co_return Step::fail(std::string(BACKEND_REPLY_INVALID_TEXT));
  status["videoGeneration"] = s.generation;
  status["mediaDelivery"] = media_delivery_to_json(s.delivery);
  if (s.control_on && !is_json_true(status, "control")) {
    s.control_on = false;
    // Input the desktop carried out after its reply may have failed since.
    json notice = control_off_message();
    if (auto failed = status.find("inputError"); failed != status.end() && failed->is_string()) {
      notice["error"] = *failed;
    }
    if (!co_await s.send(notice)) co_return Step::quiet();
  }
  json message = {{"type", "status"},
                  {"status", std::move(status)},
                  {"clientTime", client_time ? json(*client_time) : json(nullptr)},
                  {"serverTime", s.ctx.wall_clock->unix_millis()}};
  if (!co_await s.send(message)) co_return Step::quiet();
  co_return Step::next();
}

template <class... Handlers>
struct Overloaded : Handlers... {
  using Handlers::operator()...;
};

// The step of each kind; every input kind goes the one way of input.
asio::awaitable<Step> dispatch(WsSession& s, const ClientMessage& message) {
  auto step = std::visit(
      Overloaded{
          [&](const client::Frame&) { return handle_frame_request(s); },
          [&](const client::Stream& stream) { return handle_stream_request(s, stream.format); },
          [&](const client::VideoReady& ready) { return handle_video_ready(s, ready.generation); },
          [&](const client::Ping& ping) { return handle_ping(s, ping.client_time); },
          [&](const client::Control& control) { return handle_control_request(s, control); },
          [&](const client::Release&) { return handle_release(s); },
          [&]<client::InputKind Input>(const Input&) { return handle_input(s, message); },
      },
      message);
  co_return co_await std::move(step);
}

asio::awaitable<Step> on_text(WsSession& s, const std::string& text) {
  auto message = parse_client_message(text);
  if (!message) co_return Step::fail(std::string(INVALID_MESSAGE_TEXT));
  if (auto checked = check_client_message(*message); !checked) co_return Step::fail(checked.error());
  if (is_input(*message)) {
    ++s.input_count;
  } else {
    ++s.media_count;
  }
  if (s.input_count > RATE_LIMIT_INPUT) co_return Step::fail(TOO_MANY_INPUT);
  if (s.media_count > RATE_LIMIT_MEDIA) co_return Step::fail(TOO_MANY_MEDIA);
  if (!s.ctx.session_valid()) co_return Step::fail(LOGIN_INVALID);
  co_return co_await dispatch(s, *message);
}

}  // namespace

asio::awaitable<Step> handle_socket_item(WsSession& s, WsIncoming item) {
  if (item.kind == WsIncoming::Kind::End) co_return Step::quiet();
  auto now = s.now();
  s.last_activity = now;
  if (now - s.rate_window_start >= RATE_WINDOW) {
    s.rate_window_start = now;
    s.message_count = 1;
    s.input_count = 0;
    s.media_count = 0;
  } else if (++s.message_count > RATE_LIMIT_MESSAGES) {
    co_return Step::fail(TOO_MANY_INPUT);
  }
  switch (item.kind) {
    case WsIncoming::Kind::Text: co_return co_await on_text(s, item.payload);
    case WsIncoming::Kind::Binary: co_return Step::fail(BINARY_REFUSED);
    case WsIncoming::Kind::Close: co_return Step::quiet();
    default: co_return Step::next();  // Ping and Pong: the socket layer answers them
  }
}

bool is_input_item(const WsIncoming& item) {
  if (item.kind != WsIncoming::Kind::Text) return false;
  auto message = parse_client_message(item.payload);
  return message && is_input(*message);
}

void take_ready(WsSession& s) {
  if (s.pending.empty()) {
    s.inbox.channel.try_receive([&s](boost::system::error_code ec, WsIncoming item) {
      if (!ec) s.pending.push_back(std::move(item));
    });
  }
  for (; s.inbox.missed_control > 0; --s.inbox.missed_control) {
    s.pending.push_back({WsIncoming::Kind::Ping, {}});
  }
}

namespace {

asio::awaitable<Step> on_tick(WsSession& s) {
  s.next_tick += SESSION_TICK;
  if (!s.ctx.session_valid()) co_return Step::fail(LOGIN_GONE);
  // A message that waits to be taken is activity: the browser sent it, and
  // only the host's own slowness has kept the loop from it.
  if (!s.pending.empty() || s.inbox.channel.ready() || s.inbox.missed_control > 0) s.last_activity = s.now();
  if (s.now() - s.last_activity > ACTIVITY_TIMEOUT) co_return Step::fail(IDLE_TIMEOUT);
  co_return co_await check_video_lease(s);
}

// Waits until a source may be ready. Nothing is lost when another source wins:
// a message that arrived meanwhile is kept in `pending`.
asio::awaitable<void> wait_for_any(WsSession& s) {
  auto ex = co_await asio::this_coro::executor;
  auto [order, receive_error, item, tick_error, stop_error] =
      co_await asio::experimental::make_parallel_group(
          s.inbox.channel.async_receive(asio::deferred),
          asio::co_spawn(ex, s.ctx.timer->wait_until(s.next_tick), asio::deferred),
          asio::co_spawn(ex, s.stop.wait_changed(), asio::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  (void)order;
  (void)tick_error;
  (void)stop_error;
  if (!receive_error) {
    s.pending.push_back(std::move(item));
  } else if (receive_error == asio::experimental::error::channel_closed) {
    s.pending.push_back({WsIncoming::Kind::End, {}});
  }
}

asio::awaitable<Step> session_loop(WsSession& s) {
  for (;;) {
    take_ready(s);
    const bool ready[3] = {s.stop.changed(), s.now() >= s.next_tick, !s.pending.empty()};
    if (!ready[0] && !ready[1] && !ready[2]) {
      co_await wait_for_any(s);
      continue;
    }
    unsigned start = random_start();
    unsigned source = start;
    while (!ready[source]) source = (source + 1) % 3;
    Step step;
    if (source == 0) {
      step = Step::quiet();
    } else if (source == 1) {
      step = co_await on_tick(s);
    } else {
      WsIncoming item = std::move(s.pending.front());
      s.pending.pop_front();
      step = co_await handle_socket_item(s, std::move(item));
    }
    if (!step.goes_on()) co_return step;
  }
}

std::optional<std::vector<std::string>> offered_formats(DesktopBackend& backend) {
  try {
    return backend.offered_formats();
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace

void WsInbox::report_control(WsIncoming::Kind kind) {
  if (!channel.try_send(boost::system::error_code{}, WsIncoming{kind, {}})) ++missed_control;
}

asio::awaitable<DesktopReply> WsSession::backend(const json& request) {
  co_return co_await call_backend(ctx.backend, ctx.blocking, request);
}

asio::awaitable<std::expected<json, std::string>> WsSession::backend_json(const json& request) {
  co_return co_await call_backend_json(ctx.backend, ctx.blocking, request);
}

asio::awaitable<bool> WsSession::send(const json& value) { co_return co_await send_json(sender, value); }

asio::awaitable<std::expected<void, std::string>> WsSession::backend_control_off() {
  auto reply = co_await backend_json(tagged("control", "enabled", false));
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  co_return std::expected<void, std::string>{};
}

json tagged(const char* type) {
  json value = json::object();
  value["type"] = type;
  return value;
}

json tagged(const char* type, const char* member, json value) {
  json object = tagged(type);
  object[member] = std::move(value);
  return object;
}

json control_off_message() { return tagged("control", "enabled", false); }

bool is_json_true(const json& object, const char* name) {
  if (!object.is_object()) return false;
  auto it = object.find(name);
  return it != object.end() && it->is_boolean() && it->get<bool>();
}

bool status_ready_and_capturing(const json& status) {
  return is_json_true(status, "ready") && is_json_true(status, "capture");
}

asio::awaitable<WsOutcome> run_session(const WsSessionContext& ctx, WsInbox& inbox, WsSender& sender,
                                       WsStopWatch& stop) {
  WsSession s{ctx, sender, stop, inbox};
  auto begun = co_await s.backend_json(tagged("begin"));
  if (!begun) co_return WsOutcome{std::move(begun.error())};
  auto status = co_await s.backend_json(tagged("status"));
  if (!status) co_return WsOutcome{std::move(status.error())};
  auto formats = offered_formats(*ctx.backend);
  if (!formats) co_return WsOutcome{std::string(BACKEND_FAULT_TEXT)};
  if (!co_await s.send(hello_message(ctx, std::move(*status), *formats))) co_return WsOutcome{};

  auto now = s.now();
  s.next_tick = s.last_activity = s.rate_window_start = now;
  s.format_window_start = s.last_frame_request = s.backend_started = s.send_started = now;
  Step end = co_await session_loop(s);
  if (end.kind == Step::Kind::Failed) co_return WsOutcome{std::move(end.text)};
  co_return WsOutcome{};
}

}  // namespace corvala
