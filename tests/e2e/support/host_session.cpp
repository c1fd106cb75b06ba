#include "tests/e2e/support/host_session.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <regex>
#include <stdexcept>
#include <string_view>

#include "server/testing/http_client.h"

extern char** environ;

namespace corvala::testing {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using nlohmann::json;
using namespace std::chrono_literals;

std::vector<std::string> changed_environment(const std::vector<std::string>& changes) {
  std::vector<std::string> result;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    const std::string_view name = text.substr(0, text.find('='));
    bool changed = false;
    for (const auto& change : changes) changed = changed || change.substr(0, change.find('=')) == name;
    if (!changed) result.emplace_back(text);
  }
  for (const auto& change : changes) {
    if (change.find('=') != std::string::npos) result.push_back(change);
  }
  return result;
}

std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> result;
  for (auto& text : texts) result.push_back(text.data());
  result.push_back(nullptr);
  return result;
}

}  // namespace

HostProcess::HostProcess(std::vector<std::string> arguments, std::vector<std::string> environment) {
  int out[2], err[2];
  if (pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  if (pipe2(err, O_CLOEXEC) != 0) {
    close(out[0]);
    close(out[1]);
    throw std::runtime_error("pipe");
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
  std::vector<std::string> args = {CORVALA_HOST_BINARY, "--port", "0", "--password", E2E_PASSWORD};
  args.insert(args.end(), arguments.begin(), arguments.end());
  auto env = changed_environment(environment);
  auto argv = pointers(args);
  auto envp = pointers(env);
  const int spawned = posix_spawn(&pid_, CORVALA_HOST_BINARY, &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  close(err[1]);
  stdout_ = out[0];
  stderr_reader_ = std::thread([this, fd = err[0]] {
    char chunk[4096];
    for (ssize_t n; (n = read(fd, chunk, sizeof chunk)) > 0;) {
      std::lock_guard lock(mutex_);
      stderr_text_.append(chunk, static_cast<std::size_t>(n));
    }
    close(fd);
  });
  if (spawned != 0) {
    pid_ = -1;
    close(stdout_);
    stderr_reader_.join();
    throw std::runtime_error("cannot start the host");
  }
}

HostProcess::~HostProcess() {
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  close(stdout_);
  if (stderr_reader_.joinable()) stderr_reader_.join();
}

std::uint16_t HostProcess::port() {
  std::string text;
  std::smatch match;
  static const std::regex BROWSER_LINE("Browser: http://127\\.0\\.0\\.1:(\\d+)\n");
  for (auto deadline = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < deadline;) {
    if (std::regex_search(text, match, BROWSER_LINE)) return static_cast<std::uint16_t>(std::stoi(match[1]));
    pollfd ready{stdout_, POLLIN, 0};
    if (poll(&ready, 1, 200) <= 0) continue;
    char chunk[512];
    const ssize_t n = read(stdout_, chunk, sizeof chunk);
    if (n <= 0) break;
    text.append(chunk, static_cast<std::size_t>(n));
  }
  throw std::runtime_error("no banner: " + text);
}

int HostProcess::interrupt() {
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

std::string HostProcess::error_text() {
  std::lock_guard lock(mutex_);
  return stderr_text_;
}

std::string login(std::uint16_t port) {
  const std::string origin = "http://127.0.0.1:" + std::to_string(port);
  auto response = corvala::testing::exchange(port, request_text("POST", "/api/login", port,
                                              {{"content-type", "application/json"}, {"origin", origin}},
                                              json({{"password", E2E_PASSWORD}}).dump()));
  if (!response || response->result_int() != 200) throw std::runtime_error("login refused");
  const std::string set_cookie((*response)[http::field::set_cookie]);
  return set_cookie.substr(0, set_cookie.find(';'));
}

BrowserSocket::BrowserSocket(std::uint16_t port, const std::string& cookie) : ws_(io_) {
  beast::get_lowest_layer(ws_).connect({asio::ip::make_address("127.0.0.1"), port});
  timeval limit{20, 0};
  setsockopt(beast::get_lowest_layer(ws_).native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  const std::string origin = "http://127.0.0.1:" + std::to_string(port);
  ws_.set_option(websocket::stream_base::decorator([cookie, origin](websocket::request_type& request) {
    request.set(http::field::origin, origin);
    request.set(http::field::cookie, cookie);
  }));
  ws_.read_message_max(64 << 20);
  ws_.handshake("127.0.0.1:" + std::to_string(port), "/ws");
}

void BrowserSocket::send(const json& message) { ws_.write(asio::buffer(message.dump())); }

json BrowserSocket::next(std::string* binary) {
  beast::flat_buffer buffer;
  ws_.read(buffer);
  if (ws_.got_text()) return json::parse(beast::buffers_to_string(buffer.data()));
  if (binary) *binary = beast::buffers_to_string(buffer.data());
  return {{"binary", buffer.size()}};
}

json BrowserSocket::next_of(const std::string& type) {
  for (int i = 0; i < 50; ++i) {
    json message = next();
    if (message.value("type", "") == type) return message;
  }
  throw std::runtime_error("no " + type + " message");
}

void BrowserSocket::close() { ws_.close(websocket::close_code::normal); }

}  // namespace corvala::testing
