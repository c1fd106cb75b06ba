// The server over real loopback sockets: start and stop, routes, the request
// guard, the body reader, login, sessions and the served files.

#include "server/http/server.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/beast/http/field.hpp>
#include <cerrno>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "common/os_error.h"
#include "platform/fake_clock.h"
#include "server/http/auth.h"
#include "server/http/listener.h"
#include "server/http/request_guard.h"
#include "server/http/router.h"
#include "server/http/runtime.h"
#include "server/testing/http_client.h"
#include "tests/support/eventually.h"

namespace corvala {
namespace {

namespace http = boost::beast::http;
using testing::eventually;
using testing::Response;
using Headers = std::vector<std::pair<std::string, std::string>>;

const std::string PASSWORD = "correct horse battery";

class UnusedBackend : public DesktopBackend {
 public:
  DesktopReply handle_request(std::string_view) override { return std::unexpected(std::string("unused")); }
  std::vector<std::string> offered_formats() override { return {"jpeg"}; }
};

using Environment = std::map<std::string, std::string>;

ServerOptions options_with(Environment environment, std::shared_ptr<MonotonicClock> clock = nullptr) {
  ServerOptions options;
  options.clock = std::move(clock);
  options.environment = [environment](const char* name) -> std::optional<std::string> {
    const auto found = environment.find(name);
    if (found == environment.end()) return std::nullopt;
    return found->second;
  };
  return options;
}

std::expected<ServerHandle, std::string> start(std::string password, std::uint16_t port = 0, std::uint8_t fps = 10,
                                               bool lan = false, ServerOptions options = options_with({})) {
  ServerConfig config{SecretString(std::move(password)), port, lan, fps};
  return start_http_server(std::move(config), std::make_shared<UnusedBackend>(), nullptr, std::move(options));
}

std::string file_text(const std::string& name) {
  std::ifstream file(std::string(CORVALA_WEB_DIR) + "/" + name, std::ios::binary);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

void expect_guarded(const Response& response) {
  EXPECT_EQ(response["cache-control"], "no-store");
  EXPECT_EQ(response["x-content-type-options"], "nosniff");
  EXPECT_EQ(response["x-frame-options"], "DENY");
  EXPECT_EQ(response["referrer-policy"], "no-referrer");
  EXPECT_EQ(response["permissions-policy"], "camera=(), microphone=(), geolocation=()");
  EXPECT_EQ(response["content-security-policy"], content_security_policy());
}

void expect_json_error(const std::optional<Response>& response, unsigned status, const std::string& text) {
  ASSERT_TRUE(response.has_value());
  EXPECT_EQ(response->result_int(), status);
  EXPECT_EQ(response->at(http::field::content_type), "application/json");
  EXPECT_EQ(response->body(), nlohmann::json({{"error", text}}).dump());
  expect_guarded(*response);
}

// A server started with the fake clock and the default environment.
class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override { start_with(options_with({}, clock)); }

  void start_with(ServerOptions options) {
    auto started = start(PASSWORD, 0, 10, false, std::move(options));
    ASSERT_TRUE(started.has_value()) << started.error();
    handle = std::move(*started);
  }

  std::uint16_t port() const { return handle.port; }
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port()); }

  std::optional<Response> send(std::string_view method, std::string_view target, Headers headers = {},
                               std::string_view body = {}) {
    return testing::exchange(port(), testing::request_text(method, target, port(), headers, body),
                             method == "HEAD");
  }

  std::optional<Response> login(std::string_view password, Headers extra = {}) {
    Headers headers = {{"content-type", "application/json"}, {"origin", origin()}};
    headers.insert(headers.end(), extra.begin(), extra.end());
    return send("POST", "/api/login", headers, nlohmann::json({{"password", password}}).dump());
  }

  std::shared_ptr<FakeMonotonicClock> clock = std::make_shared<FakeMonotonicClock>();
  ServerHandle handle;
};

TEST(ServerStart, PasswordRule) {
  const std::string nul_inside("abcdef\0ghijkl", 13);
  struct Case {
    std::string password;
    bool accepted;
  };
  const Case cases[] = {
      {"12345678901", false},       {"123456789012", true},        {std::string(256, 'p'), true},
      {std::string(257, 'p'), false}, {"密码密码", true},            {"密码密", false},
      {nul_inside, false},          {"", false},
  };
  for (const auto& c : cases) {
    auto started = start(c.password);
    EXPECT_EQ(started.has_value(), c.accepted) << c.password.size() << " bytes";
    if (!started) {
      EXPECT_EQ(started.error(), "访问密码需要 12–256 字节，且不能含空字符");
    }
  }
}

