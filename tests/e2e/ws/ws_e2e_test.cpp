// One browser session against the real console host on a private Xvfb: login,
// "/ws", hello, JPEG frames of the screen, control, input that reaches an X
// client of the test's own, and the release of held input when the session ends.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <turbojpeg.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <vector>

#include "server/testing/http_client.h"
#include "tests/support/xvfb_fixture.h"

extern char** environ;

namespace corvala {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using asio::ip::tcp;
using nlohmann::json;
using testing::TestEvent;
using namespace std::chrono_literals;

constexpr std::uint32_t SCREEN_WIDTH = 1600, SCREEN_HEIGHT = 900, JPEG_WIDTH = 800;
const std::string PASSWORD = "e2e access password";

std::uint64_t unix_millis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The console host as a child process; its banner is read from its stdout.
class Host {
 public:
  Host() {
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    std::vector<std::string> args = {CORVALA_HOST_BINARY, "--port",       "0",
                                     "--password",        PASSWORD,       "--jpeg-width",
                                     std::to_string(JPEG_WIDTH)};
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    int spawned = posix_spawn(&pid_, CORVALA_HOST_BINARY, &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    stdout_ = out[0];
    if (spawned != 0) throw std::runtime_error("cannot start the host");
  }
  ~Host() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    close(stdout_);
  }

  // The port of the banner's "Browser:" line.
  std::uint16_t port() {
    std::string text;
    std::smatch match;
    static const std::regex BROWSER_LINE("Browser: http://127\\.0\\.0\\.1:(\\d+)\n");
    for (auto deadline = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < deadline;) {
      if (std::regex_search(text, match, BROWSER_LINE)) return static_cast<std::uint16_t>(std::stoi(match[1]));
      pollfd ready{stdout_, POLLIN, 0};
      if (poll(&ready, 1, 200) <= 0) continue;
      char chunk[512];
      ssize_t n = read(stdout_, chunk, sizeof chunk);
      if (n <= 0) break;
      text.append(chunk, static_cast<std::size_t>(n));
    }
    throw std::runtime_error("no banner: " + text);
  }

  // Ctrl+C; the exit code, or -1 when it did not end in time.
  int interrupt() {
    kill(pid_, SIGINT);
    for (auto deadline = std::chrono::steady_clock::now() + 15s; std::chrono::steady_clock::now() < deadline;) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      std::this_thread::sleep_for(20ms);
    }
    return -1;
  }

 private:
  pid_t pid_ = -1;
  int stdout_ = -1;
};

