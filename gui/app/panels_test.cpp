#include "gui/app/panels.h"

#include <gtest/gtest.h>

namespace corvala {
namespace {

// A share whose relay agent runs and has no device code yet.
ShareStatus running_status() {
  ShareStatus status;
  status.running = true;
  status.p2p = true;
  status.device_code_pending = true;
  status.local_url = "http://127.0.0.1:8787";
  return status;
}

TEST(PanelsTest, BadgeErrorWinsOverRunning) {
  ShareStatus stopped;
  auto failing = running_status();
  failing.error = "共享服务意外停止";
  ShareStatus stopped_with_error;
  stopped_with_error.error = "无法保存用户设置";
  EXPECT_EQ(status_badge(stopped), (Badge{"共享未启动", COLOR_MUTED}));
  EXPECT_EQ(status_badge(running_status()), (Badge{"共享正在运行", COLOR_OK}));
  EXPECT_EQ(status_badge(failing), (Badge{"共享出错", COLOR_ERROR}));
  EXPECT_EQ(status_badge(stopped_with_error), (Badge{"共享出错", COLOR_ERROR}));
}

TEST(PanelsTest, BadgeFillArithmetic) {
  EXPECT_EQ(tinted_fill(COLOR_OK), (Rgba{18, 40, 32, 46}));
  EXPECT_EQ(tinted_fill(COLOR_ERROR), (Rgba{46, 29, 29, 46}));
  EXPECT_EQ(tinted_fill(COLOR_MUTED), (Rgba{33, 36, 40, 46}));
  EXPECT_EQ(tinted_fill({255, 0, 2}, 1.0), (Rgba{255, 0, 2, 255}));
  // Blending straight alpha gives back the premultiplied colour's look.
  EXPECT_EQ(premultiplied_to_straight({18, 40, 32, 46}), (Rgba{100, 222, 177, 46}));
  EXPECT_EQ(premultiplied_to_straight({0, 0, 0, 0}), (Rgba{0, 0, 0, 0}));
  EXPECT_EQ(premultiplied_to_straight({200, 0, 0, 100}), (Rgba{255, 0, 0, 100})) << "capped";
}

TEST(PanelsTest, AddressRows) {
  auto status = running_status();
  status.lan_urls = {"http://10.0.0.8:8787", "http://192.168.1.5:8787"};
  status.share_url = "https://relay.example/p2p/12345678";
  EXPECT_EQ(address_rows(status), (std::vector<PanelRow>{
                                      {"本机", "http://127.0.0.1:8787"},
                                      {"局域网", "http://10.0.0.8:8787"},
                                      {"局域网", "http://192.168.1.5:8787"},
                                      {"互联网(P2P)", "https://relay.example/p2p/12345678"},
                                  }));
  status.p2p = false;
  EXPECT_EQ(address_rows(status).back(), (PanelRow{"互联网(P2P)", std::nullopt}));
  status.p2p = true;
  status.share_url.reset();
  status.lan_urls.clear();
  EXPECT_EQ(address_rows(status), (std::vector<PanelRow>{{"本机", "http://127.0.0.1:8787"},
                                                         {"互联网(P2P)", std::nullopt}}));
}

// Port 0 lets the system choose: the locked row shows the port in use, the
// one the addresses carry, not the 0 that was asked for.
TEST(PanelsTest, LockedPortRowShowsTheBoundPort) {
  ShareSettings settings;
  settings.port = 0;
  auto status = running_status();
  status.local_url = "http://127.0.0.1:43121";
  EXPECT_EQ(locked_settings_rows(settings, status)[0], (PanelRow{"端口", "43121"}));
  for (const char* unusable : {"http://127.0.0.1", "http://127.0.0.1:", "http://127.0.0.1:0", "http://127.0.0.1:70000"}) {
    status.local_url = unusable;
    EXPECT_EQ(bound_port(status), std::nullopt) << unusable;
  }
}

TEST(PanelsTest, LockedRowsHideThePasswordLength) {
  ShareSettings settings;
  settings.password = SecretString::copy_of("a thirty character password!!!");
  settings.port = 9000;
  settings.lan = true;
  settings.p2p = false;
  auto status = running_status();
  status.local_url = "http://127.0.0.1:9000";
  EXPECT_EQ(locked_settings_rows(settings, status), (std::vector<PanelRow>{
                                                        {"端口", "9000"},
                                                        {"访问密码", "••••••••••••"},
                                                        {"记住密码", "不保存"},
                                                        {"设备码", "正在申请…"},
                                                        {"内网 / VPN", "已启用"},
                                                        {"互联网 P2P", "未启用"},
                                                    }));
  settings.remember_password = true;
  status.device_code = "12345678";
  const auto rows = locked_settings_rows(settings, status);
  EXPECT_EQ(rows[2].value, "Windows 用户加密保存");
  EXPECT_EQ(rows[3].value, "12345678");

  settings.fps = 20;
  settings.jpeg_only = true;
  settings.encoder = EncoderPreference::Intel;
  settings.jpeg_quality = 30;
  EXPECT_EQ(locked_video_rows(settings), (std::vector<PanelRow>{
                                             {"显示器", "默认显示器"},
                                             {"帧率", "20 FPS"},
                                             {"画面宽度", "1920 px"},
                                             {"画面编码", "JPEG 兼容"},
                                             {"HEVC 编码显卡", "仅 Intel 集成显卡"},
                                             {"JPEG 质量", "30"},
                                         }));
}

TEST(PanelsTest, SmallLinesInOrder) {
  auto status = running_status();
  status.warmup = WarmupState::ready(1280, 720, 10);
  status.agent_message = "正在申请唯一设备码…";
  status.media_message = "%s %n";  // outside text, kept as it is
  EXPECT_EQ(small_lines(status, "共享已开始"), (std::vector<SmallLine>{
                                                  {"采集: 1280×720 @ 10 FPS", COLOR_MUTED},
                                                  {"正在申请唯一设备码…", COLOR_MUTED},
                                                  {"%s %n", COLOR_MUTED},
                                                  {std::string(text::DECODE_NOTE), COLOR_MUTED},
                                                  {"共享已开始", COLOR_MUTED},
                                              }));
  ShareStatus failed;
  failed.warmup = WarmupState::failed("屏幕采集未能出帧(2.5s 超时)");
  EXPECT_EQ(small_lines(failed, ""), (std::vector<SmallLine>{
                                         {"采集错误: 屏幕采集未能出帧(2.5s 超时)", COLOR_ERROR},
                                         {std::string(text::DECODE_NOTE), COLOR_MUTED},
                                     }));
}

// The badge only says that something went wrong: the text is in a line, each
// text once, and the locked rows claim neither a save nor a device code that
// cannot come.
TEST(PanelsTest, ErrorsAreToldAndNeverContradicted) {
  ShareSettings settings;
  settings.remember_password = true;
  const std::string save_failed = "无法写入用户设置";
  const std::string no_agent = "找不到内置 host-agent/agent.js";
  auto line = [](const std::string& text) { return SmallLine{text, COLOR_ERROR}; };
  auto note = SmallLine{std::string(text::DECODE_NOTE), COLOR_MUTED};

  auto status = running_status();
  status.error = status.settings_error = save_failed;
  EXPECT_EQ(small_lines(status, ""), (std::vector<SmallLine>{line(save_failed), note}));
  EXPECT_EQ(locked_settings_rows(settings, status)[2], (PanelRow{"记住密码", "保存失败"}));
  EXPECT_EQ(locked_settings_rows(settings, status)[3], (PanelRow{"设备码", "正在申请…"}));

  // No agent could start: its error replaced the save's, and both are told.
  status.error = no_agent;
  status.device_code_pending = false;
  EXPECT_EQ(small_lines(status, "共享已开始"),
            (std::vector<SmallLine>{line(no_agent), line(save_failed), note, {"共享已开始", COLOR_MUTED}}));
  auto rows = locked_settings_rows(settings, status);
  EXPECT_EQ(rows[2].value, "保存失败");
  EXPECT_EQ(rows[3].value, "不可用");
  status.p2p = false;  // no agent by choice
  EXPECT_EQ(locked_settings_rows(settings, status)[3].value, "未启用");

  // The agent's error is also its message, the warm-up thread's failure also
  // the capture error: one line each.
  status = running_status();
  status.error = status.agent_message = "relay down";
  status.device_code_pending = false;
  EXPECT_EQ(small_lines(status, ""), (std::vector<SmallLine>{line("relay down"), note}));
  EXPECT_EQ(locked_settings_rows(settings, status)[2].value, "Windows 用户加密保存");
  ShareStatus no_warmup;
  no_warmup.error = "无法启动预热线程: again";
  no_warmup.warmup = WarmupState::failed("无法启动预热线程: again");
  EXPECT_EQ(small_lines(no_warmup, ""),
            (std::vector<SmallLine>{line("采集错误: 无法启动预热线程: again"), note}));
}

TEST(PanelsTest, ControlsWhileStoppedAreClampedAndEnabled) {
  ShareSettings settings;
  settings.port = 80;
  settings.jpeg_width = 100;
  settings.jpeg_quality = 10;
  clamp_connection_controls(settings);
  EXPECT_EQ(settings.port, 1024);
  EXPECT_EQ(settings.jpeg_width, 100u) << "the picture controls clamp only when drawn";
  clamp_picture_controls(settings);
  EXPECT_EQ(settings.jpeg_width, 640u);
  EXPECT_EQ(settings.jpeg_quality, 30);
  settings.jpeg_width = 5000;
  settings.jpeg_quality = 200;
  settings.port = 65535;
  clamp_picture_controls(settings);
  clamp_connection_controls(settings);
  EXPECT_EQ(settings.jpeg_width, 3840u);
  EXPECT_EQ(settings.jpeg_quality, 95);
  EXPECT_EQ(settings.port, 65535);

  EXPECT_TRUE(settings_editable(ShareStatus{}));
  EXPECT_FALSE(settings_editable(running_status()));
  EXPECT_FALSE(quality_enabled(settings));
  settings.jpeg_only = true;
  EXPECT_TRUE(quality_enabled(settings));
  EXPECT_EQ(codec_label(true), "JPEG 兼容");
  EXPECT_EQ(codec_label(false), "自动 · HEVC 优先");
}

TEST(PanelsTest, FpsChoicesMarkOnlyAnExactEntry) {
  const auto ten = fps_choices(10);
  ASSERT_EQ(ten.size(), 5u);
  EXPECT_EQ(ten[0], (Choice{"5 FPS", false}));
  EXPECT_EQ(ten[1], (Choice{"10 FPS", true}));
  for (const auto& choice : fps_choices(20)) EXPECT_FALSE(choice.marked) << choice.label;
  EXPECT_EQ(fps_label(20), "20 FPS");
}

TEST(PanelsTest, BuildLabelSplitsIntoItsTwoLines) {
  EXPECT_EQ(build_variant(), "GPU-NV12 experimental v1 · fMP4 no-JPEG fallback 2026-10-11");
  EXPECT_EQ(build_number_line(), "build 1791731796.319670ad.dirty");
}

// --port 0 asks for a port of the system's choice (the locked row then shows
// the one bound): drawing the stopped field must not turn it into a fixed one.
TEST(PanelsTest, StoppedPortFieldKeepsThePortOfTheSystemsChoice) {
  struct Case {
    std::uint16_t given, kept;
  };
  for (const auto [given, kept] : {Case{0, 0}, Case{1, 1024}, Case{1023, 1024}, Case{1024, 1024}}) {
    ShareSettings settings;
    settings.port = given;
    clamp_connection_controls(settings);
    EXPECT_EQ(settings.port, kept) << given;
  }
}

}  // namespace
}  // namespace corvala
