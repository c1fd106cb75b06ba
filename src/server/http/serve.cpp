#include "server/http/serve.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/read_size.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/write.hpp>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <exception>
#include <mutex>
#include <optional>

#include "common/os_error.h"
#include "server/http/http_helpers.h"
#include "server/http/http_types.h"
#include "server/http/request_guard.h"
#include "server/http/router.h"
#include "server/http/runtime.h"
#include "server/http/server_state.h"

namespace corvala {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using namespace asio::experimental::awaitable_operators;
using asio::ip::tcp;
using WakeChannel = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

namespace {

// How long a connection may sit without sending a request head, and how long
// one response may take to leave. The HTTP layer's own limits.
constexpr std::chrono::seconds IDLE_LIMIT{60};
constexpr std::chrono::seconds WRITE_LIMIT{30};
constexpr std::chrono::seconds DISCARD_LIMIT{10};
// The whole request head, request line included.
constexpr std::size_t HEADER_LIMIT = 16 * 1024;
// What one connection holds of what it has read but not yet parsed: a head, a
// chunk line or a trailer that does not end within it is refused.
constexpr std::size_t READ_BUFFER_LIMIT = 2 * HEADER_LIMIT;
// A body no handler reads is discarded up to this size; a larger one ends the connection.
constexpr std::uint64_t DISCARD_BODY_LIMIT = 1024 * 1024;

// What a body of at most `limit` bytes may take on the wire: its chunk lines
// and trailer as much again, and a head's worth more.
constexpr std::uint64_t wire_limit(std::uint64_t limit) { return 2 * limit + HEADER_LIMIT; }
// After the last answer of a connection, what the peer still sends is read and
// dropped for this long and up to this much before the socket closes.
constexpr std::chrono::seconds LINGER_LIMIT{5};
constexpr std::size_t LINGER_BYTES = 4 * 1024 * 1024;

// Answers to a request head that cannot be served.
constexpr std::string_view BAD_REQUEST_TEXT = "请求格式错误";
constexpr std::string_view HEAD_TOO_LARGE_TEXT = "请求头过大";
constexpr std::string_view TARGET_TOO_LONG_TEXT = "请求地址过长";

// Counts open HTTP connections so that serving can wait for the last one.
class ConnectionTracker {
 public:
  void enter() {
    std::lock_guard lock(mutex_);
    ++open_;
  }
  void leave() {
    std::lock_guard lock(mutex_);
    if (--open_ == 0 && waiter_ != nullptr) waiter_->try_send(boost::system::error_code{});
  }
  asio::awaitable<void> wait_until_empty() {
    WakeChannel wake(co_await asio::this_coro::executor, 1);
    {
      std::lock_guard lock(mutex_);
      if (open_ == 0) co_return;
      waiter_ = &wake;
    }
    struct Unregister {
      ConnectionTracker& tracker;
      ~Unregister() {
        std::lock_guard lock(tracker.mutex_);
        tracker.waiter_ = nullptr;
      }
    } unregister{*this};
    co_await wake.async_receive(asio::as_tuple(asio::use_awaitable));
  }

 private:
  std::mutex mutex_;
  std::size_t open_ = 0;
  WakeChannel* waiter_ = nullptr;
};

// One connection's place in the tracker, given up when the connection ends or
// is handed over to a WebSocket.
class ConnectionTicket {
 public:
  explicit ConnectionTicket(std::shared_ptr<ConnectionTracker> tracker) : tracker_(std::move(tracker)) {
    tracker_->enter();
  }
  ConnectionTicket(ConnectionTicket&&) noexcept = default;
  ~ConnectionTicket() { release(); }
  void release() {
    if (tracker_) tracker_->leave();
    tracker_.reset();
  }

 private:
  std::shared_ptr<ConnectionTracker> tracker_;
};

using ReadBuffer = beast::basic_flat_buffer<WipingAllocator<char>>;
using RequestParser = http::request_parser<RequestBodyType>;
using Clock = std::chrono::steady_clock;

bool head_done(const RequestParser& parser) { return parser.is_header_done(); }
bool message_done(const RequestParser& parser) { return parser.is_done(); }

// One HTTP connection: its socket, read buffer and the parser of the request
// being handled, whose body a handler may read.
class Connection : public RequestBody {
 public:
  enum class BodyState { Unread, Reading, Complete, Broken };

