#pragma once

// Starting and stopping the HTTP server: what a host passes in and gets back.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "common/secret_string.h"
#include "desktop/desktop_backend.h"
#include "platform/clock.h"
#include "server/http/runtime.h"
#include "server/http/server_state.h"
#include "server/http/stop_signal.h"

namespace corvala {

// What a host passes to start_http_server.
struct ServerConfig {
  SecretString password;   // wiped by start_http_server on every path
  std::uint16_t port = 0;  // 0: any free port
  bool lan = false;        // listen on every IPv4 interface instead of loopback
  std::uint8_t fps = 10;   // 1..=60
};

// What tests change; a host passes the defaults.
struct ServerOptions {
  // The server's monotonic clock (logins, sessions, the WebSocket session's
  // rules); none: system_monotonic_clock().
  std::shared_ptr<MonotonicClock> clock;
  std::chrono::nanoseconds request_timeout = REQUEST_TIMEOUT;
  // Environment lookup (PEBBLETON_DEV_NO_AUTH...): none when unset or not UTF-8.
  std::function<std::optional<std::string>(const char*)> environment;  // none: the process's
  // Starts the server thread and the runtime's threads.
  ThreadStarter start_thread = corvala::start_thread;
};

// What start_http_server gives a host. Dropping it stops the server.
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
// server thread "pebbleton-http", whose "/ws" route hands admitted upgrades to
// `upgrade` (none: "/ws" is not found). The password is wiped before it
// returns. A host starts the whole server through start_server (server/server.h).
std::expected<ServerHandle, std::string> start_http_server(ServerConfig config,
                                                            std::shared_ptr<DesktopBackend> backend,
                                                            UpgradeHandler upgrade, ServerOptions options = {});

// Raises the stop signal and joins the server thread. May be called repeatedly.
void stop_server(ServerHandle& handle);

}  // namespace corvala
