// The one translation unit of the WebSocket layer: the upgrade, the socket
// reader, bounded sends and the fixed order in which a connection ends.

#include "server/ws/ws_connection.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffered_read_stream.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <cstdio>
#include <fmt/format.h>

#include "platform/clock.h"
#include "server/http/auth.h"
#include "server/http/request_guard.h"
#include "server/http/runtime.h"
#include "server/http/server_state.h"
#include "server/ws/ws_backend_calls.h"
#include "server/ws/ws_session.h"

// The WebSocket reads through a buffered stream that first gives back the bytes
// the HTTP layer read past the upgrade request; closing tears the socket down.
namespace boost::beast {

template <class Stream, class DynamicBuffer>
void teardown(role_type role, buffered_read_stream<Stream, DynamicBuffer>& stream, error_code& ec) {
  using websocket::teardown;
  teardown(role, stream.next_layer(), ec);
}

template <class Stream, class DynamicBuffer, class TeardownHandler>
void async_teardown(role_type role, buffered_read_stream<Stream, DynamicBuffer>& stream, TeardownHandler&& handler) {
  using websocket::async_teardown;
  async_teardown(role, stream.next_layer(), std::forward<TeardownHandler>(handler));
}

}  // namespace boost::beast

namespace corvala {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

constexpr const char* ORIGIN_MISMATCH = "WebSocket 来源不匹配";
constexpr const char* BROWSER_BUSY = "已有浏览器连接，请先断开原会话";
constexpr const char* END_REQUEST = R"({"type":"end"})";

using WebSocket = websocket::stream<beast::buffered_read_stream<tcp::socket, beast::flat_buffer>>;

// Runs release_connection exactly once: explicitly after the session, or when
// the connection task is dropped with the runtime.
class ConnectionGuard {
 public:
  explicit ConnectionGuard(std::shared_ptr<ServerState> state) : state_(std::move(state)) {}
  ConnectionGuard(const ConnectionGuard&) = delete;
  ConnectionGuard& operator=(const ConnectionGuard&) = delete;
  ~ConnectionGuard() { release(); }

  void release() {
    if (auto state = std::move(state_)) release_connection(*state);
  }

 private:
  std::shared_ptr<ServerState> state_;
};

// The loop asks `changed()` before every wait. A second receiver does the
// waiting, so that a wait that ends (or is cancelled) never marks a change seen
// on the one the loop asks; a wait that ends uncancelled (a change, or the loss
// of every sender) stays reported.
class ReceiverStopWatch : public WsStopWatch {
 public:
  ReceiverStopWatch(StopReceiver& receiver, StopReceiver waiter)
      : receiver_(receiver), waiter_(std::move(waiter)) {}
  bool value() const override { return receiver_.value(); }
  bool changed() const override { return reported_ || receiver_.has_changed(); }
  asio::awaitable<void> wait_changed() override {
    if (changed()) co_return;
    co_await waiter_.changed();
    auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() == asio::cancellation_type::none) reported_ = true;
  }

 private:
  StopReceiver& receiver_;
  StopReceiver waiter_;
  bool reported_ = false;
};

using WebSocketRef = std::shared_ptr<WebSocket>;

void close_socket(WebSocket& ws) {
  error_code ignored;
  beast::get_lowest_layer(ws).close(ignored);
}

// How a bounded operation ended, shared with the operation so that it may
// finish after the wait for it has been given up.
struct Race {
  explicit Race(const asio::any_io_executor& ex, std::chrono::steady_clock::duration limit) : timer(ex, limit) {}
  asio::steady_timer timer;
  bool done = false;
  error_code error;
};

