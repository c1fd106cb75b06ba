#pragma once

// The GUI host's sharing service as its window drives it: start and stop a
// share, make up a password, and read a status snapshot.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "common/encoder_preference.h"
#include "common/secret_string.h"

namespace corvala {

// The settings of one share. The password is a secret: copy() makes the one
// explicit copy a caller needs to keep editing its own.
struct ShareSettings {
  SecretString password;
  std::string display;  // empty: the default display (the primary monitor is captured)
  std::uint32_t fps = 10;
  std::uint32_t jpeg_width = 1920;
  std::uint16_t port = 8787;
  bool lan = false;
  bool p2p = true;
  bool jpeg_only = false;
  bool remember_password = false;
  EncoderPreference encoder = EncoderPreference::Auto;
  std::uint8_t jpeg_quality = 75;

  ShareSettings copy() const;
};

// The capture warm-up of the current share.
struct WarmupState {
  enum class Kind { NotStarted, WarmingUp, Ready, Failed };
  Kind kind = Kind::NotStarted;
  std::uint32_t width = 0;   // Ready
  std::uint32_t height = 0;  // Ready
  std::uint32_t fps = 0;     // Ready
  std::string error;         // Failed

  static WarmupState ready(std::uint32_t width, std::uint32_t height, std::uint32_t fps) {
    return {Kind::Ready, width, height, fps, {}};
  }
  static WarmupState failed(std::string error) { return {Kind::Failed, 0, 0, 0, std::move(error)}; }
  bool operator==(const WarmupState&) const = default;
};

struct ShareStatus {
  bool running = false;
  std::uint16_t port = 0;
  bool lan = false;
  bool p2p = false;
  std::optional<std::string> local_url;
  std::vector<std::string> lan_urls;
  std::optional<std::string> share_url;
  std::optional<std::string> device_code;
  std::optional<std::string> error;
  // The settings file's failure at the last start, kept apart from `error`,
  // which an agent's failure replaces: the window must not claim a save.
  std::optional<std::string> settings_error;
  // A relay agent runs without an error and has no device code yet.
  bool device_code_pending = false;
  std::optional<std::string> agent_message;
  std::optional<std::string> media_message;
  WarmupState warmup;
  bool operator==(const ShareStatus&) const = default;
};

class ShareBackend {
 public:
  virtual ~ShareBackend() = default;
  virtual std::expected<void, std::string> start_sharing(ShareSettings settings) = 0;
  virtual void stop_sharing() = 0;
  virtual std::expected<SecretString, std::string> new_password() = 0;
  virtual ShareStatus share_status() = 0;
};

}  // namespace corvala
