// "/ws" over real loopback sockets: admission, the end of a connection in every
// way, socket-level abuse, a browser that stops reading, and server stop.

#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>
#include <sys/socket.h>

#include <algorithm>
#include <thread>

#include "platform/fake_clock.h"
#include "server/http/request_guard.h"
#include "server/http/server.h"
#include "server/ws/ws_connection.h"
#include "server/testing/fake_desktop_backend.h"
#include "server/testing/http_client.h"
#include "server/ws/ws_session.h"
#include "tests/support/eventually.h"

namespace corvala {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using asio::ip::tcp;
using nlohmann::json;
using testing::eventually;
using namespace std::chrono_literals;

const std::string PASSWORD = "correct horse battery";

// One final frame as a browser masks it (with a zero key, so the payload reads as is).
std::string masked_frame(unsigned opcode, const std::string& payload) {
  std::string frame(1, static_cast<char>(0x80 | opcode));
  if (payload.size() < 126) {
    frame += static_cast<char>(0x80 | payload.size());
  } else {
    frame += static_cast<char>(0x80 | 126);
    frame += static_cast<char>(payload.size() >> 8);
    frame += static_cast<char>(payload.size() & 0xFF);
  }
  return frame + std::string(4, '\0') + payload;
}

void receive_timeout(tcp::socket& socket, int seconds) {
  timeval limit{seconds, 0};
  setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
}

// A browser: a real WebSocket client with the page's Origin and session cookie.
class Browser {
 public:
  Browser(std::uint16_t port, const std::string& cookie, std::string origin = {}) : ws_(io_) {
    tcp::endpoint server(asio::ip::make_address("127.0.0.1"), port);
    beast::get_lowest_layer(ws_).connect(server);
    receive_timeout(beast::get_lowest_layer(ws_), 15);
    if (origin.empty()) origin = "http://127.0.0.1:" + std::to_string(port);
    ws_.set_option(websocket::stream_base::decorator([cookie, origin](websocket::request_type& request) {
      if (origin != "-") request.set(http::field::origin, origin);
      if (!cookie.empty()) request.set(http::field::cookie, cookie);
    }));
    ws_.read_message_max(64 << 20);
    ws_.handshake(response_, "127.0.0.1:" + std::to_string(port), "/ws", error_);
  }

  bool open() const { return !error_; }
  const websocket::response_type& response() const { return response_; }

  void send(const json& message) { ws_.write(asio::buffer(message.dump())); }
  void send_raw(std::string_view text, bool as_text = true) {
    ws_.text(as_text);
    ws_.write(asio::buffer(text));
  }
  // The next message: text parsed, binary as {"binary": size}; {"closed": code} at the end.
  json next() {
    beast::flat_buffer buffer;
    beast::error_code ec;
    ws_.read(buffer, ec);
    if (ec == websocket::error::closed) return {{"closed", static_cast<int>(ws_.reason().code)}};
    if (ec) return {{"failed", ec.message()}};
    if (!ws_.got_text()) return {{"binary", buffer.size()}};
    return json::parse(beast::buffers_to_string(buffer.data()));
  }
  tcp::socket& socket() { return beast::get_lowest_layer(ws_); }

