#pragma once

// Starting and stopping the HTTP server, and the state every part of the server
// shares (ServerState).

#include <array>
#include <atomic>
#include <boost/asio/ip/address.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "common/secret_string.h"
#include "desktop/desktop_backend.h"
#include "platform/clock.h"
#include "server/http/semaphore.h"
#include "server/http/stop_signal.h"

namespace corvala {

inline constexpr std::size_t MAX_CONCURRENT_REQUESTS = 64;
inline constexpr std::chrono::seconds REQUEST_TIMEOUT{10};
inline constexpr std::size_t REQUEST_BODY_LIMIT = 8192;
inline constexpr std::chrono::seconds DRAIN_LIMIT{2};
inline constexpr std::chrono::seconds SHUTDOWN_GRACE{2};
inline constexpr int LISTEN_BACKLOG = 128;

// Stands in for the password in the development no-authentication mode and is
// every request's session token there.
inline constexpr std::string_view DEV_IDENTITY_TEXT = "local-development-identity";

// The build text sent as "build" in HostIdentity.
inline constexpr std::string_view BUILD_LABEL =
    "GPU-NV12 experimental v1 · fMP4 no-JPEG fallback 2026-10-11 build 1791731796.319670ad.dirty";

// What a host passes to start_server.
struct ServerConfig {
  SecretString password;   // wiped by start_server on every path
  std::uint16_t port = 0;  // 0: any free port
  bool lan = false;        // listen on every IPv4 interface instead of loopback
  std::uint8_t fps = 10;   // 1..=60
};

// What tests change; a host passes the defaults.
struct ServerOptions {
  // Monotonic time of logins, sessions and request deadlines.
  std::shared_ptr<MonotonicClock> clock;  // none: the system's steady clock
  std::chrono::nanoseconds request_timeout = REQUEST_TIMEOUT;
  // Environment lookup (PEBBLETON_DEV_NO_AUTH...): none when unset or not UTF-8.
  std::function<std::optional<std::string>(const char*)> environment;  // none: the process's
};

// Login and session data, behind ServerState::auth_mutex.
struct AuthState {
  std::string salt;  // 64 lowercase hex digits
  std::array<unsigned char, 32> password_digest{};
  std::deque<MonotonicInstant> login_attempts;  // oldest first
  std::map<boost::asio::ip::address, std::deque<MonotonicInstant>> attempts_by_ip;
  std::map<std::string, MonotonicInstant> sessions;  // token -> expiry
};

// One per running server; shared by reference counting and alive until its last
// holder lets go, which may be after the server has stopped.
struct ServerState {
  ServerState(StopSender stop, std::shared_ptr<DesktopBackend> backend_ref)
      : backend(std::move(backend_ref)), stop_tx(std::move(stop)) {}

  std::string instance_id;  // 64 lowercase hex digits, new for every start
  std::chrono::nanoseconds frame_interval{};
  std::shared_ptr<DesktopBackend> backend;
  Semaphore browser_slot{1};
  Semaphore request_slots{MAX_CONCURRENT_REQUESTS};
  StopSender stop_tx;
  std::mutex auth_mutex;
  AuthState auth;  // guarded by auth_mutex
  std::uint16_t port = 0;
  bool lan = false;
  bool dev_no_auth = false;
  std::atomic<bool> browser_connected{false};
  std::atomic<bool> running{true};
  std::shared_ptr<MonotonicClock> clock;
  std::chrono::nanoseconds request_timeout = REQUEST_TIMEOUT;

  MonotonicInstant now() const { return clock->now(); }
};

// What start_server gives a host. Dropping it stops the server.
struct ServerHandle {
  ServerHandle() = default;
  ServerHandle(ServerHandle&& other) noexcept;
  ServerHandle& operator=(ServerHandle&& other) noexcept;
  ~ServerHandle();

  std::shared_ptr<ServerState> state;
  std::optional<StopSender> stop_tx;
  std::optional<std::thread> thread;
  std::uint16_t port = 0;
  // Set by the server thread when its body ended by an exception.
  std::shared_ptr<std::atomic<bool>> thread_failed;
};

// Checks the configuration, prepares the login data, listens and starts the
// server thread "pebbleton-http". The password is wiped before it returns.
std::expected<ServerHandle, std::string> start_server(ServerConfig config,
                                                       std::shared_ptr<DesktopBackend> backend,
                                                       ServerOptions options = {});

// Raises the stop signal and joins the server thread. May be called repeatedly.
void stop_server(ServerHandle& handle);

}  // namespace corvala
