#include "gui/app/panels.h"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "common/build_label.h"

namespace corvala {

namespace {

constexpr std::string_view BUILD_SEPARATOR = " build ";

std::string on_off(bool on) { return std::string(on ? text::ENABLED : text::DISABLED); }

PanelRow row(std::string_view label, std::string value) { return {std::string(label), std::move(value)}; }

// A fixed text's line, its string made in the vector's element: GCC 12 takes
// the move of a long constant's string for an overrun of its inline buffer.
void add_line(std::vector<SmallLine>& lines, std::string_view text, Rgb color) {
  SmallLine& line = lines.emplace_back();
  line.text = text;
  line.color = color;
}

// Never a save that failed.
std::string_view remember_value(const ShareSettings& settings, const ShareStatus& status) {
  if (!settings.remember_password) return text::REMEMBER_OFF;
  return status.settings_error ? text::REMEMBER_SAVE_FAILED : text::REMEMBER_ON;
}

// "Pending" only while an agent may still report one.
std::string device_value(const ShareStatus& status) {
  if (status.device_code) return *status.device_code;
  if (status.device_code_pending) return std::string(text::DEVICE_PENDING);
  return std::string(status.p2p ? text::DEVICE_UNAVAILABLE : text::DISABLED);
}

}  // namespace

Badge status_badge(const ShareStatus& status) {
  if (status.error) return {text::BADGE_ERROR, COLOR_ERROR};
  if (!status.running) return {text::BADGE_STOPPED, COLOR_MUTED};
  return {text::BADGE_RUNNING, COLOR_OK};
}

Rgba tinted_fill(Rgb color, double factor) {
  auto channel = [factor](double value) {
    return static_cast<std::uint8_t>(std::clamp(value * factor + 0.5, 0.0, 255.0));
  };
  return {channel(color.r), channel(color.g), channel(color.b), channel(255)};
}

Rgba premultiplied_to_straight(Rgba color) {
  if (color.a == 0) return {0, 0, 0, 0};
  auto channel = [&](std::uint8_t value) {
    return static_cast<std::uint8_t>(std::min(255, (value * 255 + color.a / 2) / color.a));
  };
  return {channel(color.r), channel(color.g), channel(color.b), color.a};
}

HeroView hero_view(const ShareStatus& status) {
  if (status.running) return {text::HERO_TITLE_RUNNING, text::HERO_TEXT_RUNNING, text::STOP, true};
  return {text::HERO_TITLE_STOPPED, text::HERO_TEXT_STOPPED, text::START, false};
}

std::optional<std::uint16_t> bound_port(const ShareStatus& status) {
  if (!status.local_url) return std::nullopt;
  const auto colon = status.local_url->rfind(':');
  if (colon == std::string::npos) return std::nullopt;
  unsigned value = 0;
  const char* first = status.local_url->data() + colon + 1;
  const char* last = status.local_url->data() + status.local_url->size();
  const auto [end, error] = std::from_chars(first, last, value);
  if (error != std::errc{} || end != last || first == last || value == 0 || value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

std::vector<PanelRow> locked_settings_rows(const ShareSettings& settings, const ShareStatus& status) {
  return {
      // The port actually bound: with 0 configured the system chose one.
      row(text::PORT, std::to_string(bound_port(status).value_or(settings.port))),
      // Never the password's length: always twelve bullets.
      row(text::PASSWORD, std::string(text::PASSWORD_BULLETS)),
      row(text::REMEMBER, std::string(remember_value(settings, status))),
      row(text::DEVICE_CODE, device_value(status)),
      row(text::LAN, on_off(settings.lan)),
      row(text::P2P, on_off(settings.p2p)),
  };
}

std::vector<PanelRow> locked_video_rows(const ShareSettings& settings) {
  return {
      row(text::DISPLAY, std::string(text::DEFAULT_DISPLAY)),
      row(text::FPS, fps_label(settings.fps)),
      row(text::WIDTH, std::to_string(settings.jpeg_width) + " px"),
      row(text::CODEC, std::string(codec_label(settings.jpeg_only))),
      row(text::ENCODER_GPU, std::string(encoder_preference_label(settings.encoder))),
      row(text::QUALITY, std::to_string(settings.jpeg_quality)),
  };
}

std::vector<PanelRow> address_rows(const ShareStatus& status) {
  std::vector<PanelRow> rows;
  rows.push_back({std::string(text::ADDRESS_LOCAL), status.local_url});
  for (const auto& url : status.lan_urls) rows.push_back(row(text::ADDRESS_LAN, url));
  rows.push_back({std::string(text::ADDRESS_P2P), status.p2p ? status.share_url : std::nullopt});
  return rows;
}

std::vector<SmallLine> small_lines(const ShareStatus& status, const std::string& message) {
  std::vector<SmallLine> lines;
  const auto& warmup = status.warmup;
  if (warmup.kind == WarmupState::Kind::Ready) {
    lines.push_back({std::string(text::CAPTURE) + std::to_string(warmup.width) + std::string(text::CAPTURE_BY) +
                         std::to_string(warmup.height) + " @ " + fps_label(warmup.fps),
                     COLOR_MUTED});
  }
  const bool capture_failed = warmup.kind == WarmupState::Kind::Failed;
  if (capture_failed) lines.push_back({std::string(text::CAPTURE_ERROR) + warmup.error, COLOR_ERROR});
  // Each text once: the error is often the agent's message or the capture's.
  const auto& error = status.error;
  if (error && !(capture_failed && *error == warmup.error)) lines.push_back({*error, COLOR_ERROR});
  if (status.settings_error && status.settings_error != error) {
    lines.push_back({*status.settings_error, COLOR_ERROR});
  }
  if (status.agent_message && status.agent_message != error) lines.push_back({*status.agent_message, COLOR_MUTED});
  if (status.media_message) lines.push_back({*status.media_message, COLOR_MUTED});
  add_line(lines, text::DECODE_NOTE, COLOR_MUTED);
  if (!message.empty()) lines.push_back({message, COLOR_MUTED});
  return lines;
}

std::string fps_label(std::uint32_t fps) { return std::to_string(fps) + " FPS"; }

std::vector<Choice> fps_choices(std::uint32_t fps) {
  std::vector<Choice> choices;
  for (auto value : FPS_CHOICES) choices.push_back({fps_label(value), value == fps});
  return choices;
}

std::string_view codec_label(bool jpeg_only) { return jpeg_only ? text::CODEC_JPEG : text::CODEC_AUTO; }

void clamp_connection_controls(ShareSettings& settings) {
  // 0 (from the command line or the environment) asks for a port of the
  // system's choice: it stays, so that a start binds one.
  if (settings.port != 0) settings.port = std::max(settings.port, PORT_MIN);
}

void clamp_picture_controls(ShareSettings& settings) {
  settings.jpeg_width = std::clamp(settings.jpeg_width, WIDTH_MIN, WIDTH_MAX);
  settings.jpeg_quality = std::clamp(settings.jpeg_quality, QUALITY_MIN, QUALITY_MAX);
}

bool settings_editable(const ShareStatus& status) { return !status.running; }

bool quality_enabled(const ShareSettings& settings) { return settings.jpeg_only; }

std::string_view build_variant() {
  return BUILD_LABEL.substr(0, BUILD_LABEL.find(BUILD_SEPARATOR));
}

std::string build_number_line() {
  const auto at = BUILD_LABEL.find(BUILD_SEPARATOR);
  return "build " + std::string(BUILD_LABEL.substr(at + BUILD_SEPARATOR.size()));
}

std::vector<std::string_view> fixed_window_texts() {
  using namespace text;
  std::vector<std::string_view> texts = {
      PRODUCT, BADGE_ERROR, BADGE_STOPPED, BADGE_RUNNING, HERO_TITLE_STOPPED, HERO_TITLE_RUNNING,
      HERO_TEXT_STOPPED, HERO_TEXT_RUNNING, START, STOP, CONNECTION_TITLE, PORT, PASSWORD,
      PASSWORD_BULLETS, REMEMBER, REMEMBER_ON, REMEMBER_OFF, REMEMBER_SAVE_FAILED, DEVICE_CODE, DEVICE_PENDING,
      DEVICE_UNAVAILABLE, LAN, P2P,
      ENABLED, DISABLED, LOCKED_NOTE, SHOW_CURRENT_PASSWORD, COPY_CURRENT_PASSWORD, PASSWORD_HINT, SHOW,
      COPY, REGENERATE, REMEMBER_CHECKBOX, REMEMBER_NOTE, DEVICE_AUTO, DEVICE_NOTE, DISCOVERY, ALLOW_LAN,
      ALLOW_P2P, CONFIRMED_DEVICE, ADDRESS_TITLE, ADDRESS_LOCAL, ADDRESS_LAN, ADDRESS_P2P, PICTURE_TITLE,
      DISPLAY, DEFAULT_DISPLAY, FPS, WIDTH, CODEC, CODEC_AUTO, CODEC_JPEG, ENCODER_GPU, QUALITY,
      PICTURE_NOTE, DECODE_NOTE, SHARING_STOPPED, SHARING_STARTED, PASSWORD_FAILED, START_FAILED, COPIED,
      COPY_FAILED, PASSWORD_COPIED, PASSWORD_COPY_FAILED, PASSWORD_REGENERATED, REGENERATE_FAILED,
      AUTOSTART_DONE, AUTOSTART_PASSWORD_FAILED, AUTOSTART_FAILED, BUILD_LABEL, CAPTURE, CAPTURE_BY,
      CAPTURE_ERROR, " @ FPS px"};
  for (auto preference : {EncoderPreference::Auto, EncoderPreference::Nvidia, EncoderPreference::Intel}) {
    texts.push_back(encoder_preference_label(preference));
  }
  return texts;
}

}  // namespace corvala