 private:
  asio::io_context io_;
  websocket::stream<tcp::socket> ws_;
  websocket::response_type response_;
  beast::error_code error_;
};

class WsConnectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ServerConfig config{SecretString(std::string(PASSWORD)), 0, false, 10};
    ServerOptions options;
    options.clock = clock;
    options.environment = [](const char*) -> std::optional<std::string> { return std::nullopt; };
    auto started = start_http_server(std::move(config), backend, handle_ws_upgrade, std::move(options));
    ASSERT_TRUE(started.has_value()) << started.error();
    handle = std::move(*started);
    cookie = login();
  }

  std::string origin() const { return "http://127.0.0.1:" + std::to_string(handle.port); }

  std::string login() {
    auto response = testing::exchange(
        handle.port, testing::request_text("POST", "/api/login", handle.port,
                                           {{"content-type", "application/json"}, {"origin", origin()}},
                                           json({{"password", PASSWORD}}).dump()));
    if (!response || response->result_int() != 200) return {};
    std::string set_cookie((*response)[http::field::set_cookie]);
    return set_cookie.substr(0, set_cookie.find(';'));
  }

  // A WebSocket handshake written by hand; what the server sent up to the hello.
  std::string open_raw_session(tcp::socket& socket) {
    socket.connect({asio::ip::make_address("127.0.0.1"), handle.port});
    receive_timeout(socket, 15);
    std::string handshake = testing::request_text(
        "GET", "/ws", handle.port,
        {{"connection", "Upgrade"}, {"upgrade", "websocket"}, {"sec-websocket-version", "13"},
         {"sec-websocket-key", "dGhlIHNhbXBsZSBub25jZQ=="}, {"origin", origin()}, {"cookie", cookie}});
    asio::write(socket, asio::buffer(handshake));
    std::string received;
    char chunk[4096];
    boost::system::error_code ec;
    while (received.find("\"type\":\"hello\"") == std::string::npos && !ec) {
      received.append(chunk, socket.read_some(asio::buffer(chunk), ec));
    }
    return received;
  }

  // Every connection that began has ended, and the slot is free again.
  void expect_released(std::size_t connections) {
    EXPECT_TRUE(eventually([&] { return backend->count("end") >= connections; }));
    EXPECT_TRUE(eventually([&] { return handle.state->browser_slot.available() == 1; }));
    EXPECT_EQ(backend->count("begin"), connections);
    EXPECT_EQ(backend->count("end"), connections);
    EXPECT_FALSE(handle.state->browser_connected.load());
  }

  std::shared_ptr<FakeDesktopBackend> backend = std::make_shared<FakeDesktopBackend>();
  std::shared_ptr<FakeMonotonicClock> clock;  // none: the system's
  ServerHandle handle;
  std::string cookie;
};

TEST(ReleaseConnection, ReportsAFailedEndAndClearsTheFlagAnyway) {
  auto backend = std::make_shared<FakeDesktopBackend>();
  backend->queue_reply("end", std::unexpected(std::string("停止采集失败")));
  auto [sender, receiver] = make_stop_signal();
  ServerState state(sender, backend);
  for (const char* expected : {"Corvala cleanup: 停止采集失败\n", ""}) {
    state.browser_connected = true;
    ::testing::internal::CaptureStderr();
    release_connection(state);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), expected);
    EXPECT_FALSE(state.browser_connected.load());
  }
  EXPECT_EQ(backend->requests(), (std::vector<std::string>{R"({"type":"end"})", R"({"type":"end"})"}));
}

TEST_F(WsConnectionTest, SessionOverASocketEndsWithErrorThenCloseAndOneEnd) {
  Browser browser(handle.port, cookie);
  ASSERT_TRUE(browser.open());
  EXPECT_EQ(browser.response().result_int(), 101u);
  const auto& answer = browser.response();
  EXPECT_EQ(answer["cache-control"], "no-store");
  EXPECT_EQ(answer["x-content-type-options"], "nosniff");
  EXPECT_EQ(answer["x-frame-options"], "DENY");
  EXPECT_EQ(answer["referrer-policy"], "no-referrer");
  EXPECT_EQ(answer["permissions-policy"], "camera=(), microphone=(), geolocation=()");
  EXPECT_EQ(answer["content-security-policy"], content_security_policy());
  EXPECT_EQ(browser.response().count(http::field::sec_websocket_protocol), 0u);
  EXPECT_EQ(browser.response().count(http::field::sec_websocket_extensions), 0u);
  json hello = browser.next();
  EXPECT_EQ(hello["type"], "hello");
  EXPECT_EQ(hello["identity"]["hostInstance"], handle.state->instance_id);
  EXPECT_TRUE(handle.state->browser_connected.load());

  backend->queue_reply("frame", std::vector<std::uint8_t>(5000, 0xD8));
  browser.send({{"type", "stream"}, {"format", "jpeg"}});
  EXPECT_EQ(browser.next(), json::parse(R"({"format":"jpeg","type":"stream"})"));
  browser.send({{"type", "frame"}});
  EXPECT_EQ(browser.next(), json({{"binary", 5000}}));

  browser.send_raw("\x01\x02", false);
  EXPECT_EQ(browser.next().dump(), R"({"message":"客户端只能发送 JSON 控制消息","type":"error"})");
  EXPECT_EQ(browser.next(), json({{"closed", 0}}));  // a Close without status code
  expect_released(1);
}