// Runs one operation of the WebSocket layer under a limit. The operation owns
// the stream (and its data) and runs on its own: when the limit passes first,
// the wait is given up and the socket closed, whatever the layer does with the
// operation (it may keep one parked behind a frame of its own, and cancelling
// the socket's operations does not reach that). A closed socket ends every
// operation of the stream sooner or later; the session ends anyway.
asio::awaitable<bool> within(const WebSocketRef& ws, std::chrono::steady_clock::duration limit,
                             asio::awaitable<error_code> operation) {
  auto ex = co_await asio::this_coro::executor;
  auto race = std::make_shared<Race>(ex, limit);
  asio::co_spawn(ex, std::move(operation), [race](std::exception_ptr failure, error_code ec) {
    race->done = true;
    race->error = failure ? error_code(asio::error::operation_aborted) : ec;
    race->timer.cancel();
  });
  co_await race->timer.async_wait(asio::as_tuple(asio::use_awaitable));
  if (race->done) co_return !race->error;
  close_socket(*ws);
  co_return false;
}

template <typename Bytes>
asio::awaitable<error_code> write_message(WebSocketRef ws, Bytes bytes, bool text) {
  ws->text(text);
  auto [ec, written] = co_await ws->async_write(asio::buffer(bytes), asio::as_tuple(asio::use_awaitable));
  (void)written;
  co_return ec;
}

asio::awaitable<error_code> write_close(WebSocketRef ws) {
  auto [ec] = co_await ws->async_close(websocket::close_reason{}, asio::as_tuple(asio::use_awaitable));
  co_return ec;
}

class BeastSender : public WsSender {
 public:
  explicit BeastSender(WebSocketRef ws) : ws_(std::move(ws)) {}

  asio::awaitable<bool> send_text(std::string text) override {
    co_return co_await within(ws_, SEND_TIMEOUT, write_message(ws_, std::move(text), true));
  }

  asio::awaitable<bool> send_binary(std::vector<std::uint8_t> bytes) override {
    co_return co_await within(ws_, SEND_TIMEOUT, write_message(ws_, std::move(bytes), false));
  }

 private:
  WebSocketRef ws_;
};

// The one reader: a message at a time into the session's one-slot inbox, never
// raced against a timer (a cancelled read would leave the stream unusable). It
// holds the stream and the inbox itself, so the connection never waits for it:
// it ends once the socket is closed.
asio::awaitable<void> read_messages(WebSocketRef ws, std::shared_ptr<WsInbox> inbox) {
  beast::flat_buffer buffer;
  buffer.reserve(WS_READ_BUFFER_BYTES);
  for (;;) {
    auto [ec, size] = co_await ws->async_read(buffer, asio::as_tuple(asio::use_awaitable));
    WsIncoming item;
    if (ec == websocket::error::closed) {
      item.kind = WsIncoming::Kind::Close;
    } else if (ec) {
      item.kind = WsIncoming::Kind::End;
    } else {
      item.kind = ws->got_text() ? WsIncoming::Kind::Text : WsIncoming::Kind::Binary;
      item.payload = beast::buffers_to_string(buffer.data());
      buffer.consume(size);
    }
    const bool last = item.kind == WsIncoming::Kind::Close || item.kind == WsIncoming::Kind::End;
    auto [send_error] =
        co_await inbox->channel.async_send(error_code{}, std::move(item), asio::as_tuple(asio::use_awaitable));
    if (send_error || last) co_return;
  }
}

void configure(WebSocket& ws, const HttpResponse& answer, const std::shared_ptr<WsInbox>& inbox) {
  ws.read_message_max(WS_MAX_MESSAGE_BYTES);
  ws.auto_fragment(false);
  websocket::permessage_deflate no_deflate;
  no_deflate.server_enable = false;
  no_deflate.client_enable = false;
  ws.set_option(no_deflate);
  // The request guard's headers go on the handshake answer as well.
  ws.set_option(websocket::stream_base::decorator([answer](websocket::response_type& response) {
    for (const auto& field : answer) response.set(field.name_string(), field.value());
  }));
  ws.control_callback([inbox](websocket::frame_type kind, beast::string_view) {
    if (kind == websocket::frame_type::ping) inbox->report_control(WsIncoming::Kind::Ping);
    if (kind == websocket::frame_type::pong) inbox->report_control(WsIncoming::Kind::Pong);
  });
}

