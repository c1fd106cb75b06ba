#include "native/native_backend.h"

#include <openssl/rand.h>

#include <algorithm>
#include <cstdlib>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/command_line.h"
#include "common/thread_name.h"

namespace corvala {
namespace {

std::string frame_rate_text(std::uint32_t fps) {
  return fmt::format("HEVC 帧率需在 1–60 之间；JPEG-only 仍需 1–20(当前 {})", fps);
}

}  // namespace

ShareSettings ShareSettings::copy() const {
  ShareSettings other{SecretString::copy_of(password.view()),
                      display,
                      fps,
                      jpeg_width,
                      port,
                      lan,
                      p2p,
                      jpeg_only,
                      remember_password,
                      encoder,
                      jpeg_quality};
  return other;
}

std::vector<std::string> lan_ipv4_addresses(const std::vector<InterfaceAddress>& interfaces) {
  std::vector<std::array<std::uint8_t, 4>> addresses;
  for (const auto& entry : interfaces) {
    if (entry.loopback || !entry.up || !entry.ipv4) continue;
    addresses.push_back(*entry.ipv4);
  }
  std::stable_sort(addresses.begin(), addresses.end());
  addresses.erase(std::unique(addresses.begin(), addresses.end()), addresses.end());
  std::vector<std::string> dotted;
  for (const auto& a : addresses) dotted.push_back(fmt::format("{}.{}.{}.{}", a[0], a[1], a[2], a[3]));
  return dotted;
}

NativeBackend::NativeBackend(NativeDependencies dependencies) : deps_(std::move(dependencies)) {}

NativeBackend::~NativeBackend() {
  stop_agent(agent_);
  warmup_->set_running(false);
  server_.reset();  // stops the server
  desktop_.reset();
}

std::expected<void, std::string> NativeBackend::start_sharing(ShareSettings settings) {
  if (server_) return std::unexpected(std::string(SHARE_ALREADY_RUNNING));
  if (!settings.jpeg_only && settings.encoder != EncoderPreference::Auto) {
    const auto probe = deps_.hevc_probe(settings.encoder);
    if (!probe.ok) {
      return std::unexpected(fmt::format("{}不可用；未切换到另一显卡：{}",
                                         encoder_preference_label(settings.encoder), probe.text));
    }
  }
  const auto password_bytes = settings.password.size();
  if (password_bytes < 12 || password_bytes > 256) {
    return std::unexpected(fmt::format("访问密码需要 12–256 个字节(当前 {})", password_bytes));
  }
  if (settings.fps == 0 || settings.fps > 60) return std::unexpected(frame_rate_text(settings.fps));
  if (settings.fps > 20 && (settings.jpeg_only || !deps_.hevc_probe(settings.encoder).ok)) {
    return std::unexpected(frame_rate_text(settings.fps));
  }

  const std::uint32_t jpeg_width = std::clamp<std::uint32_t>(settings.jpeg_width, 640, 3840);
  DesktopSettings desktop_settings{jpeg_width,
                                   std::clamp<std::uint8_t>(settings.jpeg_quality, 30, 95),
                                   settings.fps,
                                   settings.encoder,
                                   settings.jpeg_only,
                                   deps_.environment("CORVALA_GPU_PIPELINE")};
  auto desktop = deps_.make_desktop(desktop_settings);
  if (auto started = desktop->input_started(); !started) return std::unexpected(started.error());
  auto server = deps_.start_server(
      ServerConfig{SecretString::copy_of(settings.password.view()), settings.port, settings.lan,
                   static_cast<std::uint8_t>(settings.fps)},
      desktop);
  if (!server) return std::unexpected(server.error());

  // The addresses and the agent use the port actually bound (the system's
  // choice when 0 was asked for).
  bound_port_ = server->port;
  server_ = std::move(*server);
  desktop_ = desktop;
  settings_ = std::move(settings);
  warning_.reset();
  settings_error_.reset();

  if (auto saved = save_settings(deps_.settings, {settings_.encoder, settings_.fps, settings_.remember_password,
                                                  settings_.password.view()});
      !saved) {
    warning_ = settings_error_ = saved.error();
  }
  if (settings_.p2p) {
    auto started = start_agent(require_agent_script(locate_agent_script(deps_.agent_context)),
                               settings_.password.view(), bound_port_, deps_.agent_context);
    if (started) {
      agent_ = std::move(*started);
    } else {
      warning_ = started.error();
    }
  }

  const auto generation = warmup_->begin_share();
  warmup_->set_running(true);
  WarmupJob job{desktop, warmup_, generation, settings_.fps, jpeg_width, settings_.jpeg_only,
                deps_.clock, deps_.sleep};
  auto thread = deps_.start_warmup_thread([job = std::move(job)] { run_capture_warmup(job); });
  if (!thread) {
    // The share runs all the same; the warm-up's absence is only a warning.
    const auto text = fmt::format("无法启动预热线程: {}", thread.error());
    warmup_->record(generation, WarmupState::failed(text));
    warning_ = text;
  }
  return {};
}

void NativeBackend::stop_sharing() {
  stop_agent(agent_);
  warmup_->set_running(false);
  if (server_) {
    stop_server(*server_);
    server_.reset();
  }
  if (auto desktop = std::exchange(desktop_, nullptr)) {
    (void)desktop->handle_request(R"({"type":"end"})");
  }
  warmup_->end_share();
}

std::expected<SecretString, std::string> NativeBackend::new_password() {
  std::array<unsigned char, 12> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    std::fputs("系统随机数不可用\n", stderr);
    std::abort();
  }
  static constexpr char DIGITS[] = "0123456789abcdef";
  std::string text;
  for (const auto byte : bytes) {
    text += DIGITS[byte >> 4];
    text += DIGITS[byte & 15];
  }
  secure_wipe(bytes.data(), bytes.size());
  settings_.password = SecretString::copy_of(text);
  return SecretString(std::move(text));
}

