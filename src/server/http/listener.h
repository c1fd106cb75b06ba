#pragma once

// The listening socket: IPv4, close-on-exec, address reuse, backlog 128.

#include <cstdint>
#include <expected>
#include <string>

namespace corvala {

class ListeningSocket {
 public:
  ListeningSocket() = default;
  ListeningSocket(int fd, std::uint16_t port) : fd_(fd), port_(port) {}
  ListeningSocket(ListeningSocket&& other) noexcept;
  ListeningSocket& operator=(ListeningSocket&& other) noexcept;
  ListeningSocket(const ListeningSocket&) = delete;
  ListeningSocket& operator=(const ListeningSocket&) = delete;
  ~ListeningSocket();

  int fd() const { return fd_; }
  std::uint16_t port() const { return port_; }
  // Gives up ownership of the descriptor.
  int release();

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

// Binds 0.0.0.0 (lan) or 127.0.0.1 at `port` and listens; non-blocking; the
// bound port read back. Errors: "无法监听端口 {}：{}" or the system's text.
std::expected<ListeningSocket, std::string> open_listener(bool lan, std::uint16_t port);

// One accepted connection, close-on-exec and non-blocking from the start.
struct AcceptResult {
  int fd = -1;
  int error = 0;  // errno when fd < 0
};
AcceptResult accept_connection(int listen_fd);

// What to do after an accept failed.
enum class AcceptFailure { TryAgain, SkipConnection, Pause };
AcceptFailure classify_accept_error(int error);

}  // namespace corvala