TEST_F(WsConnectionTest, RefusalsTakeNothing) {
  struct Case {
    std::string cookie;
    std::string origin;
    unsigned status;
    std::string error;
  };
  const std::vector<Case> cases = {
      {cookie, "http://evil.example", 403, "WebSocket 来源不匹配"},
      {cookie, "-", 403, "WebSocket 来源不匹配"},
      {"", "", 401, "请先登录"},
      {"pebbleton_session=" + std::string(64, 'a'), "", 401, "请先登录"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.origin + " " + c.cookie);
    Browser browser(handle.port, c.cookie, c.origin);
    EXPECT_FALSE(browser.open());
    EXPECT_EQ(browser.response().result_int(), c.status);
    EXPECT_EQ(browser.response().body(), json({{"error", c.error}}).dump());
  }
  EXPECT_EQ(backend->requests().size(), 0u);
  EXPECT_EQ(handle.state->browser_slot.available(), 1u);
}

TEST_F(WsConnectionTest, OneBrowserAtATime) {
  Browser first(handle.port, cookie);
  ASSERT_EQ(first.next()["type"], "hello");
  Browser second(handle.port, cookie);
  EXPECT_EQ(second.response().result_int(), 409u);
  EXPECT_EQ(second.response().body(), R"({"error":"已有浏览器连接，请先断开原会话"})");
  first.send({{"type", "ping"}});
  EXPECT_EQ(first.next()["type"], "status");
}

TEST_F(WsConnectionTest, SocketAbuseEndsQuietly) {
  struct Case {
    const char* name;
    std::string payload;
    bool text;
  };
  const std::vector<Case> cases = {
      {"message over 8192 bytes", std::string(8193, 'a'), true},
      {"invalid UTF-8 text", "{\"type\":\"\xff\xfe\"}", true},
  };
  std::size_t connections = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Browser browser(handle.port, cookie);
    ASSERT_EQ(browser.next()["type"], "hello");
    ++connections;
    browser.send_raw(c.payload, c.text);
    json last = browser.next();
    EXPECT_FALSE(last.contains("type")) << last.dump();  // no error message, only the end
    expect_released(connections);
  }
}

// Frames written by hand: the handshake, then bytes no browser would send.
TEST_F(WsConnectionTest, UnmaskedAndOversizeFramesEndQuietly) {
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"unmasked text frame", std::string("\x81\x02{}", 4)},
      {"frame header announcing 70000 bytes", std::string("\x82\xFF\x00\x00\x00\x00\x00\x01\x11\x70\x01\x02\x03\x04", 14)},
  };
  std::size_t connections = 0;
  for (const auto& [name, frame] : cases) {
    SCOPED_TRACE(name);
    asio::io_context io;
    tcp::socket socket(io);
    const std::string received = open_raw_session(socket);
    ASSERT_NE(received.find("HTTP/1.1 101"), std::string::npos);
    EXPECT_NE(received.find("Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n"), std::string::npos);
    ++connections;
    asio::write(socket, asio::buffer(frame));
    std::string after;
    char chunk[4096];
    boost::system::error_code ec;
    while (!ec) after.append(chunk, socket.read_some(asio::buffer(chunk), ec));
    socket.close();  // as a browser does once the server has closed
    EXPECT_EQ(after.find("\"type\":\"error\""), std::string::npos);
    expect_released(connections);
  }
}

