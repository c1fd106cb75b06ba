#include "server/http/listener.h"

#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <utility>

#include "common/os_error.h"

namespace corvala {

ListeningSocket::ListeningSocket(ListeningSocket&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), port_(other.port_) {}

ListeningSocket& ListeningSocket::operator=(ListeningSocket&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    port_ = other.port_;
  }
  return *this;
}

ListeningSocket::~ListeningSocket() {
  if (fd_ >= 0) ::close(fd_);
}

int ListeningSocket::release() { return std::exchange(fd_, -1); }

std::expected<ListeningSocket, std::string> open_listener(bool lan, std::uint16_t port) {
  const auto listen_error = [port](int error) {
    return std::unexpected(fmt::format("无法监听端口 {}：{}", port, os_error_text(error)));
  };
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return listen_error(errno);
  ListeningSocket socket(fd, 0);
  // A restarted host must not wait for old connections in TIME_WAIT; on Linux
  // this does not let a second listener share the port.
  const int on = 1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(lan ? INADDR_ANY : INADDR_LOOPBACK);
  if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
      ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(fd, 128) != 0) {
    return listen_error(errno);
  }
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return std::unexpected(os_error_text(errno));
  sockaddr_in bound{};
  socklen_t length = sizeof bound;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length) != 0) {
    return std::unexpected(os_error_text(errno));
  }
  return ListeningSocket(socket.release(), ntohs(bound.sin_port));
}

AcceptResult accept_connection(int listen_fd) {
  const int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
  return fd >= 0 ? AcceptResult{fd, 0} : AcceptResult{-1, errno};
}

AcceptFailure classify_accept_error(int error) {
  switch (error) {
    case EAGAIN:
    case EINTR:
      return AcceptFailure::TryAgain;
    case ECONNABORTED:
    case ECONNREFUSED:
    case ECONNRESET:
    case EPROTO:
      return AcceptFailure::SkipConnection;
    default:
      return AcceptFailure::Pause;
  }
}

}  // namespace corvala