ShareStatus NativeBackend::share_status() {
  ShareStatus status;
  status.error = warning_;
  if (server_ && !(server_->state && server_->state->running.load())) {
    if (!status.error) status.error = std::string(SHARE_STOPPED_UNEXPECTEDLY);
  }
  std::optional<std::string> agent_message, agent_error, device;
  if (agent_) {
    std::lock_guard lock(agent_->status->mutex);
    agent_message = agent_->status->message;
    agent_error = agent_->status->error;
    device = agent_->status->device;
  }
  status.device_code = device;
  status.device_code_pending = agent_ && !agent_error && !device;
  status.settings_error = settings_error_;
  if (agent_error) status.error = agent_error;
  if (server_) {
    status.local_url = fmt::format("http://127.0.0.1:{}", bound_port_);
    if (settings_.lan) {
      for (const auto& address : lan_ipv4_addresses(deps_.interfaces())) {
        status.lan_urls.push_back(fmt::format("http://{}:{}", address, bound_port_));
      }
    }
    if (settings_.p2p && device) {
      auto base = deps_.environment("CORVALA_RELAY_URL");
      if (!base || !is_valid_utf8(*base)) base = std::string(DEFAULT_RELAY_BASE);
      status.share_url = fmt::format("{}/{}", *base, *device);
    }
  }
  status.warmup = warmup_->state();
  if (agent_) status.agent_message = agent_error ? agent_error : agent_message;
  if (desktop_) {
    if (auto reply = desktop_->handle_request(R"({"type":"status"})")) {
      auto json = nlohmann::json::parse(reply->begin(), reply->end(), nullptr, false);
      if (!json.is_discarded() && json.is_object()) {
        if (auto error = json.find("mediaError"); error != json.end() && error->is_string()) {
          status.media_message = error->get<std::string>();
        } else if (auto encoder = json.find("encoder"); encoder != json.end() && encoder->is_string()) {
          status.media_message = encoder->get<std::string>();
        }
      }
    }
  }
  status.running = server_.has_value();
  status.port = settings_.port;
  status.lan = settings_.lan;
  status.p2p = settings_.p2p;
  return status;
}

}  // namespace corvala
