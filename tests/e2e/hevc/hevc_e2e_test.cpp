// HEVC sessions against the real console host on a private Xvfb. With the test
// software encoder injected (CORVALA_TEST_SOFTWARE_HEVC=1) the host offers
// "hevc-fmp4"; a WebSocket client takes packets of several generations and one
// generation's fMP4 bytes decode with ffmpeg to the display's picture. Without
// it, on a machine without hardware encoders, the host offers only "jpeg".

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <thread>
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
using namespace std::chrono_literals;

constexpr std::uint32_t SCREEN_WIDTH = 1600, SCREEN_HEIGHT = 900, CAP_WIDTH = 800;
const std::string PASSWORD = "e2e access password";

// The console host as a child process; stdout gives the banner, stderr is kept.
class Host {
 public:
  explicit Host(bool software_encoder) {
    int out[2], err[2];
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
    std::vector<std::string> args = {CORVALA_HOST_BINARY, "--port", "0", "--password", PASSWORD,
                                     "--jpeg-width", std::to_string(CAP_WIDTH), "--fps", "10"};
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_text;
    for (char** e = environ; *e != nullptr; ++e) {
      if (std::string_view(*e).starts_with("CORVALA_TEST_SOFTWARE_HEVC=")) continue;
      env_text.emplace_back(*e);
    }
    if (software_encoder) env_text.emplace_back("CORVALA_TEST_SOFTWARE_HEVC=1");
    std::vector<char*> envp;
    for (auto& entry : env_text) envp.push_back(entry.data());
    envp.push_back(nullptr);
    int spawned = posix_spawn(&pid_, CORVALA_HOST_BINARY, &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    close(err[1]);
    stdout_ = out[0];
    if (spawned != 0) throw std::runtime_error("cannot start the host");
    stderr_reader_ = std::thread([this, fd = err[0]] {
      char chunk[4096];
      for (ssize_t n; (n = read(fd, chunk, sizeof chunk)) > 0;) {
        std::lock_guard lock(mutex_);
        stderr_text_.append(chunk, static_cast<std::size_t>(n));
      }
      close(fd);
    });
  }
  ~Host() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    close(stdout_);
    if (stderr_reader_.joinable()) stderr_reader_.join();
  }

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

  std::string error_text() {
    std::lock_guard lock(mutex_);
    return stderr_text_;
  }