TEST(ServerStart, FrameRateIsCheckedAfterTheListener) {
  for (std::uint8_t fps : {1, 60}) EXPECT_TRUE(start(PASSWORD, 0, fps).has_value()) << int(fps);
  for (std::uint8_t fps : {0, 61}) {
    auto probe = open_listener(false, 0);
    ASSERT_TRUE(probe.has_value());
    const auto port = probe->port();
    probe = ListeningSocket();
    const auto refused = start(PASSWORD, port, fps);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), "画面速度需要在 1–60 FPS 之间");
    EXPECT_TRUE(open_listener(false, port).has_value()) << "the port is free again";
  }
  const auto taken = open_listener(false, 0);
  ASSERT_TRUE(taken.has_value());
  const auto refused = start(PASSWORD, taken->port(), 0);
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().starts_with("无法监听端口 " + std::to_string(taken->port()) + "："))
      << refused.error();
  EXPECT_TRUE(refused.error().ends_with("(os error 98)")) << refused.error();
}

// Seven threads start in all: the runtime's six, then the server thread. Each
// one's failure is the system's text, with nothing left running or bound.
TEST(ServerStart, ThreadThatCannotStartGivesTheSystemTextAndLeavesNothing) {
  for (int failing = 1; failing <= SERVER_WORKER_THREADS + SERVER_BLOCKING_THREADS + 1; ++failing) {
    SCOPED_TRACE(failing);
    auto probe = open_listener(false, 0);
    ASSERT_TRUE(probe.has_value());
    const auto port = probe->port();
    probe = ListeningSocket();
    int starts = 0;
    auto options = options_with({});
    options.start_thread = [&](std::move_only_function<void()> body) {
      if (++starts == failing) throw std::system_error(EAGAIN, std::generic_category());
      return std::thread(std::move(body));
    };
    auto backend = std::make_shared<UnusedBackend>();
    auto refused =
        start_http_server(ServerConfig{SecretString(std::string(PASSWORD)), port, false, 10}, backend, nullptr, options);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), os_error_text(EAGAIN));
    EXPECT_EQ(starts, failing);
    EXPECT_EQ(backend.use_count(), 1) << "the state and its backend reference are released";
    EXPECT_TRUE(open_listener(false, port).has_value()) << "the port is free again";
  }
  EXPECT_TRUE(start(PASSWORD).has_value());
}

TEST(ServerStart, DevelopmentMode) {
  struct Case {
    Environment environment;
    std::string password;
    bool lan_requested;
    bool started;
    bool dev;
    bool lan;
  };
  const Case cases[] = {
      {{{"PEBBLETON_DEV_NO_AUTH", "1"}}, "abc", true, true, true, false},
      {{{"PEBBLETON_DEV_NO_AUTH", "1"}, {"PEBBLETON_DEV_NO_AUTH_LAN", "1"}}, "", true, true, true, true},
      {{{"PEBBLETON_DEV_NO_AUTH", "1"}, {"PEBBLETON_DEV_NO_AUTH_LAN", "1"}}, "", false, true, true, false},
      {{{"PEBBLETON_DEV_NO_AUTH", "true"}}, "abc", false, false, false, false},
      {{{"PEBBLETON_DEV_NO_AUTH", "1 "}}, "abc", false, false, false, false},
      {{{"PEBBLETON_DEV_NO_AUTH", ""}}, "abc", false, false, false, false},
      {{{"PEBBLETON_DEV_NO_AUTH_LAN", "1"}}, "abc", false, false, false, false},
      {{{"PEBBLETON_DEV_NO_AUTH_LAN", "1"}}, PASSWORD, false, true, false, false},
  };
  for (const auto& c : cases) {
    auto started = start(c.password, 0, 10, c.lan_requested, options_with(c.environment));
    ASSERT_EQ(started.has_value(), c.started) << c.environment.begin()->second;
    if (!started) continue;
    EXPECT_EQ(started->state->dev_no_auth, c.dev);
    EXPECT_EQ(started->state->lan, c.lan);
  }
}

TEST(ServerStart, PortZeroAndStoppingTwice) {
  auto started = start(PASSWORD, 0);
  ASSERT_TRUE(started.has_value());
  ServerHandle handle = std::move(*started);
  EXPECT_NE(handle.port, 0);
  EXPECT_EQ(handle.state->port, handle.port);
  EXPECT_TRUE(handle.state->running.load());
  EXPECT_EQ(testing::exchange(handle.port, testing::request_text("GET", "/", handle.port))->result_int(), 200u);
  stop_server(handle);
  EXPECT_FALSE(handle.state->running.load());
  EXPECT_FALSE(handle.thread.has_value());
  stop_server(handle);  // finds no receiver and no thread
  EXPECT_FALSE(handle.stop_tx->send_true());
}

TEST_F(ServerTest, StopClosesAnIdleKeepAliveConnection) {
  testing::TestConnection connection(port());
  connection.send(testing::request_text("GET", "/style.css", port()));
  ASSERT_TRUE(connection.read_response().has_value());
  stop_server(handle);
  EXPECT_TRUE(connection.closed_by_server());
  EXPECT_FALSE(handle.state->running.load());
}