  Connection(tcp::socket socket, std::chrono::nanoseconds body_time)
      : socket_(std::move(socket)), buffer_(READ_BUFFER_LIMIT), body_time_(body_time) {}

  tcp::socket& socket() { return socket_; }
  ReadBuffer& buffer() { return buffer_; }
  RequestParser& parser() { return *parser_; }

  void new_request() {
    parser_.emplace();
    parser_->header_limit(HEADER_LIMIT);
    parser_->body_limit(boost::none);  // limits apply when a body is read
    body_state_ = BodyState::Unread;
  }
  void header_read() { body_state_ = parser_->is_done() ? BodyState::Complete : BodyState::Unread; }

  // Reads until the parser holds a whole head; over HEADER_LIMIT is header_limit.
  asio::awaitable<boost::system::error_code> read_head(Clock::time_point deadline) {
    auto error = co_await read_bounded(head_done, HEADER_LIMIT, deadline);
    if (error == TOO_LARGE) error = http::error::header_limit;
    co_return error;
  }

  asio::awaitable<Outcome> read(std::size_t limit) override {
    if (body_state_ == BodyState::Complete) co_return Outcome{};
    if (body_state_ != BodyState::Unread) co_return Outcome{Status::Failed, "body already read"};
    body_state_ = BodyState::Broken;
    const auto length = parser_->content_length();
    if (length && *length > limit) co_return Outcome{Status::TooLarge, {}};
    if (!co_await send_continue()) co_return Outcome{Status::Failed, "connection closed"};
    parser_->body_limit(limit);
    const auto error = co_await read_bounded(message_done, wire_limit(limit), Clock::now() + body_time_);
    // The body may be a login: nothing of it stays behind in the read buffer.
    wipe_read_buffer();
    if (error == http::error::body_limit || error == TOO_LARGE) co_return Outcome{Status::TooLarge, {}};
    if (error == asio::error::timed_out) co_return Outcome{Status::TimedOut, {}};
    if (error) co_return Outcome{Status::Failed, error.message()};
    body_state_ = BodyState::Complete;
    co_return Outcome{};
  }

  // Reads and drops a body no handler asked for; false when the connection
  // cannot go on (too large, waiting for 100-continue, failed, late).
  asio::awaitable<bool> discard_body() {
    if (body_state_ == BodyState::Complete) co_return true;
    if (body_state_ != BodyState::Unread || expects_continue()) co_return false;
    const auto length = parser_->content_length();
    if (length && *length > DISCARD_BODY_LIMIT) co_return false;
    parser_->body_limit(DISCARD_BODY_LIMIT);
    const auto error =
        co_await read_bounded(message_done, wire_limit(DISCARD_BODY_LIMIT), Clock::now() + DISCARD_LIMIT);
    wipe_read_buffer();
    co_return !error;
  }

 private:
  // Reads past the bound of a read_bounded.
  static constexpr auto TOO_LARGE = http::error::buffer_overflow;

  // Reads into the parser until `finished` holds, one socket read at a time,
  // so that every read ends whatever the peer sends: past `wire_limit` bytes
  // taken in this call (or a full buffer) with TOO_LARGE; at the deadline or
  // when the caller is cancelled with timed_out. A read left waiting is
  // cancelled by the timer; one whose bytes are always ready is not (it never
  // waits), so the deadline is also looked at between reads.
  asio::awaitable<boost::system::error_code> read_bounded(bool (*finished)(const RequestParser&),
                                                          std::uint64_t wire_limit, Clock::time_point deadline) {
    asio::steady_timer timer(socket_.get_executor(), deadline);
    std::uint64_t taken = 0;
    for (;;) {
      if (auto error = parse_buffered(finished, taken)) co_return error;
      if (finished(*parser_)) co_return boost::system::error_code{};
      if (taken + buffer_.size() > wire_limit || buffer_.size() >= buffer_.max_size()) co_return TOO_LARGE;
      const auto cancelled = (co_await asio::this_coro::cancellation_state).cancelled();
      if (cancelled != asio::cancellation_type::none || Clock::now() >= deadline) co_return asio::error::timed_out;
      auto space = buffer_.prepare(beast::read_size(buffer_, READ_BUFFER_LIMIT));
      auto outcome = co_await (socket_.async_read_some(space, asio::as_tuple(asio::use_awaitable)) ||
                               timer.async_wait(asio::as_tuple(asio::use_awaitable)));
      if (outcome.index() != 0) co_return asio::error::timed_out;
      const auto [error, bytes] = std::get<0>(outcome);
      buffer_.commit(bytes);
      if (error == asio::error::eof) co_return end_of_input();
      if (error) co_return error;
    }
  }

