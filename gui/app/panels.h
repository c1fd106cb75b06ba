#pragma once

// What the window's panels show, as pure functions of the sharing status and
// the edited settings. The toolkit code only draws these values, so every rule
// about texts, rows, colours and enabled states is testable without a window.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "native/share_backend.h"

namespace corvala {

struct Rgb {
  std::uint8_t r, g, b;
  bool operator==(const Rgb&) const = default;
};

struct Rgba {
  std::uint8_t r, g, b, a;
  bool operator==(const Rgba&) const = default;
};

inline constexpr Rgb COLOR_BACKGROUND{11, 18, 32};
inline constexpr Rgb COLOR_CARD{18, 30, 48};
inline constexpr Rgb COLOR_BORDER{55, 75, 102};
inline constexpr Rgb COLOR_TEXT{237, 243, 251};
inline constexpr Rgb COLOR_MUTED{186, 200, 220};
inline constexpr Rgb COLOR_ACCENT{50, 100, 201};
inline constexpr Rgb COLOR_OK{101, 223, 176};
inline constexpr Rgb COLOR_WARNING{255, 208, 128};
inline constexpr Rgb COLOR_ERROR{255, 159, 159};
// The style's extra colours.
inline constexpr Rgb COLOR_FIELD{13, 22, 37};
inline constexpr Rgb COLOR_HOVER{35, 53, 78};
inline constexpr Rgb COLOR_PRESSED{40, 61, 89};
inline constexpr Rgb COLOR_LINK{150, 190, 255};
inline constexpr Rgb COLOR_STATIC_FILL{56, 70, 92};

// Texts of the window (Chinese as the product shows them).
namespace text {
inline constexpr std::string_view PRODUCT = "Corvala";
inline constexpr std::string_view BADGE_ERROR = "共享出错";
inline constexpr std::string_view BADGE_STOPPED = "共享未启动";
inline constexpr std::string_view BADGE_RUNNING = "共享正在运行";
inline constexpr std::string_view HERO_TITLE_STOPPED = "随时开始安全共享";
inline constexpr std::string_view HERO_TITLE_RUNNING = "远程访问已开启";
inline constexpr std::string_view HERO_TEXT_STOPPED = "共享这台电脑的画面，让远端浏览器安全地查看与控制。";
inline constexpr std::string_view HERO_TEXT_RUNNING = "访客需要访问密码。停止共享将同时结束画面与控制。";
inline constexpr std::string_view START = "开始共享";
inline constexpr std::string_view STOP = "停止共享";
inline constexpr std::string_view CONNECTION_TITLE = "连接设置";
inline constexpr std::string_view PORT = "端口";
inline constexpr std::string_view PASSWORD = "访问密码";
inline constexpr std::string_view PASSWORD_BULLETS = "••••••••••••";
inline constexpr std::string_view REMEMBER = "记住密码";
inline constexpr std::string_view REMEMBER_ON = "Windows 用户加密保存";
inline constexpr std::string_view REMEMBER_OFF = "不保存";
inline constexpr std::string_view REMEMBER_SAVE_FAILED = "保存失败";
inline constexpr std::string_view DEVICE_CODE = "设备码";
inline constexpr std::string_view DEVICE_PENDING = "正在申请…";
inline constexpr std::string_view DEVICE_UNAVAILABLE = "不可用";
inline constexpr std::string_view LAN = "内网 / VPN";
inline constexpr std::string_view P2P = "互联网 P2P";
inline constexpr std::string_view ENABLED = "已启用";
inline constexpr std::string_view DISABLED = "未启用";
inline constexpr std::string_view LOCKED_NOTE = "共享运行中,设置已锁定;停止后可修改";
inline constexpr std::string_view SHOW_CURRENT_PASSWORD = "显示当前访问密码";
inline constexpr std::string_view COPY_CURRENT_PASSWORD = "复制当前密码";
inline constexpr std::string_view PASSWORD_HINT = "至少 12 字节，留空自动生成";
inline constexpr std::string_view SHOW = "显示";
inline constexpr std::string_view COPY = "复制";
inline constexpr std::string_view REGENERATE = "重新生成";
inline constexpr std::string_view REMEMBER_CHECKBOX = "记住访问密码";
inline constexpr std::string_view REMEMBER_NOTE = "Windows 用户加密，不保存明文";
inline constexpr std::string_view DEVICE_AUTO = "系统自动生成 8 位数字";
inline constexpr std::string_view DEVICE_NOTE = "启动共享后由服务器确认并显示，用户不能手动选择。";
inline constexpr std::string_view DISCOVERY = "设备发现";
inline constexpr std::string_view ALLOW_LAN = "允许内网 / VPN 连接";
inline constexpr std::string_view ALLOW_P2P = "允许互联网 P2P 连接";
inline constexpr std::string_view CONFIRMED_DEVICE = "已确认设备码";
inline constexpr std::string_view ADDRESS_TITLE = "连接地址";
inline constexpr std::string_view ADDRESS_LOCAL = "本机";
inline constexpr std::string_view ADDRESS_LAN = "局域网";
inline constexpr std::string_view ADDRESS_P2P = "互联网(P2P)";
inline constexpr std::string_view PICTURE_TITLE = "高级画面设置";
inline constexpr std::string_view DISPLAY = "显示器";
inline constexpr std::string_view DEFAULT_DISPLAY = "默认显示器";
inline constexpr std::string_view FPS = "帧率";
inline constexpr std::string_view WIDTH = "画面宽度";
inline constexpr std::string_view CODEC = "画面编码";
inline constexpr std::string_view CODEC_AUTO = "自动 · HEVC 优先";
inline constexpr std::string_view CODEC_JPEG = "JPEG 兼容";
inline constexpr std::string_view ENCODER_GPU = "HEVC 编码显卡";
inline constexpr std::string_view QUALITY = "JPEG 质量";
inline constexpr std::string_view PICTURE_NOTE = "30/60 FPS 请配合 HEVC 使用;改动在下次开始共享时生效";
inline constexpr std::string_view CAPTURE = "采集: ";  // then width×height @ fps FPS
inline constexpr std::string_view CAPTURE_BY = "×";
inline constexpr std::string_view CAPTURE_ERROR = "采集错误: ";
inline constexpr std::string_view DECODE_NOTE = "此选项控制主机编码；浏览器解码由 Windows / 浏览器决定。";
// Message line texts.
inline constexpr std::string_view SHARING_STOPPED = "共享已停止";
inline constexpr std::string_view SHARING_STARTED = "共享已开始";
inline constexpr std::string_view PASSWORD_FAILED = "生成密码失败: ";
inline constexpr std::string_view START_FAILED = "启动失败: ";
inline constexpr std::string_view COPIED = "已复制: ";
inline constexpr std::string_view COPY_FAILED = "复制失败: ";
inline constexpr std::string_view PASSWORD_COPIED = "访问密码已复制";
inline constexpr std::string_view PASSWORD_COPY_FAILED = "无法复制访问密码";
inline constexpr std::string_view PASSWORD_REGENERATED = "访问密码已重新生成";
inline constexpr std::string_view REGENERATE_FAILED = "生成失败: ";
inline constexpr std::string_view AUTOSTART_DONE = "已按启动参数自动开始共享";
inline constexpr std::string_view AUTOSTART_PASSWORD_FAILED = "自动共享失败: 生成密码出错(";
inline constexpr std::string_view AUTOSTART_FAILED = "自动开始共享失败: ";
}  // namespace text

struct Badge {
  std::string_view text;
  Rgb color;
  bool operator==(const Badge&) const = default;
};

// The header's status: an error wins over the running state.
Badge status_badge(const ShareStatus& status);

// The badge's fill: each channel of the opaque colour times `factor`, plus 0.5,
// brought into 0..255 and cut; the result is premultiplied.
Rgba tinted_fill(Rgb color, double factor = 0.18);

// The same colour with straight alpha, for renderers that blend that way.
Rgba premultiplied_to_straight(Rgba color);

struct HeroView {
  std::string_view title;
  std::string_view description;
  std::string_view button;
  bool running;
};
HeroView hero_view(const ShareStatus& status);

// A label and a value; no value draws the "未启用" placeholder.
struct PanelRow {
  std::string label;
  std::optional<std::string> value;
  bool operator==(const PanelRow&) const = default;
};

// The port the running share is bound to, read from its local address.
std::optional<std::uint16_t> bound_port(const ShareStatus& status);

std::vector<PanelRow> locked_settings_rows(const ShareSettings& settings, const ShareStatus& status);
std::vector<PanelRow> locked_video_rows(const ShareSettings& settings);
// Drawn only while running: local, each LAN address, the share link.
std::vector<PanelRow> address_rows(const ShareStatus& status);

struct SmallLine {
  std::string text;
  Rgb color;
  bool operator==(const SmallLine&) const = default;
};
// The lines under the separator, the message line last. The status error
// (the badge says only that there is one) and a failed save are among them.
std::vector<SmallLine> small_lines(const ShareStatus& status, const std::string& message);

std::string fps_label(std::uint32_t fps);
struct Choice {
  std::string label;
  bool marked;
  bool operator==(const Choice&) const = default;
};
inline constexpr std::uint32_t FPS_CHOICES[] = {5, 10, 15, 30, 60};
std::vector<Choice> fps_choices(std::uint32_t fps);
std::string_view codec_label(bool jpeg_only);

// Ranges of the editable controls; a value outside is brought in when the
// control is drawn, but for the port 0 (the system's choice).
inline constexpr std::uint16_t PORT_MIN = 1024;
inline constexpr std::uint32_t WIDTH_MIN = 640, WIDTH_MAX = 3840;
inline constexpr std::uint8_t QUALITY_MIN = 30, QUALITY_MAX = 95;
void clamp_connection_controls(ShareSettings& settings);
void clamp_picture_controls(ShareSettings& settings);
// Settings are editable only while stopped; JPEG quality only with JPEG-only.
bool settings_editable(const ShareStatus& status);
bool quality_enabled(const ShareSettings& settings);

std::string_view build_variant();  // the first part of the build label
std::string build_number_line();   // "build {}"

// Every fixed text the window can show, for the font's glyph ranges.
std::vector<std::string_view> fixed_window_texts();

}  // namespace corvala
