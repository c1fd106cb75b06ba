#include "server/http/server.h"

#include <cstdio>
#include <exception>
#include <system_error>

#include "common/command_line.h"
#include "common/os_error.h"
#include "common/thread_name.h"
#include "server/http/auth.h"
#include "server/http/listener.h"
#include "server/http/runtime.h"
#include "server/http/serve.h"

namespace corvala {

namespace {

bool is_one(const std::optional<std::string>& value) { return value && *value == "1"; }

bool password_acceptable(std::string_view password) {
  return password.size() >= 12 && password.size() <= 256 && password.find('\0') == std::string_view::npos;
}

std::string system_error_text(const std::system_error& error) {
  return error.code().category() == std::generic_category() || error.code().category() == std::system_category()
             ? os_error_text(error.code().value())
             : error.what();
}

// The server thread's body: serve, clear `running`, release the runtime.
void server_thread_body(std::shared_ptr<ServerState> state, ListeningSocket listener, StopReceiver stop,
                        std::unique_ptr<ServerRuntime> runtime, std::shared_ptr<std::atomic<bool>> failed) {
  set_current_thread_name("pebbleton-http");
  try {
    serve(state, std::move(listener), std::move(stop), *runtime);
    state->running.store(false);
    runtime->release();
  } catch (...) {
    failed->store(true);
    state->running.store(false);
  }
}

}  // namespace

std::expected<ServerHandle, std::string> start_http_server(ServerConfig config,
                                                            std::shared_ptr<DesktopBackend> backend,
                                                            UpgradeHandler upgrade, ServerOptions options) {
  SecretString password = std::move(config.password);
  const auto environment = options.environment ? options.environment : environment_text;
  const bool dev_no_auth = is_one(environment("PEBBLETON_DEV_NO_AUTH"));
  if (!dev_no_auth && !password_acceptable(password.view())) {
    return std::unexpected(std::string("访问密码需要 12–256 字节，且不能含空字符"));
  }
  auto salt = random_hex_token();
  if (!salt) return std::unexpected(salt.error());
  const auto digest = salted_digest(*salt, dev_no_auth ? DEV_IDENTITY_TEXT : password.view());
  password.wipe();

  const bool lan = dev_no_auth ? config.lan && is_one(environment("PEBBLETON_DEV_NO_AUTH_LAN")) : config.lan;
  auto listener = open_listener(lan, config.port);
  if (!listener) return std::unexpected(listener.error());
  if (config.fps < 1 || config.fps > 60) return std::unexpected(std::string("画面速度需要在 1–60 FPS 之间"));

  auto [sender, receiver] = make_stop_signal();
  auto instance_id = random_hex_token();
  if (!instance_id) return std::unexpected(instance_id.error());

  auto state = std::make_shared<ServerState>(sender, std::move(backend));
  state->instance_id = std::move(*instance_id);
  state->frame_interval = std::chrono::round<std::chrono::nanoseconds>(
      std::chrono::duration<double>(1.0 / static_cast<double>(config.fps)));
  state->auth.salt = std::move(*salt);
  state->auth.password_digest = digest;
  state->port = listener->port();
  state->lan = lan;
  state->dev_no_auth = dev_no_auth;
  state->upgrade_handler = upgrade;
  if (options.clock) state->clock = std::move(options.clock);
  state->request_timeout = options.request_timeout;

  ServerHandle handle;
  handle.port = listener->port();
  handle.thread_failed = std::make_shared<std::atomic<bool>>(false);
  try {
    const ThreadStarter start = options.start_thread ? options.start_thread : ThreadStarter(start_thread);
    auto runtime = std::make_unique<ServerRuntime>(start);
    // When the thread cannot start, the body is dropped with what it holds:
    // the runtime (its threads joined), the listener and the state.
    handle.thread.emplace(start(
        [state, listener = std::move(*listener), receiver = std::move(receiver), runtime = std::move(runtime),
         failed = handle.thread_failed]() mutable {
          server_thread_body(std::move(state), std::move(listener), std::move(receiver), std::move(runtime),
                             std::move(failed));
        }));
  } catch (const std::system_error& error) {
    return std::unexpected(system_error_text(error));
  }
  handle.state = std::move(state);
  handle.stop_tx.emplace(std::move(sender));
  return handle;
}

void stop_server(ServerHandle& handle) {
  if (handle.stop_tx) handle.stop_tx->send_true();
  if (!handle.thread) return;
  std::thread thread = std::move(*handle.thread);
  handle.thread.reset();
  if (thread.joinable()) thread.join();
  if (handle.thread_failed && handle.thread_failed->load()) {
    std::fputs("Corvala server thread stopped unexpectedly\n", stderr);
  }
}

ServerHandle::ServerHandle(ServerHandle&& other) noexcept
    : state(std::move(other.state)), port(other.port), thread_failed(std::move(other.thread_failed)) {
  if (other.stop_tx) stop_tx.emplace(std::move(*other.stop_tx));
  other.stop_tx.reset();
  thread = std::move(other.thread);
  other.thread.reset();
}

ServerHandle& ServerHandle::operator=(ServerHandle&& other) noexcept {
  if (this != &other) {
    stop_server(*this);
    state = std::move(other.state);
    stop_tx.reset();
    if (other.stop_tx) stop_tx.emplace(std::move(*other.stop_tx));
    other.stop_tx.reset();
    thread = std::move(other.thread);
    other.thread.reset();
    port = other.port;
    thread_failed = std::move(other.thread_failed);
  }
  return *this;
}

ServerHandle::~ServerHandle() {
  stop_server(*this);
  if (thread && thread->joinable()) thread->detach();
}

}  // namespace corvala