TEST_F(ServerTest, StopAbandonsARequestStillInProgressAndABrowserThatHoldsItsSlot) {
  testing::TestConnection stuck(port());
  stuck.send(testing::request_text("POST", "/api/login", port(),
                                   {{"content-type", "application/json"},
                                    {"origin", origin()},
                                    {"content-length", "40"}}));
  ASSERT_TRUE(eventually([&] { return handle.state->request_slots.available() < MAX_CONCURRENT_REQUESTS; }));
  auto browser = handle.state->browser_slot.try_acquire();
  ASSERT_TRUE(browser.has_value());
  stop_server(handle);  // returns after the drain limit and the browser grace
  EXPECT_FALSE(handle.state->running.load());
  EXPECT_TRUE(stuck.closed_by_server());
  EXPECT_EQ(handle.state->request_slots.available(), MAX_CONCURRENT_REQUESTS) << "the dropped request gave its slot back";
}

TEST_F(ServerTest, ServesTheSevenFilesByteForByte) {
  struct Case {
    const char* path;
    const char* file;
    const char* type;
  };
  const Case cases[] = {
      {"/app.js", "app.js", "text/javascript; charset=utf-8"},
      {"/style.css", "style.css", "text/css; charset=utf-8"},
      {"/media-metrics.js", "media-metrics.js", "text/javascript; charset=utf-8"},
      {"/rtc-metrics.js", "rtc-metrics.js", "text/javascript; charset=utf-8"},
      {"/diagnostic-log.js", "diagnostic-log.js", "text/javascript; charset=utf-8"},
      {"/diagnostic-log.css", "diagnostic-log.css", "text/css; charset=utf-8"},
  };
  for (const auto& c : cases) {
    const auto response = send("GET", c.path);
    ASSERT_TRUE(response.has_value()) << c.path;
    EXPECT_EQ(response->result_int(), 200u) << c.path;
    EXPECT_EQ(response->at(http::field::content_type), c.type) << c.path;
    EXPECT_TRUE(response->body() == file_text(c.file)) << c.path;
    expect_guarded(*response);
  }
  std::string page = file_text("index.html");
  if (const auto head = page.find("<head>"); head != std::string::npos) {
    page.replace(head, 6, "<head>\n  <script>window.__CORVALA_NO_JPEG_FALLBACK__=true;</script>");
  }
  for (int i = 0; i < 2; ++i) {
    const auto response = send("GET", "/");
    ASSERT_TRUE(response.has_value());
    EXPECT_EQ(response->at(http::field::content_type), "text/html; charset=utf-8");
    EXPECT_TRUE(response->body() == page);
    expect_guarded(*response);
  }
}

TEST_F(ServerTest, MethodsPathsAndQueries) {
  const auto not_allowed = [&](const char* method, const char* path, const char* allow) {
    const auto response = send(method, path);
    ASSERT_TRUE(response.has_value()) << method << " " << path;
    EXPECT_EQ(response->result_int(), 405u) << method << " " << path;
    EXPECT_EQ(response->at(http::field::allow), allow);
    EXPECT_TRUE(response->body().empty());
    expect_guarded(*response);
  };
  not_allowed("POST", "/", "GET,HEAD");
  not_allowed("OPTIONS", "/app.js", "GET,HEAD");
  not_allowed("GET", "/api/login", "POST");
  not_allowed("PUT", "/api/logout", "POST");
  not_allowed("POST", "/ws", "GET,HEAD");
  for (const char* path : {"/nothing", "/app.js/", "/APP.JS", "/api/session/", "//app.js"}) {
    expect_json_error(send("GET", path), 404, "未找到");
    expect_json_error(send("DELETE", path), 404, "未找到");
  }
  const auto queried = send("GET", "/app.js?v=2");
  ASSERT_TRUE(queried.has_value());
  EXPECT_EQ(queried->result_int(), 200u);
  EXPECT_TRUE(queried->body() == file_text("app.js"));
}

TEST_F(ServerTest, HeadSendsTheHeadersOfGetWithoutTheBody) {
  testing::TestConnection connection(port());
  connection.send(testing::request_text("HEAD", "/app.js", port()));
  const auto head = connection.read_response(true);
  ASSERT_TRUE(head.has_value());
  EXPECT_EQ(head->result_int(), 200u);
  EXPECT_EQ(head->at(http::field::content_type), "text/javascript; charset=utf-8");
  EXPECT_EQ(head->at(http::field::content_length), std::to_string(file_text("app.js").size()));
  expect_guarded(*head);
  // Had a body followed, this second answer would not parse.
  connection.send(testing::request_text("GET", "/nothing", port()));
  const auto next = connection.read_response();
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(next->result_int(), 404u);
}

