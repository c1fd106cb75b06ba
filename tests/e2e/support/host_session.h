#pragma once

// The console host as a child process, a signed-in browser's WebSocket, and the
// login that connects them: what every end-to-end suite drives the host with.

#include <sys/types.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <cstdint>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

namespace corvala::testing {

inline const std::string E2E_PASSWORD = "e2e access password";

// The host with `--port 0 --password E2E_PASSWORD` and the given arguments, in
// this process's environment changed by `environment` ("NAME=value" sets,
// "NAME" alone removes). Its standard error is kept; killed when dropped.
class HostProcess {
 public:
  HostProcess(std::vector<std::string> arguments, std::vector<std::string> environment = {});
  ~HostProcess();
  HostProcess(const HostProcess&) = delete;
  HostProcess& operator=(const HostProcess&) = delete;

  // The port of the banner's "Browser:" line.
  std::uint16_t port();
  // Ctrl+C; the exit code, or -1 when it did not end in time.
  int interrupt();
  std::string error_text();

 private:
  pid_t pid_ = -1;
  int stdout_ = -1;
  std::thread stderr_reader_;
  std::mutex mutex_;
  std::string stderr_text_;
};

// Logs in with E2E_PASSWORD; the "name=value" of the session cookie.
std::string login(std::uint16_t port);

// "/ws" as a signed-in browser opens it (Origin and cookie).
class BrowserSocket {
 public:
  BrowserSocket(std::uint16_t port, const std::string& cookie);
  void send(const nlohmann::json& message);
  // Text messages parsed; a binary message as {"binary": size}, its bytes in `binary`.
  nlohmann::json next(std::string* binary = nullptr);
  // The next text message of `type`, skipping others.
  nlohmann::json next_of(const std::string& type);
  void close();

 private:
  boost::asio::io_context io_;
  boost::beast::websocket::stream<boost::asio::ip::tcp::socket> ws_;
};

}  // namespace corvala::testing
