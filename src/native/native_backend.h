#pragma once

// The one implementation of ShareBackend: the whole host in this process.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "agent_process/agent_process.h"
#include "desktop/windows_desktop.h"
#include "native/capture_warmup.h"
#include "native/share_backend.h"
#include "platform/app_data_folder.h"
#include "platform/lan_addresses.h"
#include "server/server.h"
#include "settings/settings_file.h"

namespace corvala {

inline constexpr std::string_view SHARE_ALREADY_RUNNING = "共享已在运行";
inline constexpr std::string_view SHARE_STOPPED_UNEXPECTEDLY = "共享服务意外停止";
inline constexpr std::string_view DEFAULT_RELAY_BASE = "https://relay.corvala.invalid/p2p";

// What the service is built from; tests replace any of it.
struct NativeDependencies {
  // The cached hardware pre-check for a preference.
  std::function<HardwarePrecheck(EncoderPreference)> hevc_probe;
  std::function<std::shared_ptr<WindowsDesktop>(const DesktopSettings&)> make_desktop;
  std::function<std::expected<ServerHandle, std::string>(ServerConfig, std::shared_ptr<DesktopBackend>)>
      start_server;
  std::optional<SettingsLocation> settings;
  AgentContext agent_context;
  InterfaceAddressSource interfaces;
  EnvironmentLookup environment;  // CORVALA_GPU_PIPELINE, CORVALA_RELAY_URL
  // Starts `body` on a detached thread; the error text when it cannot.
  std::function<std::expected<void, std::string>(std::function<void()> body)> start_warmup_thread;
  std::shared_ptr<MonotonicClock> clock;
  std::function<void(std::chrono::nanoseconds)> sleep;
};

class NativeBackend final : public ShareBackend {
 public:
  explicit NativeBackend(NativeDependencies dependencies);
  ~NativeBackend() override;

  std::expected<void, std::string> start_sharing(ShareSettings settings) override;
  void stop_sharing() override;
  std::expected<SecretString, std::string> new_password() override;
  ShareStatus share_status() override;

  const ShareSettings& settings() const { return settings_; }

 private:
  NativeDependencies deps_;
  std::optional<AgentProcess> agent_;
  ShareSettings settings_;
  std::optional<std::string> warning_;
  std::optional<std::string> settings_error_;
  std::shared_ptr<WarmupShared> warmup_ = std::make_shared<WarmupShared>();
  std::optional<ServerHandle> server_;
  std::shared_ptr<WindowsDesktop> desktop_;
  std::uint16_t bound_port_ = 0;
};

// Sorted, de-duplicated IPv4 addresses of the interfaces that are up and not
// loopback, in dotted form.
std::vector<std::string> lan_ipv4_addresses(const std::vector<InterfaceAddress>& interfaces);

// The production service: this machine's desktop, encoder, server, settings
// file, agent and network interfaces.
std::unique_ptr<NativeBackend> new_native_backend();

}  // namespace corvala