TEST_F(ServerTest, ABodyNoHandlerReadsIsIgnored) {
  testing::TestConnection connection(port());
  connection.send(testing::request_text("GET", "/app.js", port(), {}, std::string(9000, 'x')));
  const auto served = connection.read_response();
  ASSERT_TRUE(served.has_value());
  EXPECT_EQ(served->result_int(), 200u);
  connection.send(testing::request_text("GET", "/style.css", port()));
  const auto next = connection.read_response();
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(next->result_int(), 200u);
}

// Closing with the unread body beside an answer reset the connection and cut
// the answer short; repeated because the cut depends on how far the kernel got.
// The last request keeps the connection, but its body is over the size that is
// read and dropped.
TEST_F(ServerTest, AnAnswerThatEndsTheConnectionArrivesWholeBesideAnUnreadBody) {
  const std::string script = file_text("app.js");
  const std::string body(9000, 'x');
  const std::string host = "host: 127.0.0.1:" + std::to_string(port()) + "\r\n";
  const std::string requests[] = {
      testing::request_text("GET", "/app.js", port(), {{"connection", "close"}}, body),
      "GET /app.js HTTP/1.0\r\n" + host + "content-length: 9000\r\n\r\n" + body,
      testing::request_text("GET", "/app.js", port(), {}, std::string(1536 * 1024, 'x')),
  };
  for (const auto& request : requests) {
    for (int i = 0; i < 10; ++i) {
      SCOPED_TRACE(request.substr(0, request.find('\r')) + " #" + std::to_string(i));
      testing::TestConnection connection(port());
      connection.send(request);
      const auto served = connection.read_response();
      ASSERT_TRUE(served.has_value());
      EXPECT_EQ(served->result_int(), 200u);
      EXPECT_TRUE(served->body() == script) << served->body().size() << " of " << script.size() << " bytes";
      EXPECT_FALSE(served->keep_alive());
      EXPECT_TRUE(connection.closed_by_server());
    }
  }
}