 private:
  pid_t pid_ = -1;
  int stdout_ = -1;
  std::thread stderr_reader_;
  std::mutex mutex_;
  std::string stderr_text_;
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
  json next(std::string* binary = nullptr) {
    beast::flat_buffer buffer;
    ws_.read(buffer);
    if (ws_.got_text()) return json::parse(beast::buffers_to_string(buffer.data()));
    if (binary) *binary = beast::buffers_to_string(buffer.data());
    return {{"binary", buffer.size()}};
  }
  json next_of(const std::string& type) {
    for (int i = 0; i < 50; ++i) {
      json message = next();
      if (message.value("type", "") == type) return message;
    }
    throw std::runtime_error("no " + type + " message");
  }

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

// The top-level boxes of fMP4 bytes, checked to tile them exactly.
std::vector<std::string> top_boxes(const std::string& fmp4) {
  std::vector<std::string> types;
  std::size_t at = 0;
  while (at + 8 <= fmp4.size()) {
    const auto* p = reinterpret_cast<const unsigned char*>(fmp4.data() + at);
    const std::size_t size = (std::size_t{p[0]} << 24) | (p[1] << 16) | (p[2] << 8) | p[3];
    if (size < 8 || at + size > fmp4.size()) return {"bad box"};
    types.emplace_back(fmp4.substr(at + 4, 4));
    at += size;
  }
  if (at != fmp4.size()) types.emplace_back("trailing bytes");
  return types;
}

struct VideoPacket {
  json header;
  std::string fmp4;
};

// One "frame" request in hevc-fmp4 mode: a packet, or none on video_wait.
std::optional<VideoPacket> pull_packet(Browser& browser) {
  browser.send({{"type", "frame"}});
  json reply = browser.next();
  const std::string type = reply.value("type", "");
  if (type == "video_wait") return std::nullopt;
  if (type != "video") throw std::runtime_error("unexpected " + reply.dump());
  std::string fmp4;
  json binary = browser.next(&fmp4);
  if (!binary.contains("binary")) throw std::runtime_error("no fMP4 after " + reply.dump());
  return VideoPacket{reply, fmp4};
}

bool near(const unsigned char* rgb, testing::Rgb expected) {
  auto close = [](int x, int y) { return std::abs(x - y) <= 40; };
  return close(rgb[0], expected.r) && close(rgb[1], expected.g) && close(rgb[2], expected.b);
}

TEST(HevcEndToEnd, SoftwareEncoderStreamsGenerationsThatDecodeToTheScreen) {
  testing::XvfbServer xvfb({SCREEN_WIDTH, SCREEN_HEIGHT});
  testing::TestWindow window;
  Host host(true);
  const std::uint16_t port = host.port();
  const std::string cookie = login(port);
  std::map<std::uint32_t, std::string> generations;  // fMP4 bytes per generation
  std::map<std::uint32_t, int> resets, plain;
  {
    Browser browser(port, cookie);
    json hello = browser.next();
    ASSERT_EQ(hello["type"], "hello");
    ASSERT_EQ(hello["formats"], json::parse(R"(["jpeg","hevc-fmp4"])"));

    // Two encoder runs: hevc, a switch to jpeg, hevc again.
    for (int run = 0; run < 2; ++run) {
      browser.send({{"type", "stream"}, {"format", "hevc-fmp4"}});
      ASSERT_EQ(browser.next_of("stream")["format"], "hevc-fmp4");
      int taken = 0;
      for (auto deadline = std::chrono::steady_clock::now() + 30s;
           taken < 6 && std::chrono::steady_clock::now() < deadline;) {
        auto packet = pull_packet(browser);
        if (!packet) {
          std::this_thread::sleep_for(30ms);
          continue;
        }
        ++taken;
        const json& h = packet->header;
        const std::uint32_t generation = h["generation"];
        EXPECT_EQ(h["width"], CAP_WIDTH);
        EXPECT_EQ(h["height"], CAP_WIDTH * SCREEN_HEIGHT / SCREEN_WIDTH);
        EXPECT_EQ(h["fps"], 10);
        EXPECT_EQ(h["hardware"], true);
        EXPECT_TRUE(std::string(h["codec"]).starts_with("hvc1.1.")) << h.dump();
        if (h["reset"] == true) {
          ++resets[generation];
          EXPECT_TRUE(h.contains("diagnostics"));
          EXPECT_EQ(top_boxes(packet->fmp4), (std::vector<std::string>{"ftyp", "moov", "moof", "mdat"}));
        } else {
          ++plain[generation];
          EXPECT_EQ(top_boxes(packet->fmp4), (std::vector<std::string>{"moof", "mdat"}));
        }
        generations[generation] += packet->fmp4;
      }
      ASSERT_EQ(taken, 6) << host.error_text();
      browser.send({{"type", "stream"}, {"format", "jpeg"}});
      ASSERT_EQ(browser.next_of("stream")["format"], "jpeg");
    }
  }
  ASSERT_GE(generations.size(), 2u);
  for (const auto& [generation, count] : resets) EXPECT_EQ(count, 1) << generation;
  EXPECT_FALSE(plain.empty());

  // The first generation decodes to the test window's quadrants.
  const auto file = std::filesystem::temp_directory_path() / ("corvala-hevc-e2e-" + std::to_string(getpid()) + ".mp4");
  std::ofstream(file, std::ios::binary) << generations.begin()->second;
  const std::uint32_t width = CAP_WIDTH, height = CAP_WIDTH * SCREEN_HEIGHT / SCREEN_WIDTH;
  std::string command = std::string(FFMPEG_EXECUTABLE) + " -v error -i '" + file.string() +
                        "' -frames:v 1 -f rawvideo -pix_fmt rgb24 -";
  FILE* pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::vector<unsigned char> rgb(std::size_t{width} * height * 3);
  const std::size_t got = std::fread(rgb.data(), 1, rgb.size(), pipe);
  pclose(pipe);
  std::filesystem::remove(file);
  ASSERT_EQ(got, rgb.size());
  auto at = [&](std::uint32_t x, std::uint32_t y) { return &rgb[(std::size_t{y} * width + x) * 3]; };
  EXPECT_TRUE(near(at(width / 4, height / 4), testing::TestWindow::RED));
  EXPECT_TRUE(near(at(width * 3 / 4, height / 4), testing::TestWindow::GREEN));
  EXPECT_TRUE(near(at(width / 4, height * 3 / 4), testing::TestWindow::BLUE));
  EXPECT_TRUE(near(at(width * 3 / 4, height * 3 / 4), testing::TestWindow::WHITE));

  EXPECT_EQ(host.interrupt(), 0);
  const std::string errors = host.error_text();
  EXPECT_NE(errors.find("hevc: 硬件编码器 libx265 HEVC Encoder (software, test only), 1280x720@10, 800000bps"),
            std::string::npos) << errors;
  EXPECT_NE(errors.find("CORVALA_MEDIA_RESET {\"version\":1,"), std::string::npos) << errors;
  EXPECT_NE(errors.find("CORVALA_VIDEO_RESET generation=2 "), std::string::npos) << errors;
}

TEST(HevcEndToEnd, WithoutHardwareTheHostOffersOnlyJpeg) {
  if (std::filesystem::exists("/dev/dri") || std::filesystem::exists("/proc/driver/nvidia")) {
    GTEST_SKIP() << "this machine may have a hardware HEVC encoder";
  }
  testing::XvfbServer xvfb({SCREEN_WIDTH, SCREEN_HEIGHT});
  Host host(false);
  const std::uint16_t port = host.port();
  Browser browser(port, login(port));
  json hello = browser.next();
  ASSERT_EQ(hello["type"], "hello");
  EXPECT_EQ(hello["formats"], json::parse(R"(["jpeg"])"));
  EXPECT_EQ(host.interrupt(), 0);
  EXPECT_EQ(host.error_text().find("hevc: 硬件编码器"), std::string::npos);
}

}  // namespace
}  // namespace corvala