class Browser {
 public:
  Browser(std::uint16_t port, const std::string& cookie) : ws_(io_) {
    beast::get_lowest_layer(ws_).connect({asio::ip::make_address("127.0.0.1"), port});
    timeval limit{20, 0};
    setsockopt(beast::get_lowest_layer(ws_).native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    std::string origin = "http://127.0.0.1:" + std::to_string(port);
    ws_.set_option(websocket::stream_base::decorator([cookie, origin](websocket::request_type& request) {
      request.set(http::field::origin, origin);
      request.set(http::field::cookie, cookie);
    }));
    ws_.read_message_max(64 << 20);
    ws_.handshake("127.0.0.1:" + std::to_string(port), "/ws");
  }
  void send(const json& message) { ws_.write(asio::buffer(message.dump())); }
  // Text messages parsed; a binary message as {"binary": bytes}.
  json next(std::string* binary = nullptr) {
    beast::flat_buffer buffer;
    ws_.read(buffer);
    if (ws_.got_text()) return json::parse(beast::buffers_to_string(buffer.data()));
    if (binary) *binary = beast::buffers_to_string(buffer.data());
    return {{"binary", buffer.size()}};
  }
  // The reply of the next text message of `type`, skipping others.
  json next_of(const std::string& type) {
    for (int i = 0; i < 50; ++i) {
      json message = next();
      if (message.value("type", "") == type) return message;
    }
    throw std::runtime_error("no " + type + " message");
  }
  void close() { ws_.close(websocket::close_code::normal); }

 private:
  asio::io_context io_;
  websocket::stream<tcp::socket> ws_;
};

std::string login(std::uint16_t port) {
  std::string origin = "http://127.0.0.1:" + std::to_string(port);
  auto response = testing::exchange(port, testing::request_text("POST", "/api/login", port,
                                                                {{"content-type", "application/json"}, {"origin", origin}},
                                                                json({{"password", PASSWORD}}).dump()));
  if (!response || response->result_int() != 200) throw std::runtime_error("login refused");
  std::string set_cookie((*response)[http::field::set_cookie]);
  return set_cookie.substr(0, set_cookie.find(';'));
}

struct Decoded {
  int width = 0, height = 0;
  std::vector<unsigned char> rgb;
  testing::Rgb at(int x, int y) const {
    const unsigned char* p = &rgb[(static_cast<std::size_t>(y) * width + x) * 3];
    return {p[0], p[1], p[2]};
  }
};

Decoded decode(const std::string& jpeg) {
  Decoded image;
  tjhandle handle = tjInitDecompress();
  auto data = reinterpret_cast<const unsigned char*>(jpeg.data());
  int subsampling = 0, colourspace = 0;
  if (tjDecompressHeader3(handle, data, jpeg.size(), &image.width, &image.height, &subsampling, &colourspace) == 0) {
    image.rgb.resize(static_cast<std::size_t>(image.width) * image.height * 3);
    if (tjDecompress2(handle, data, jpeg.size(), image.rgb.data(), image.width, 0, image.height, TJPF_RGB, 0) != 0) {
      image.rgb.clear();
    }
  }
  tjDestroy(handle);
  return image;
}

bool near(testing::Rgb a, testing::Rgb b) {
  auto close = [](int x, int y) { return std::abs(x - y) <= 40; };
  return close(a.r, b.r) && close(a.g, b.g) && close(a.b, b.b);
}

// Pulls frames until one is an image; "waiting" answers come while capture starts.
std::string pull_image(Browser& browser) {
  for (int attempt = 0; attempt < 200; ++attempt) {
    browser.send({{"type", "frame"}});
    std::string image;
    json reply = browser.next(&image);
    if (reply.contains("binary")) return image;
    if (reply.value("type", "") != "waiting") throw std::runtime_error("unexpected " + reply.dump());
  }
  throw std::runtime_error("no image");
}

TEST(WsEndToEnd, JpegSessionControlInputAndRelease) {
  testing::XvfbServer xvfb({SCREEN_WIDTH, SCREEN_HEIGHT});
  testing::TestWindow window;
  Host host;
  const std::uint16_t port = host.port();
  const std::string cookie = login(port);

  {
    Browser browser(port, cookie);
    json hello = browser.next();
    ASSERT_EQ(hello["type"], "hello");
    EXPECT_EQ(hello["formats"][0], "jpeg");
    EXPECT_EQ(hello["capabilities"], json::parse(R"({"controlProtocol":2,"generationEpoch":true,"videoPrefetch":3})"));
    browser.send({{"type", "stream"}, {"format", "jpeg"}});
    ASSERT_EQ(browser.next(), json::parse(R"({"format":"jpeg","type":"stream"})"));

    // Control is refused until a picture was shown.
    browser.send({{"type", "control"}, {"enabled", true}});
    EXPECT_EQ(browser.next()["errorCode"], "video-not-ready");

    for (int frame = 0; frame < 3; ++frame) {
      std::uint64_t before = unix_millis();
      std::string jpeg = pull_image(browser);
      std::uint64_t after = unix_millis();
      ASSERT_GE(jpeg.size(), 18u);
      EXPECT_EQ(jpeg.substr(0, 10), std::string("\xFF\xD8\xFF\xFE\x00\x0E" "QORT", 10));
      std::uint64_t stamp = 0;
      for (int i = 10; i < 18; ++i) stamp = (stamp << 8) | static_cast<unsigned char>(jpeg[i]);
      EXPECT_GE(stamp + 1000, before);
      EXPECT_LE(stamp, after);
      Decoded image = decode(jpeg);
      ASSERT_FALSE(image.rgb.empty());
      EXPECT_EQ(image.width, static_cast<int>(JPEG_WIDTH));
      EXPECT_EQ(image.height, static_cast<int>(JPEG_WIDTH * SCREEN_HEIGHT / SCREEN_WIDTH));
      EXPECT_TRUE(near(image.at(image.width / 4, image.height / 4), testing::TestWindow::RED));
      EXPECT_TRUE(near(image.at(image.width * 3 / 4, image.height * 3 / 4), testing::TestWindow::WHITE));
    }

    browser.send({{"type", "control"}, {"enabled", true}, {"requestId", 1}});
    json granted = browser.next_of("control");
    ASSERT_EQ(granted["enabled"], true) << granted.dump();

    window.clear_events();
    browser.send({{"type", "pointer"}, {"x", 0.75}, {"y", 0.25}});
    auto moved = window.wait_for([](const TestEvent& e) {
      return e.kind == TestEvent::Motion && std::abs(e.x - 1200) <= 2 && std::abs(e.y - 225) <= 2;
    });
    EXPECT_TRUE(moved.has_value());
    browser.send({{"type", "button"}, {"x", 0.25}, {"y", 0.5}, {"button", 0}, {"down", true}, {"clicks", 1}});
    browser.send({{"type", "button"}, {"x", 0.25}, {"y", 0.5}, {"button", 0}, {"down", false}, {"clicks", 1}});
    auto released = window.wait_for([](const TestEvent& e) { return e.kind == TestEvent::ButtonUp && e.button == 1; });
    ASSERT_TRUE(released.has_value());
    EXPECT_NEAR(released->x, 400, 2);
    EXPECT_NEAR(released->y, 450, 2);
    browser.send({{"type", "key"}, {"code", "KeyQ"}, {"down", true}, {"repeat", false}});
    browser.send({{"type", "key"}, {"code", "KeyQ"}, {"down", false}, {"repeat", false}});
    EXPECT_TRUE(window.wait_for([](const TestEvent& e) { return e.kind == TestEvent::KeyUp && e.keysym == 'q'; }));
    browser.send({{"type", "text"}, {"text", "Zé1"}});
    EXPECT_TRUE(window.wait_for_text(U"Zé1"));

    browser.send({{"type", "control"}, {"enabled", false}});
    EXPECT_EQ(browser.next_of("control")["enabled"], false);
    browser.send({{"type", "pointer"}, {"x", 0.5}, {"y", 0.5}});
    EXPECT_EQ(browser.next_of("input_error")["message"], "请先启用控制");

    // Held input is let go when the browser leaves.
    browser.send({{"type", "control"}, {"enabled", true}});
    ASSERT_EQ(browser.next_of("control")["enabled"], true);
    window.clear_events();
    browser.send({{"type", "key"}, {"code", "ShiftLeft"}, {"down", true}, {"repeat", false}});
    browser.send({{"type", "button"}, {"x", 0.5}, {"y", 0.5}, {"button", 2}, {"down", true}, {"clicks", 1}});
    ASSERT_TRUE(window.wait_for([](const TestEvent& e) { return e.kind == TestEvent::ButtonDown && e.button == 3; }));
    browser.close();
  }
  EXPECT_TRUE(window.wait_for([](const TestEvent& e) { return e.kind == TestEvent::KeyUp && e.keysym == 0xffe1; }));
  EXPECT_TRUE(window.wait_for([](const TestEvent& e) { return e.kind == TestEvent::ButtonUp && e.button == 3; }));

  // The slot is free again for the next browser.
  Browser again(port, cookie);
  EXPECT_EQ(again.next()["type"], "hello");
  again.close();
  EXPECT_EQ(host.interrupt(), 0);
}

}  // namespace
}  // namespace corvala