// Requests that cannot be parsed or are too large get a status, then the
// connection closes; none of them reaches a route.
TEST_F(ServerTest, MalformedAndOversizedRequestsAreRefusedWithAStatus) {
  const std::string host = "host: 127.0.0.1:" + std::to_string(port()) + "\r\n";
  const std::string post = "POST /api/login HTTP/1.1\r\n" + host + "origin: " + origin() +
                           "\r\ncontent-type: application/json\r\n";
  const std::string password = nlohmann::json({{"password", PASSWORD}}).dump();
  const std::string length = "content-length: " + std::to_string(password.size()) + "\r\n";
  std::string filler;
  for (int i = 0; filler.size() <= 16 * 1024; ++i) {
    filler += "x-filler-" + std::to_string(i) + ": " + std::string(1000, 'f') + "\r\n";
  }
  const char* bad = "请求格式错误";
  struct Case {
    const char* name;
    std::string request;
    unsigned status;
    const char* text;
  };
  const Case cases[] = {
      {"garbage request line", "HELLO THERE\r\n\r\n", 400, bad},
      {"header without a colon", "GET / HTTP/1.1\r\n" + host + "no colon here\r\n\r\n", 400, bad},
      {"bare line feeds", "GET / HTTP/1.1\n" + host.substr(0, host.size() - 2) + "\n\n", 400, bad},
      {"NUL in a header", "GET / HTTP/1.1\r\n" + host + "x-value: a" + std::string(1, '\0') + "b\r\n\r\n", 400, bad},
      {"HTTP/1.2", "GET / HTTP/1.2\r\n" + host + "\r\n", 400, bad},
      {"HTTP/0.9", "GET / HTTP/0.9\r\n" + host + "\r\n", 400, bad},
      {"negative Content-Length", post + "content-length: -1\r\n\r\n", 400, bad},
      {"20-digit Content-Length", post + "content-length: 99999999999999999999\r\n\r\n", 400, bad},
      {"two Content-Lengths", post + length + "content-length: 3\r\n\r\n" + password, 400, bad},
      {"Content-Length, Transfer-Encoding", post + length + "transfer-encoding: chunked\r\n\r\n" + password, 400, bad},
      {"Transfer-Encoding, Content-Length", post + "transfer-encoding: chunked\r\n" + length + "\r\n" + password, 400,
       bad},
      {"Transfer-Encoding not chunked", post + "transfer-encoding: gzip\r\n" + length + "\r\n" + password, 400, bad},
      {"head over 16 KiB", "GET / HTTP/1.1\r\n" + host + filler + "\r\n", 431, "请求头过大"},
      {"one header line over 16 KiB", "GET / HTTP/1.1\r\n" + host + "cookie: a=" + std::string(17 * 1024, 'c') + "\r\n\r\n",
       431, "请求头过大"},
      {"20 KiB target", "GET /" + std::string(20 * 1024, 'a') + " HTTP/1.1\r\n" + host + "\r\n", 414,
       "请求地址过长"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TestConnection connection(port());
    connection.send(c.request);
    const auto refused = connection.read_response();
    expect_json_error(refused, c.status, c.text);
    if (refused) {
      EXPECT_EQ((*refused)[http::field::connection], "close");
    }
    EXPECT_TRUE(connection.closed_by_server());
  }
  // Six of them carried the password: had any reached the login, the limit of
  // attempts would refuse this one.
  EXPECT_EQ(login(PASSWORD)->result_int(), 200u);
}

// What a client that never stops sending got back.
struct Flood {
  std::string answer;  // the bytes the server sent
  bool closed = false;  // the server ended the connection
};

// Sends `head`, then `filler` over and over, as fast as the socket takes it,
// reading what comes back meanwhile. Sending stops once an answer arrives or
// `cap` bytes went out; then the connection is read until the server ends it.
Flood flood(std::uint16_t port, const std::string& head, const std::string& filler, std::uint64_t cap) {
  Flood result;
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  std::string_view pending = head;
  std::uint64_t sent = 0;
  for (;;) {
    const bool sending = result.answer.empty() && sent < cap;
    pollfd events{fd, static_cast<short>(POLLIN | (sending ? POLLOUT : 0)), 0};
    if (::poll(&events, 1, 30'000) <= 0) break;
    if (events.revents & (POLLIN | POLLHUP | POLLERR)) {
      char bytes[16 * 1024];
      const ssize_t read = ::recv(fd, bytes, sizeof bytes, 0);
      if (read > 0) {
        result.answer.append(bytes, static_cast<std::size_t>(read));
      } else if (read == 0 || errno != EAGAIN) {
        result.closed = true;
        break;
      }
    }
    if (sending && (events.revents & POLLOUT)) {
      const ssize_t written = ::send(fd, pending.data(), pending.size(), MSG_NOSIGNAL);
      if (written > 0) {
        sent += static_cast<std::uint64_t>(written);
        pending.remove_prefix(static_cast<std::size_t>(written));
        if (pending.empty()) pending = filler;
      }
    }
    if (!sending && result.answer.empty()) break;  // the cap: the server never answered
  }
  ::close(fd);
  return result;
}

// A request whose body never ends (a chunk line or a trailer that goes on and
// on, sent as fast as the server reads) is ended by the server's bounds: it
// answers what it can and closes the connection. Unbounded, the server read
// (and kept) all of it.
TEST_F(ServerTest, AnEndlessChunkedBodyIsCutOff) {
  const std::string host = "host: 127.0.0.1:" + std::to_string(port()) + "\r\n";
  const std::string chunked = "transfer-encoding: chunked\r\n\r\n";
  const std::string get = "GET /app.js HTTP/1.1\r\n" + host + chunked;
  const std::string login = "POST /api/login HTTP/1.1\r\n" + host + "origin: " + origin() +
                            "\r\ncontent-type: application/json\r\n" + chunked;
  const std::string refused = "GET /app.js HTTP/1.1\r\nhost: example.com\r\n" + chunked;
  const std::string extension = "1;" + std::string(1000, 'e');  // after "1;", goes on forever
  const std::string size_line(1000, 'f');
  const std::string last_chunk = "0\r\n";  // then trailer lines without end
  std::string trailer_lines;
  for (int i = 0; i < 40; ++i) trailer_lines += "x-trailer-" + std::to_string(i) + ": value\r\n";
  struct Case {
    const char* name;
    std::string head;  // with the start of the body
    const std::string& filler;
    unsigned status;
  };
  const Case cases[] = {
      {"GET, chunk extension", get + "1;", extension, 200},
      {"GET, chunk size line", get, size_line, 200},
      {"GET, trailer", get + last_chunk, trailer_lines, 200},
      {"login, chunk extension", login + "1;", extension, 413},
      {"login, chunk size line", login, size_line, 413},
      {"login, trailer", login + "2\r\n{}\r\n" + last_chunk, trailer_lines, 413},
      {"refused by the guard, chunk extension", refused + "1;", extension, 403},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto result = flood(port(), c.head, c.filler, 256ull * 1024 * 1024);
    EXPECT_TRUE(result.answer.starts_with("HTTP/1.1 " + std::to_string(c.status) + " "))
        << result.answer.substr(0, result.answer.find('\r'));
    EXPECT_TRUE(result.closed);
  }
  EXPECT_EQ(send("GET", "/style.css")->result_int(), 200u);
}

TEST_F(ServerTest, GuardRefusals) {
  const std::string address_text = "仅允许使用 App 中显示的本机或内网地址";
  const auto at = [&](std::string host) { return Headers{{"host", host}}; };
  expect_json_error(send("GET", "/", at("example.com:" + std::to_string(port()))), 403, address_text);
  expect_json_error(send("GET", "/", at("127.0.0.1:" + std::to_string(port() + 1))), 403, address_text);
  expect_json_error(send("GET", "/", at("192.168.1.20:" + std::to_string(port()))), 403, address_text);
  expect_json_error(send("GET", "/nothing", {{"host", "localhost"}, {"sec-fetch-site", "cross-site"}}), 403,
                    address_text);
  expect_json_error(send("GET", "/", {{"sec-fetch-site", "cross-site"}}), 403, "拒绝跨站请求");
  for (const char* site : {"Cross-Site", "same-origin", "same-site", "none"}) {
    EXPECT_EQ(send("GET", "/", {{"sec-fetch-site", site}})->result_int(), 200u) << site;
  }
  EXPECT_EQ(send("GET", "/", at("localhost:" + std::to_string(port())))->result_int(), 200u);
  EXPECT_EQ(send("GET", "/", at("[::1]:" + std::to_string(port())))->result_int(), 200u);
  // Another loopback address is an allowed peer.
  testing::TestConnection other_peer(port(), "127.0.0.5");
  other_peer.send(testing::request_text("GET", "/style.css", port()));
  EXPECT_EQ(other_peer.read_response()->result_int(), 200u);
}

TEST_F(ServerTest, TheSixtyFifthRequestInFlightIsRefused) {
  std::vector<std::unique_ptr<testing::TestConnection>> held;
  const std::string body = nlohmann::json({{"password", "wrong password"}}).dump();
  auto head = testing::request_text("POST", "/api/login", port(),
                                    {{"content-type", "application/json"}, {"origin", origin()}}, body);
  head.resize(head.size() - body.size());  // the body is held back
  for (std::size_t i = 0; i < MAX_CONCURRENT_REQUESTS; ++i) {
    held.push_back(std::make_unique<testing::TestConnection>(port()));
    held.back()->send(head);
  }
  ASSERT_TRUE(eventually([&] { return handle.state->request_slots.available() == 0; }));
  expect_json_error(send("GET", "/"), 503, "请求过多");
  held.front()->send(body);
  const auto finished = held.front()->read_response();
  ASSERT_TRUE(finished.has_value());
  EXPECT_EQ(finished->result_int(), 401u);
  ASSERT_TRUE(eventually([&] { return handle.state->request_slots.available() == 1; }));
  EXPECT_EQ(send("GET", "/")->result_int(), 200u);
}

TEST(ServerGuard, AHandlerPastTheDeadlineAnswers408) {
  auto options = options_with({});
  options.request_timeout = std::chrono::milliseconds(200);
  auto started = start(PASSWORD, 0, 10, false, std::move(options));
  ASSERT_TRUE(started.has_value());
  const auto port = started->port;
  testing::TestConnection slow(port);
  slow.send(testing::request_text("POST", "/api/login", port,
                                  {{"content-type", "application/json"},
                                   {"origin", "http://127.0.0.1:" + std::to_string(port)},
                                   {"content-length", "40"}}));
  expect_json_error(slow.read_response(), 408, "请求超时");
  EXPECT_TRUE(slow.closed_by_server());
  EXPECT_EQ(started->state->request_slots.available(), MAX_CONCURRENT_REQUESTS);
}

TEST_F(ServerTest, LoginBodyRefusals) {
  struct Case {
    Headers headers;
    std::string body;
    unsigned status;
    std::string text_start;
  };
  const Headers json = {{"content-type", "application/json"}, {"origin", origin()}};
  const Case cases[] = {
      {{{"origin", origin()}}, R"({"password":"x"})", 415, "Expected request with `Content-Type: application/json`"},
      {{{"content-type", "text/plain"}, {"origin", origin()}}, R"({"password":"x"})", 415, "Expected request"},
      {json, std::string(8193, ' '), 413, "Failed to buffer the request body: length limit exceeded"},
      {json, "{\"password\":", 400, "Failed to parse the request body as JSON: "},
      {json, R"({"password":"x"} trailing)", 400, "Failed to parse the request body as JSON: "},
      {json, R"({"secret":"x"})", 422, "Failed to deserialize the JSON body into the target type: "},
      {{{"content-type", "application/json"}, {"origin", "http://elsewhere"}}, "{", 400, "Failed to parse"},
  };
  for (const auto& c : cases) {
    const auto response = send("POST", "/api/login", c.headers, c.body);
    ASSERT_TRUE(response.has_value()) << c.body;
    EXPECT_EQ(response->result_int(), c.status) << c.body;
    EXPECT_EQ(response->at(http::field::content_type), "text/plain; charset=utf-8");
    EXPECT_TRUE(response->body().starts_with(c.text_start)) << response->body();
    expect_guarded(*response);
  }
  // A chunked body over the limit is refused when it passes 8192 bytes.
  testing::TestConnection chunked(port());
  chunked.send(testing::request_text("POST", "/api/login", port(),
                                     {{"content-type", "application/json"},
                                      {"origin", origin()},
                                      {"transfer-encoding", "chunked"}}) +
               "2000\r\n" + std::string(0x2000, ' ') + "\r\n1\r\n \r\n0\r\n\r\n");
  const auto refused = chunked.read_response();
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(refused->result_int(), 413u);
}

TEST_F(ServerTest, LoginSessionAndLogout) {
  expect_json_error(login("wrong password"), 401, "访问密码不正确");
  const auto ok = login(PASSWORD);
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->result_int(), 200u);
  EXPECT_EQ(ok->body(), R"({"ok":true})");
  expect_guarded(*ok);
  const std::string cookie_line(ok->at(http::field::set_cookie));
  const std::string attributes = "; HttpOnly; SameSite=Strict; Path=/; Max-Age=28800";
  ASSERT_EQ(cookie_line.size(), 18 + 64 + attributes.size()) << cookie_line;
  EXPECT_TRUE(cookie_line.starts_with("pebbleton_session="));
  EXPECT_TRUE(cookie_line.ends_with(attributes));
  const std::string cookie = cookie_line.substr(0, 18 + 64);

  const auto probe = [&](std::string cookie_header) {
    return send("GET", "/api/session", cookie_header.empty() ? Headers{} : Headers{{"cookie", cookie_header}});
  };
  const auto first = probe(cookie);
  const auto second = probe(cookie);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->result_int(), 200u);
  EXPECT_EQ(first->body(), second->body()) << "a stable sessionId";
  const auto identity = nlohmann::json::parse(first->body());
  EXPECT_EQ(identity["hostInstance"], handle.state->instance_id);
  EXPECT_EQ(identity["build"], std::string(BUILD_LABEL));
  EXPECT_EQ(identity["busy"], false);
  EXPECT_EQ(identity["ok"], true);
  EXPECT_EQ(identity["sessionId"], host_identity(handle.state->instance_id, cookie.substr(18))["sessionId"]);
  EXPECT_EQ(first->body().find(R"({"build":)"), 0u);
  EXPECT_LT(first->body().find(R"("busy":)"), first->body().find(R"("hostInstance":)"));
  handle.state->browser_connected.store(true);
  EXPECT_EQ(nlohmann::json::parse(probe(cookie)->body())["busy"], true);
  handle.state->browser_connected.store(false);
  expect_json_error(probe(""), 401, "请先登录");
  expect_json_error(probe("pebbleton_session=" + std::string(64, '0')), 401, "请先登录");

  // Logout from another origin changes nothing.
  expect_json_error(send("POST", "/api/logout", {{"cookie", cookie}, {"origin", "http://elsewhere"}}), 403,
                    "来源不匹配");
  EXPECT_EQ(probe(cookie)->result_int(), 200u);
  const auto out = send("POST", "/api/logout", {{"cookie", cookie}, {"origin", origin()}});
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(out->body(), R"({"ok":true})");
  EXPECT_EQ(out->at(http::field::set_cookie), "pebbleton_session=; HttpOnly; SameSite=Strict; Path=/; Max-Age=0");
  expect_json_error(probe(cookie), 401, "请先登录");
  EXPECT_EQ(send("POST", "/api/logout", {{"origin", origin()}})->result_int(), 200u) << "no cookie";

  expect_json_error(send("POST", "/api/login", {{"content-type", "application/json"}, {"origin", "http://x"}},
                         R"({"password":"x"})"),
                    403, "来源不匹配，请从当前地址登录");
}

TEST_F(ServerTest, LoginRateLimitFollowsTheClock) {
  for (int i = 0; i < 4; ++i) expect_json_error(login("wrong password"), 401, "访问密码不正确");
  ASSERT_EQ(login(PASSWORD)->result_int(), 200u);
  const auto refused = login(PASSWORD);
  expect_json_error(refused, 429, "尝试过于频繁，请 60 秒后重试");
  EXPECT_EQ(refused->at(http::field::retry_after), "60");
  clock->advance(std::chrono::seconds(59));
  EXPECT_EQ(login(PASSWORD)->result_int(), 429u);
  clock->advance(std::chrono::seconds(1));
  const auto admitted = login(PASSWORD);
  ASSERT_EQ(admitted->result_int(), 200u);
  const std::string cookie(admitted->at(http::field::set_cookie).substr(0, 18 + 64));
  EXPECT_EQ(send("GET", "/api/session", {{"cookie", cookie}})->result_int(), 200u);
  clock->advance(std::chrono::hours(8));
  expect_json_error(send("GET", "/api/session", {{"cookie", cookie}}), 401, "请先登录");
}

TEST(ServerDevelopment, EveryRequestIsLoggedInUnderTheFixedIdentity) {
  auto started = start("", 0, 10, false, options_with({{"PEBBLETON_DEV_NO_AUTH", "1"}}));
  ASSERT_TRUE(started.has_value());
  const auto port = started->port;
  const auto session = testing::exchange(port, testing::request_text("GET", "/api/session", port));
  ASSERT_TRUE(session.has_value());
  EXPECT_EQ(session->result_int(), 200u);
  EXPECT_EQ(nlohmann::json::parse(session->body())["sessionId"],
            host_identity(started->state->instance_id, DEV_IDENTITY_TEXT)["sessionId"]);
  const std::string origin = "http://127.0.0.1:" + std::to_string(port);
  const auto login = testing::exchange(
      port, testing::request_text("POST", "/api/login", port,
                                  {{"content-type", "application/json"}, {"origin", origin}}, R"({"password":""})"));
  ASSERT_TRUE(login.has_value());
  EXPECT_EQ(login->body(), R"({"authRequired":false,"ok":true})");
  EXPECT_EQ(login->count(http::field::set_cookie), 0u);
  const auto foreign = testing::exchange(
      port, testing::request_text("POST", "/api/login", port,
                                  {{"content-type", "application/json"}, {"origin", "http://x"}}, R"({"password":""})"));
  EXPECT_EQ(foreign->result_int(), 403u);
  const auto not_json = testing::exchange(
      port, testing::request_text("POST", "/api/login", port, {{"origin", origin}}, R"({"password":""})"));
  EXPECT_EQ(not_json->result_int(), 415u);
}

TEST(WebSocketUpgradeChecks, TheHttpLayerRefusesBadUpgradesInOrder) {
  struct Case {
    http::verb method;
    unsigned version;
    Headers headers;
    unsigned status;  // 0: passes
    const char* text;
  };
  const Headers good = {{"connection", "keep-alive, Upgrade"},
                        {"upgrade", "WebSocket"},
                        {"sec-websocket-key", "dGhlIHNhbXBsZSBub25jZQ=="},
                        {"sec-websocket-version", "13"}};
  const auto without = [&](const char* name) {
    Headers headers;
    for (const auto& h : good) {
      if (h.first != name) headers.push_back(h);
    }
    return headers;
  };
  const auto with = [&](const char* name, const char* value) {
    Headers headers = without(name);
    headers.emplace_back(name, value);
    return headers;
  };
  const Case cases[] = {
      {http::verb::get, 11, good, 0, ""},
      {http::verb::head, 11, good, 405, "Request method must be `GET`"},
      {http::verb::get, 11, without("connection"), 400, "Connection header did not include 'upgrade'"},
      {http::verb::get, 11, with("connection", "keep-alive"), 400, "Connection header did not include 'upgrade'"},
      {http::verb::get, 11, with("upgrade", "websocket, h2c"), 400, "`Upgrade` header did not include 'websocket'"},
      {http::verb::get, 11, without("sec-websocket-key"), 400, "`Sec-WebSocket-Key` header missing"},
      {http::verb::get, 11, with("sec-websocket-version", "8"), 400,
       "`Sec-WebSocket-Version` header did not include '13'"},
      {http::verb::get, 10, good, 426, "WebSocket request couldn't be upgraded since no upgrade state was present"},
      {http::verb::post, 10, without("connection"), 405, "Request method must be `GET`"},
  };
  for (const auto& c : cases) {
    HttpRequest request(c.method, "/ws", c.version);
    for (const auto& [name, value] : c.headers) request.insert(name, value);
    const auto refusal = check_websocket_upgrade(request);
    if (c.status == 0) {
      EXPECT_FALSE(refusal.has_value());
      continue;
    }
    ASSERT_TRUE(refusal.has_value()) << c.text;
    EXPECT_EQ(refusal->result_int(), c.status);
    EXPECT_EQ(refusal->body(), c.text);
    EXPECT_EQ((*refusal)[http::field::content_type], "text/plain; charset=utf-8");
  }
}

TEST_F(ServerTest, WebSocketRefusalsPassTheGuard) {
  const auto response = send("GET", "/ws", {{"origin", origin()}});
  ASSERT_TRUE(response.has_value());
  EXPECT_EQ(response->result_int(), 400u);
  EXPECT_EQ(response->body(), "Connection header did not include 'upgrade'");
  expect_guarded(*response);
}

TEST_F(ServerTest, AnHttp2PrefaceGetsNoAnswer) {
  testing::TestConnection connection(port());
  connection.send(std::string_view("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"));
  EXPECT_FALSE(connection.read_response().has_value());
}

}  // namespace
}  // namespace corvala