// The frames a client sends right behind its upgrade request, in the same
// write, are read by the WebSocket: the Ping is answered by a Pong with its
// payload and the session's ping by a status.
TEST_F(WsConnectionTest, FramesSentWithTheUpgradeRequestAreRead) {
  asio::io_context io;
  tcp::socket socket(io);
  socket.connect({asio::ip::make_address("127.0.0.1"), handle.port});
  receive_timeout(socket, 15);
  const std::string upgrade = testing::request_text(
      "GET", "/ws", handle.port,
      {{"connection", "Upgrade"}, {"upgrade", "websocket"}, {"sec-websocket-version", "13"},
       {"sec-websocket-key", "dGhlIHNhbXBsZSBub25jZQ=="}, {"origin", origin()}, {"cookie", cookie}});
  asio::write(socket, asio::buffer(upgrade + masked_frame(0x9, "early") + masked_frame(0x1, R"({"type":"ping"})")));

  std::string received;
  char chunk[4096];
  boost::system::error_code ec;
  const auto read_more = [&] {
    received.append(chunk, socket.read_some(asio::buffer(chunk), ec));
    return !ec;
  };
  while (received.find("\r\n\r\n") == std::string::npos && read_more()) {
  }
  ASSERT_TRUE(received.starts_with("HTTP/1.1 101")) << received;
  std::size_t at = received.find("\r\n\r\n") + 4;
  // The server's frames (unmasked), as opcode and payload, until the three
  // answers came; without them the read runs into the receive time-out.
  std::vector<std::pair<int, std::string>> frames;
  const auto has = [&](int opcode, const std::string& part) {
    return std::any_of(frames.begin(), frames.end(),
                       [&](const auto& f) { return f.first == opcode && f.second.find(part) != std::string::npos; });
  };
  while (!(has(0x1, R"("type":"hello")") && has(0x1, R"("type":"status")") && has(0xA, "early"))) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(received[at + i]); };
    std::size_t header = 2;
    std::size_t length = received.size() >= at + 2 ? (byte(1) & 0x7F) : 0;
    ASSERT_NE(length, 127u) << "no frame this large is expected";
    if (length == 126) {
      header = 4;
      length = received.size() >= at + 4 ? (byte(2) << 8 | byte(3)) : 0;
    }
    if (received.size() >= at + header && received.size() >= at + header + length) {
      frames.emplace_back(byte(0) & 0x0F, received.substr(at + header, length));
      at += header + length;
      continue;
    }
    ASSERT_TRUE(read_more()) << "frames so far: " << frames.size() << ", " << ec.message();
  }
  socket.close();
  expect_released(1);
}

// The session ends with an error text while the WebSocket layer fails the same
// connection, and the client neither answers nor closes: the end sequence must
// not wait on the layer beyond its limits, so the slot comes back each time.
TEST_F(WsConnectionTest, SlotComesBackWhenTheLayerFailsTheConnectionAsTheSessionEnds) {
  const std::vector<std::pair<const char*, std::string>> sequences = {
      {"bad JSON, then a 200-byte ping", masked_frame(0x1, "{") + masked_frame(0x9, std::string(200, 'p'))},
      {"binary, then text that is not UTF-8", masked_frame(0x2, "\x01") + masked_frame(0x1, "\xff\xfe")},
  };
  std::size_t connections = 0;
  for (int round = 0; round < 2; ++round) {
    for (const auto& [name, frames] : sequences) {
      SCOPED_TRACE(std::string(name) + ", round " + std::to_string(round));
      asio::io_context io;
      tcp::socket socket(io);
      ASSERT_NE(open_raw_session(socket).find("\"type\":\"hello\""), std::string::npos);
      ++connections;
      asio::write(socket, asio::buffer(frames));
      ASSERT_TRUE(eventually([&] { return handle.state->browser_slot.available() == 1; }, 10s));
    }
  }
  expect_released(connections);
  Browser next(handle.port, cookie);
  EXPECT_EQ(next.next()["type"], "hello");
}