WsSessionContext session_context(const std::shared_ptr<ServerState>& state, const std::string& token,
                                 const asio::any_io_executor& blocking) {
  WsSessionContext ctx;
  ctx.backend = state->backend;
  ctx.blocking = blocking;
  ctx.timer = std::make_shared<WsTimer>(state->clock);
  ctx.wall_clock = system_wall_clock();
  ctx.frame_interval = state->frame_interval;
  ctx.session_valid = [state, token] { return is_session_valid(*state, token); };
  ctx.identity = host_identity(state->instance_id, token);
  return ctx;
}

asio::awaitable<void> run_ws_connection(tcp::socket socket, HttpRequest request, HttpResponse answer,
                                        std::string buffered, std::shared_ptr<ServerState> state,
                                        std::string token, std::shared_ptr<SemaphorePermit> permit,
                                        asio::any_io_executor blocking) {
  auto ex = co_await asio::this_coro::executor;
  auto inbox = std::make_shared<WsInbox>(ex);
  auto ws = std::make_shared<WebSocket>(std::move(socket));
  auto& early = ws->next_layer().buffer();
  early.commit(asio::buffer_copy(early.prepare(buffered.size()), asio::buffer(buffered)));
  configure(*ws, answer, inbox);
  auto [accept_error] = co_await ws->async_accept(request, asio::as_tuple(asio::use_awaitable));
  if (accept_error) co_return;  // the hand-over failed: the slot comes back silently

  StopReceiver stop = state->stop_tx.subscribe();
  StopReceiver stop_waiter = state->stop_tx.subscribe();
  if (stop.value()) co_return;  // closes without a Close frame; no "end"
  state->browser_connected.store(true);
  ConnectionGuard guard(state);

  asio::co_spawn(ex, read_messages(ws, inbox), asio::detached);
  BeastSender sender(ws);
  ReceiverStopWatch watch(stop, std::move(stop_waiter));
  const WsSessionContext ctx = session_context(state, token, blocking);
  WsOutcome outcome = co_await run_session(ctx, *inbox, sender, watch);

  guard.release();
  if (outcome.error) {
    nlohmann::json message = {{"message", *outcome.error}, {"type", "error"}};
    co_await send_json(sender, message);
  }
  co_await within(ws, CLOSE_TIMEOUT, write_close(ws));
  inbox->channel.cancel();  // a reader waiting on the full slot gives up
  inbox->channel.close();
  close_socket(*ws);
  permit->release();
}

}  // namespace

void release_connection(ServerState& state) {
  DesktopReply reply = std::unexpected(std::string(BACKEND_FAULT_TEXT));
  try {
    reply = state.backend->handle_request(END_REQUEST);
  } catch (...) {
  }
  if (!reply) {
    std::string line = fmt::format("Corvala cleanup: {}\n", reply.error());
    std::fwrite(line.data(), 1, line.size(), stderr);
  }
  state.browser_connected.store(false);
}

asio::awaitable<HttpReply> handle_ws_upgrade(RequestContext& context) {
  const auto& state = context.state;
  if (!is_same_origin(context.request)) co_return HttpReply{json_error(403, ORIGIN_MISMATCH), {}};
  auto token = authenticate_request(*state, context.request);
  if (!token) co_return HttpReply{json_error(401, LOGIN_FIRST_TEXT), {}};
  auto permit = state->browser_slot.try_acquire();
  if (!permit) co_return HttpReply{json_error(409, BROWSER_BUSY), {}};

  auto held = std::make_shared<SemaphorePermit>(std::move(*permit));
  auto strand = asio::make_strand(context.runtime.worker_context());
  auto blocking = context.runtime.blocking();
  WsTakeOver take_over = [state, token = std::move(*token), held, strand, blocking](
                             tcp::socket socket, HttpRequest request, HttpResponse answer, std::string buffered) {
    asio::co_spawn(strand,
                   run_ws_connection(std::move(socket), std::move(request), std::move(answer), std::move(buffered),
                                     state, token, held, blocking),
                   asio::detached);
  };
  HttpResponse answer(http::status::switching_protocols, context.request.version());
  co_return HttpReply{std::move(answer), std::move(take_over)};
}

}  // namespace corvala