  // Parses what the buffer holds; need_more is no error.
  boost::system::error_code parse_buffered(bool (*finished)(const RequestParser&), std::uint64_t& taken) {
    while (buffer_.size() != 0 && !finished(*parser_)) {
      boost::system::error_code error;
      const auto used = parser_->put(buffer_.data(), error);
      buffer_.consume(used);
      taken += used;
      if (error == http::error::need_more) break;
      if (error) return error;
    }
    return {};
  }

  // The peer ended its side: the message is complete only if it ends there.
  boost::system::error_code end_of_input() {
    if (!parser_->got_some()) return http::error::end_of_stream;
    boost::system::error_code error;
    parser_->put_eof(error);
    return error;
  }

  // Gives the buffer's storage back (wiped by its allocator), keeping only
  // what is still unread.
  void wipe_read_buffer() { buffer_.shrink_to_fit(); }

  bool expects_continue() const {
    const auto& request = parser_->get();
    const auto expect = request.find(http::field::expect);
    return request.version() == 11 && expect != request.end() && beast::iequals(expect->value(), "100-continue");
  }

  asio::awaitable<bool> send_continue() {
    if (!expects_continue()) co_return true;
    static constexpr std::string_view CONTINUE = "HTTP/1.1 100 Continue\r\n\r\n";
    auto [error, bytes] = co_await asio::async_write(socket_, asio::buffer(CONTINUE.data(), CONTINUE.size()),
                                                     asio::as_tuple(asio::use_awaitable));
    co_return !error;
  }