TEST_F(WsConnectionTest, BrowserThatStopsReadingLosesItsSlotAfterTheSendLimit) {
  std::vector<std::uint8_t> frame(MAX_JPEG_FRAME_BYTES, 0x55);
  for (int i = 0; i < 4; ++i) backend->queue_reply("frame", frame);
  {
    Browser browser(handle.port, cookie);
    int small = 4096;
    setsockopt(browser.socket().native_handle(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    ASSERT_EQ(browser.next()["type"], "hello");
    for (int i = 0; i < 4; ++i) browser.send({{"type", "frame"}});
    // Reads nothing more: the server's send cannot finish.
    EXPECT_TRUE(eventually([&] { return backend->count("end") == 1; }));
    EXPECT_TRUE(eventually([&] { return handle.state->browser_slot.available() == 1; }));
  }
  Browser next(handle.port, cookie);
  EXPECT_EQ(next.next()["type"], "hello");
}

TEST_F(WsConnectionTest, QuickConnectDisconnectCyclesBalanceBeginAndEnd) {
  std::size_t connections = 0;
  for (int cycle = 0; cycle < 50; ++cycle) {
    std::optional<Browser> browser;
    ASSERT_TRUE(eventually([&] {
      browser.emplace(handle.port, cookie);
      return browser->open();
    })) << "cycle " << cycle;
    ++connections;
    if (cycle % 2) browser->next();  // half of them leave before reading the hello
  }
  expect_released(connections);
}

// A server on a clock the test moves: the session's activity time-out follows
// that clock, not the system's.
class WsConnectionOnServerClock : public WsConnectionTest {
 protected:
  void SetUp() override {
    clock = std::make_shared<FakeMonotonicClock>();
    WsConnectionTest::SetUp();
  }
};

TEST_F(WsConnectionOnServerClock, SessionTimesOutByTheServersClock) {
  Browser browser(handle.port, cookie);
  ASSERT_EQ(browser.next()["type"], "hello");
  browser.send({{"type", "ping"}});  // answered once the session keeps its instants
  ASSERT_EQ(browser.next()["type"], "status");
  const auto real_start = std::chrono::steady_clock::now();
  clock->advance(ACTIVITY_TIMEOUT + 1s);
  EXPECT_EQ(browser.next().dump(), R"({"message":"连接超时，已释放鼠标键盘","type":"error"})");
  // The system's clock cannot have passed the time-out yet: the moved one did.
  EXPECT_LT(std::chrono::steady_clock::now() - real_start, ACTIVITY_TIMEOUT);
  EXPECT_EQ(browser.next(), json({{"closed", 0}}));
  expect_released(1);
}

TEST_F(WsConnectionTest, ServerStopEndsTheSession) {
  Browser browser(handle.port, cookie);
  ASSERT_EQ(browser.next()["type"], "hello");
  auto started = std::chrono::steady_clock::now();
  stop_server(handle);
  auto took = std::chrono::steady_clock::now() - started;
  EXPECT_LT(took, 8s);  // a hang guard: the stop limits allow about 4 s
  EXPECT_EQ(backend->count("end"), 1u);
  EXPECT_FALSE(handle.state->browser_connected.load());
  // The session itself saw the stop: what follows the hello is its empty Close
  // frame, where a dropped task would only have closed the socket.
  std::string rest(16, '\0');
  beast::error_code ec;
  std::size_t n = asio::read(browser.socket(), asio::buffer(rest), ec);
  EXPECT_EQ(rest.substr(0, n), std::string("\x88\x00", 2));
}

}  // namespace
}  // namespace corvala
