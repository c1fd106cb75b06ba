#pragma once

// The state one running server shares with every part of it (the serving loop,
// the request guard, each handler and each WebSocket session), and the limits
// those parts apply. Handlers include this; only hosts need server.h.

#include <array>
#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "common/build_label.h"  // BUILD_LABEL, sent as "build" in HostIdentity
#include "desktop/desktop_backend.h"
#include "platform/clock.h"
#include "server/http/semaphore.h"
#include "server/http/stop_signal.h"

namespace corvala {

struct HttpReply;
struct RequestContext;

// The handler of GET "/ws" once the HTTP layer's upgrade checks have passed.
// The WebSocket layer above provides it to whoever starts the server.
using UpgradeHandler = boost::asio::awaitable<HttpReply> (*)(RequestContext&);

inline constexpr std::size_t MAX_CONCURRENT_REQUESTS = 64;
inline constexpr std::chrono::seconds REQUEST_TIMEOUT{10};
inline constexpr std::size_t REQUEST_BODY_LIMIT = 8192;
inline constexpr std::chrono::seconds DRAIN_LIMIT{2};
inline constexpr std::chrono::seconds SHUTDOWN_GRACE{2};
inline constexpr int LISTEN_BACKLOG = 128;

// Stands in for the password in the development no-authentication mode and is
// every request's session token there.
inline constexpr std::string_view DEV_IDENTITY_TEXT = "local-development-identity";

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
  UpgradeHandler upgrade_handler = nullptr;  // none: "/ws" is not found
  std::atomic<bool> running{true};
  // The one monotonic clock of the server: logins, sessions, and every rule of
  // the WebSocket session.
  std::shared_ptr<MonotonicClock> clock = system_monotonic_clock();
  std::chrono::nanoseconds request_timeout = REQUEST_TIMEOUT;

  MonotonicInstant now() const { return clock->now(); }
};

}  // namespace corvala