  tcp::socket socket_;
  ReadBuffer buffer_;
  std::optional<RequestParser> parser_;
  BodyState body_state_ = BodyState::Unread;
  std::chrono::nanoseconds body_time_;
};

// A task that ended by an exception.
void report_failure(std::exception_ptr failure) {
  if (!failure) return;
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Corvala server: %s\n", e.what());
  } catch (...) {
    std::fprintf(stderr, "Corvala server: unknown failure\n");
  }
}

// How the wait for a request head ended: a head to serve, a head to refuse
// with `refusal` (a status), or nothing to answer (closed, failed, idle, stopped).
struct HeadOutcome {
  bool read = false;
  unsigned refusal = 0;
};

// The status owed to a head the parser gave up on, or 0 when there is none to
// give: the peer left, or opened with the HTTP/2 preface (refused unanswered).
unsigned refusal_for(const boost::system::error_code& error, Connection& connection) {
  if (error.category() != http::make_error_code(http::error::bad_method).category()) return 0;
  if (error == http::error::end_of_stream || error == http::error::partial_message ||
      error == http::error::short_read) {
    return 0;
  }
  const auto bytes = connection.buffer().data();
  const std::string_view head(static_cast<const char*>(bytes.data()), std::min(bytes.size(), HEADER_LIMIT));
  if (head.starts_with("PRI * HTTP/2.0\r\n")) return 0;
  if (error != http::error::header_limit) return 400;
  // A request line that did not end within the limit leaves no target behind:
  // the target is too long. Past it, the header lines are too large.
  return connection.parser().get().target().empty() ? 414 : 431;
}

// A head that parsed but cannot be served: another protocol version, or a body
// whose length is not a chunked or Content-Length one. 0 when it can be served.
unsigned refusal_for(const RequestParser& parser) {
  const auto& request = parser.get();
  if (request.version() != 10 && request.version() != 11) return 400;
  if (request.count(http::field::transfer_encoding) != 0 && !parser.chunked()) return 400;
  return 0;
}

HttpResponse refusal_response(unsigned status) {
  const std::string_view text = status == 431   ? HEAD_TOO_LARGE_TEXT
                                : status == 414 ? TARGET_TOO_LONG_TEXT
                                                : BAD_REQUEST_TEXT;
  HttpResponse response = json_error(status, text);
  stamp_security_headers(response);
  return response;
}

// Waits for the next request head.
asio::awaitable<HeadOutcome> read_request_head(Connection& connection, StopReceiver& stop) {
  auto outcome = co_await (connection.read_head(Clock::now() + IDLE_LIMIT) || stop.changed());
  if (outcome.index() != 0) co_return HeadOutcome{};
  const auto error = std::get<0>(outcome);
  if (error) co_return HeadOutcome{false, refusal_for(error, connection)};
  co_return HeadOutcome{true, 0};
}

// Reads and drops what the peer still sends, up to LINGER_BYTES.
asio::awaitable<void> drain(tcp::socket& socket) {
  std::array<char, 4096> scratch;  // may hold a pipelined request's secrets
  for (std::size_t total = 0; total < LINGER_BYTES;) {
    auto [error, bytes] = co_await socket.async_read_some(asio::buffer(scratch), asio::as_tuple(asio::use_awaitable));
    if (error) break;
    total += bytes;
  }
  secure_wipe(scratch.data(), scratch.size());
}

// Ends a connection after its last answer was written. Closing a socket with
// unread bytes resets the connection, and a reset drops whatever of the answer
// the kernel has not yet delivered: so the sending side is shut first (the
// peer reads the whole answer and its end), and the peer's leftovers are read
// until it closes too, for a bounded time and amount. A stopping server does
// not wait for them.
asio::awaitable<void> close_after_answer(tcp::socket& socket, StopReceiver& stop) {
  boost::system::error_code error;
  socket.shutdown(tcp::socket::shutdown_send, error);
  if (!error && !stop.value()) {
    asio::steady_timer limit(socket.get_executor(), LINGER_LIMIT);
    co_await (drain(socket) || limit.async_wait(asio::as_tuple(asio::use_awaitable)) || shutdown_signal(stop));
  }
  socket.close(error);
}

// Writes the answer (its head only for HEAD); false when it failed or ran late.
asio::awaitable<bool> write_response(tcp::socket& socket, HttpResponse& response, bool head_only) {
  http::serializer<false, http::string_body> serializer(response);
  asio::steady_timer limit(socket.get_executor(), WRITE_LIMIT);
  if (head_only) {
    auto outcome = co_await (http::async_write_header(socket, serializer, asio::as_tuple(asio::use_awaitable)) ||
                             limit.async_wait(asio::as_tuple(asio::use_awaitable)));
    co_return outcome.index() == 0 && !std::get<0>(std::get<0>(outcome));
  }
  auto outcome = co_await (http::async_write(socket, serializer, asio::as_tuple(asio::use_awaitable)) ||
                           limit.async_wait(asio::as_tuple(asio::use_awaitable)));
  co_return outcome.index() == 0 && !std::get<0>(std::get<0>(outcome));
}

asio::awaitable<void> run_connection(Connection& connection, std::shared_ptr<ServerState> state,
                                     ServerRuntime& runtime, ConnectionTicket& ticket) {
  StopReceiver stop = state->stop_tx.subscribe();
  boost::system::error_code error;
  const auto peer = connection.socket().remote_endpoint(error);
  if (error) co_return;
  for (;;) {
    if (stop.value()) co_return;
    connection.new_request();
    const HeadOutcome head = co_await read_request_head(connection, stop);
    if (!head.read && head.refusal == 0) co_return;
    if (head.read) connection.header_read();
    // Nothing of a refused request reaches a handler.
    if (const unsigned refusal = head.read ? refusal_for(connection.parser()) : head.refusal; refusal != 0) {
      HttpResponse response = refusal_response(refusal);
      response.keep_alive(false);
      response.prepare_payload();
      if (co_await write_response(connection.socket(), response, false)) {
        co_await close_after_answer(connection.socket(), stop);
      }
      co_return;
    }
    auto& request = connection.parser().get();
    RequestContext context{state, peer, request, connection, runtime};
    HttpReply reply = co_await handle_http_request(context);
    if (reply.take_over) {
      ticket.release();  // a WebSocket no longer counts as an HTTP connection
      // The client may have sent its first frames right behind the request.
      auto early = connection.buffer().data();
      std::string buffered(static_cast<const char*>(early.data()), early.size());
      reply.take_over(std::move(connection.socket()), connection.parser().release(), std::move(reply.response),
                      std::move(buffered));
      co_return;
    }
    bool keep_alive = request.keep_alive() && !stop.value();
    if (keep_alive) keep_alive = co_await connection.discard_body();
    const bool head_only = request.method() == http::verb::head;
    wipe_string(request.body());
    reply.response.version(request.version());
    reply.response.keep_alive(keep_alive);
    reply.response.prepare_payload();
    if (!co_await write_response(connection.socket(), reply.response, head_only)) {
      connection.socket().shutdown(tcp::socket::shutdown_both, error);
      co_return;
    }
    if (!keep_alive) {
      co_await close_after_answer(connection.socket(), stop);
      co_return;
    }
  }
}

void start_connection(int fd, const std::shared_ptr<ServerState>& state, ServerRuntime& runtime,
                      const std::shared_ptr<ConnectionTracker>& tracker) {
  auto strand = asio::make_strand(runtime.worker_context());
  tcp::socket socket(strand);
  boost::system::error_code error;
  socket.assign(tcp::v4(), fd, error);
  if (error) {
    ::close(fd);
    return;
  }
  socket.set_option(tcp::no_delay(true), error);
  auto body = [](tcp::socket socket, std::shared_ptr<ServerState> state, ServerRuntime& runtime,
                 ConnectionTicket ticket) -> asio::awaitable<void> {
    Connection connection(std::move(socket), state->request_timeout);
    co_await run_connection(connection, std::move(state), runtime, ticket);
  };
  asio::co_spawn(strand, body(std::move(socket), state, runtime, ConnectionTicket(tracker)), report_failure);
}

asio::awaitable<void> accept_loop(tcp::acceptor& acceptor, const std::shared_ptr<ServerState>& state,
                                  ServerRuntime& runtime, const std::shared_ptr<ConnectionTracker>& tracker) {
  asio::steady_timer pause(acceptor.get_executor());
  for (;;) {
    auto [error] = co_await acceptor.async_wait(tcp::acceptor::wait_read, asio::as_tuple(asio::use_awaitable));
    if (error == asio::error::operation_aborted) co_return;
    const auto accepted = error ? AcceptResult{-1, error.value()} : accept_connection(acceptor.native_handle());
    if (accepted.fd >= 0) {
      start_connection(accepted.fd, state, runtime, tracker);
    } else if (classify_accept_error(accepted.error) == AcceptFailure::Pause) {
      pause.expires_after(std::chrono::seconds(1));
      co_await pause.async_wait(asio::use_awaitable);
    }
  }
}

// Branch A: accept until the stop, then let every connection finish.
asio::awaitable<void> serving(tcp::acceptor& acceptor, StopReceiver& stop, const std::shared_ptr<ServerState>& state,
                              ServerRuntime& runtime, const std::shared_ptr<ConnectionTracker>& tracker) {
  co_await (accept_loop(acceptor, state, runtime, tracker) || shutdown_signal(stop));
  acceptor.close();
  co_await tracker->wait_until_empty();
}

// Branch B: once the stop is seen, serving gets DRAIN_LIMIT more.
asio::awaitable<void> stop_timer(StopReceiver& stop) {
  if (!stop.value()) co_await stop.changed();
  asio::steady_timer drain(co_await asio::this_coro::executor, DRAIN_LIMIT);
  co_await drain.async_wait(asio::as_tuple(asio::use_awaitable));
}

}  // namespace

void serve(const std::shared_ptr<ServerState>& state, ListeningSocket listener, StopReceiver stop,
           ServerRuntime& runtime) {
  StopReceiver second = state->stop_tx.subscribe();
  {
    asio::io_context context(1);
    tcp::acceptor acceptor(context);
    boost::system::error_code error;
    const int fd = listener.release();
    acceptor.assign(tcp::v4(), fd, error);
    if (error) {
      ::close(fd);
      std::fprintf(stderr, "Corvala listener: %s\n", os_error_text(error.value()).c_str());
      return;
    }
    auto tracker = std::make_shared<ConnectionTracker>();
    auto race = [&]() -> asio::awaitable<void> {
      co_await (serving(acceptor, stop, state, runtime, tracker) || stop_timer(second));
    };
    asio::co_spawn(context, race(), report_failure);
    context.run();
  }
  state->stop_tx.send_true();
  if (auto permit = state->browser_slot.acquire_for(SHUTDOWN_GRACE)) permit->release();
}

}  // namespace corvala
