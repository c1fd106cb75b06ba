#include "gui_host.h"

#include <map>
#include <sstream>

#include <gtest/gtest.h>

#include "hevc_engine/fake_encoder_service.h"
#include "platform/fake_clock.h"
#include "protocol/video_packet.h"

namespace corvala {
namespace {

using namespace std::chrono_literals;

struct Env {
  std::map<std::string, std::string> values;
  std::optional<std::string> operator()(const char* name) const {
    auto found = values.find(name);
    if (found == values.end()) return std::nullopt;
    return found->second;
  }
};

LoadedSettings from_file(std::uint32_t fps, EncoderPreference encoder, bool remember, std::string password) {
  return {encoder, fps, remember, SecretString(std::move(password))};
}

TEST(LaunchOptions, DefaultsWithoutFileOptionsOrVariables) {
  std::ostringstream err;
  auto options = read_launch_options({"corvala-gui"}, Env{}, {}, err);
  const auto& s = options.settings;
  EXPECT_EQ(s.port, 8787);
  EXPECT_EQ(s.fps, 10u);
  EXPECT_EQ(s.jpeg_width, 1920u);
  EXPECT_EQ(s.jpeg_quality, 75);
  EXPECT_EQ(s.encoder, EncoderPreference::Auto);
  EXPECT_TRUE(s.password.empty());
  EXPECT_FALSE(s.lan);
  EXPECT_TRUE(s.p2p);
  EXPECT_FALSE(s.jpeg_only);
  EXPECT_FALSE(s.remember_password);
  EXPECT_FALSE(options.autostart);
  EXPECT_EQ(err.str(), "");
}

TEST(LaunchOptions, OptionsVariablesFallbacksAndInvalidValueLines) {
  struct Case {
    ArgumentList args;
    std::map<std::string, std::string> environment;
    std::function<void(const LaunchOptions&)> check;
    std::string err;
  };
  const auto file = [] { return from_file(30, EncoderPreference::Intel, true, "remembered password"); };
  const Case cases[] = {
      {{"g", "--fps", "abc"}, {}, [](auto& o) { EXPECT_EQ(o.settings.fps, 30u); },
       "参数 --fps=abc 无效(FPS 无效),使用默认值。\n"},
      {{"g"}, {{"PEBBLETON_PORT", "99999"}}, [](auto& o) { EXPECT_EQ(o.settings.port, 8787); },
       "参数 --port=99999 无效(端口无效),使用默认值。\n"},
      // A bad option is not replaced by a good variable.
      {{"g", "--port", "x"}, {{"PEBBLETON_PORT", "9000"}}, [](auto& o) { EXPECT_EQ(o.settings.port, 8787); },
       "参数 --port=x 无效(端口无效),使用默认值。\n"},
      {{"g"}, {{"PEBBLETON_PORT", "9000"}, {"PEBBLETON_FPS", "+25"}, {"PEBBLETON_LAN", "1"}},
       [](auto& o) {
         EXPECT_EQ(o.settings.port, 9000);
         EXPECT_EQ(o.settings.fps, 25u);
         EXPECT_TRUE(o.settings.lan);
       },
       ""},
      {{"g"}, {{"PEBBLETON_LAN", "true"}}, [](auto& o) { EXPECT_FALSE(o.settings.lan); }, ""},
      // No range check here: the sharing service refuses or clamps.
      {{"g", "--fps", "0", "--jpeg-width", "100"}, {},
       [](auto& o) {
         EXPECT_EQ(o.settings.fps, 0u);
         EXPECT_EQ(o.settings.jpeg_width, 100u);
       },
       ""},
      {{"g", "--jpeg-quality", "256", "--jpeg-width", "-1"}, {},
       [](auto& o) {
         EXPECT_EQ(o.settings.jpeg_quality, 75);
         EXPECT_EQ(o.settings.jpeg_width, 1920u);
       },
       "参数 --jpeg-width=-1 无效(JPEG 宽度无效),使用默认值。\n"
       "参数 --jpeg-quality=256 无效(JPEG 质量无效),使用默认值。\n"},
      {{"g", "--encoder", "NVIDIA"}, {}, [](auto& o) { EXPECT_EQ(o.settings.encoder, EncoderPreference::Intel); },
       "编码器需要 auto / nvidia / intel\n"},
      {{"g", "--encoder", "nvidia", "--autostart"}, {},
       [](auto& o) {
         EXPECT_EQ(o.settings.encoder, EncoderPreference::Nvidia);
         EXPECT_TRUE(o.autostart);
       },
       ""},
      // The remembered password only when neither option nor variable is there.
      {{"g"}, {}, [](auto& o) { EXPECT_EQ(o.settings.password.view(), "remembered password"); }, ""},
      {{"g", "--password", ""}, {}, [](auto& o) { EXPECT_EQ(o.settings.password.view(), ""); }, ""},
      {{"g"}, {{"PEBBLETON_PASSWORD", ""}}, [](auto& o) { EXPECT_EQ(o.settings.password.view(), ""); }, ""},
      {{"g", "--password", "--lan"}, {},
       [](auto& o) {
         EXPECT_EQ(o.settings.password.view(), "--lan");
         EXPECT_TRUE(o.settings.lan);
         EXPECT_TRUE(o.settings.remember_password);
       },
       ""},
      // A variable that is not UTF-8 counts as absent.
      {{"g"}, {{"PEBBLETON_PASSWORD", "\xFF"}, {"PEBBLETON_FPS", "\xFF"}},
       [](auto& o) {
         EXPECT_EQ(o.settings.password.view(), "remembered password");
         EXPECT_EQ(o.settings.fps, 30u);
       },
       ""},
      {{"g", "--device-id", "123"}, {{"CORVALA_DEVICE_ID", "9"}},
       [](auto& o) { EXPECT_EQ(o.settings.display, ""); }, ""},
  };
  for (const auto& c : cases) {
    std::ostringstream err;
    auto options = read_launch_options(c.args, Env{c.environment}, file(), err);
    SCOPED_TRACE(c.args.size() > 1 ? c.args[1] : "environment");
    c.check(options);
    EXPECT_EQ(err.str(), c.err);
  }
}

TEST(UsageText, TwentyFourLinesWithTheirIndents) {
  std::vector<std::string> lines;
  std::istringstream in{std::string(GUI_USAGE_TEXT)};
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  ASSERT_EQ(lines.size(), 24u);
  EXPECT_TRUE(GUI_USAGE_TEXT.ends_with("<port>.\n"));
  EXPECT_EQ(lines[4].find_first_not_of(' '), 18u);
  EXPECT_EQ(lines[11].find_first_not_of(' '), 23u);
  EXPECT_EQ(lines[8].find("auto"), 22u);
  EXPECT_EQ(lines[9].find("Start"), 23u);
}

// The probe against the scripted encoder: the test's pauses play the encoder
// thread, turning out one packet per pause as `script` says.
class ProbeTest : public ::testing::Test {
 protected:
  std::vector<std::uint8_t> valid_packet() {
    VideoHeader header{false, "hvc1.1.6.L93.B0", 1280, 720, 30, 2'000'000, true, std::nullopt, std::nullopt};
    const std::vector<std::uint8_t> fmp4 = {0, 0, 0, 9, 'm', 'o', 'o', 'f', 1, 0, 0, 0, 9, 'm', 'd', 'a', 't', 2};
    return *write_video_packet(header, fmp4);
  }

  int probe(std::string_view name = "auto") {
    ProbeRun run{encoders, clock, [this](std::chrono::nanoseconds pause) {
                   clock->advance(pause);
                   ++pauses;
                   if (script) script(pauses);
                 }};
    return run_encoder_probe(name, run, out, err);
  }

  std::shared_ptr<FakeMonotonicClock> clock = std::make_shared<FakeMonotonicClock>();
  std::shared_ptr<FakeEncoderService> encoders = std::make_shared<FakeEncoderService>(clock);
  std::function<void(int)> script;
  int pauses = 0;
  std::ostringstream out;
  std::ostringstream err;
};

TEST_F(ProbeTest, TwelveFragmentsSucceedAtOnce) {
  script = [&](int pause) {
    auto start = encoders->last_start();
    if (pause == 1) FakeEncoderService::set_status(start, "fake encoder 1280x720");
    encoders->queue_packet(start, valid_packet(), 1);
  };
  EXPECT_EQ(probe(), 0);
  EXPECT_EQ(out.str(), "fake encoder 1280x720；12 个 HEVC 分片；hvc1.1.6.L93.B0\n");
  EXPECT_EQ(err.str(), "");
  EXPECT_EQ(pauses, 12);
  const auto start = encoders->last_start();
  EXPECT_EQ(start.width, 1280u);
  EXPECT_EQ(start.height, 720u);
  EXPECT_EQ(start.fps, 30u);
  EXPECT_EQ(start.reason, EncoderStartReason::Probe);
  EXPECT_TRUE(start.stop->load());  // released
  // The encoder's own test picture: 1280 x 720 BGRA, pixel i = (i mod 255, 80, C0, FF).
  auto frame = start.provider->provide();
  ASSERT_EQ(frame.kind, ProvidedFrame::Kind::Bgra);
  ASSERT_EQ(frame.pixels->size(), 1280u * 720 * 4);
  const auto* pixels = frame.pixels->data();
  EXPECT_EQ(std::vector<std::uint8_t>(pixels + 254 * 4, pixels + 256 * 4),
            (std::vector<std::uint8_t>{0xFE, 0x80, 0xC0, 0xFF, 0x00, 0x80, 0xC0, 0xFF}));
}

TEST_F(ProbeTest, AtTheDeadlineTwoFragmentsPassOneFails) {
  for (int wanted : {2, 1}) {
    SCOPED_TRACE(wanted);
    out.str("");
    err.str("");
    int sent = 0;
    script = [&](int) {
      // Keep the encoder alive (no stall) while only `wanted` packets come.
      if (sent < wanted) encoders->queue_packet(encoders->last_start(), valid_packet(), 1), ++sent;
      encoders->queue_packet(encoders->last_start(), {}, 1);
    };
    const auto before = clock->now();
    const int code = probe();
    EXPECT_GE(clock->now() - before, 5s);
    EXPECT_LT(clock->now() - before, 5s + 10ms);
    if (wanted == 2) {
      EXPECT_EQ(code, 0);
      EXPECT_EQ(out.str(), "；2 个 HEVC 分片；hvc1.1.6.L93.B0\n");
    } else {
      EXPECT_EQ(code, 1);
      EXPECT_EQ(err.str(), std::string(PROBE_TOO_FEW_FRAGMENTS).append("\n"));
      EXPECT_EQ(out.str(), "");
    }
  }
}

TEST_F(ProbeTest, FailuresGiveTheirTextAndExitOne) {
  EXPECT_EQ(probe("NVIDIA"), 1);
  EXPECT_EQ(err.str(), "编码器需要 auto / nvidia / intel\n");
  EXPECT_TRUE(encoders->starts().empty());

  err.str("");
  encoders->refuse_starts(std::string(NO_HARDWARE_ENCODER));
  EXPECT_EQ(probe("intel"), 1);
  EXPECT_EQ(err.str(), std::string(NO_HARDWARE_ENCODER).append("\n"));
  encoders->refuse_starts(std::nullopt);

  err.str("");
  script = [&](int) { encoders->queue_packet(encoders->last_start(), {0, 0}, 1); };
  EXPECT_EQ(probe(), 1);
  EXPECT_EQ(err.str(), "HEVC 分片大小无效\n");
  EXPECT_TRUE(encoders->last_start().stop->load());

  err.str("");
  script = [&](int) { FakeEncoderService::set_error(encoders->last_start(), "encoder broke"); };
  EXPECT_EQ(probe(), 1);
  EXPECT_EQ(err.str(), "encoder broke\n");
  EXPECT_EQ(out.str(), "");
}

}  // namespace
}  // namespace corvala

namespace corvala {
namespace {

TEST(TerminalText, ControlCharactersAndStrayBytesAreShownEscaped) {
  using namespace std::string_literals;
  const std::pair<std::string, std::string> cases[] = {
      {"设备 12345678 在线", "设备 12345678 在线"},
      {"\x1b]0;owned\x07title", "\\x1b]0;owned\\x07title"},
      {"a\x1b[2J\x1b[Hb", "a\\x1b[2J\\x1b[Hb"},
      {"cut\0here"s, "cut\\x00here"},
      {"line\r\nnext\ttab\x7f", "line\\x0d\\x0anext\\x09tab\\x7f"},
      {"\xc2\x9b" "31m C1 \xc2\x85 and \xc2\xa0 nbsp", "\\u009b31m C1 \\u0085 and \xc2\xa0 nbsp"},
      {"lone \x9b" "31m, cut \xe4\xbd, bad \xc0\xaf", "lone \\x9b31m, cut \\xe4\\xbd, bad \\xc0\\xaf"},
      {"tail \xe5", "tail \\xe5"},
  };
  for (const auto& [raw, shown] : cases) EXPECT_EQ(escape_control_characters(raw), shown) << shown;
}

TEST(TerminalText, HeadlessStatusLineEscapesWhatTheAgentSent) {
  ShareStatus status;
  status.running = true;
  status.local_url = "http://127.0.0.1:8787";
  status.share_url = "https://relay.test/p2p/12345678";
  status.warmup = WarmupState::ready(1920, 1080, 10);
  status.agent_message = std::string("online\x1b[2K\rfake prompt $ ");
  status.error = std::string("relay\0gone", 10);
  EXPECT_EQ(describe_share_status(status),
            "sharing http://127.0.0.1:8787 https://relay.test/p2p/12345678; capture ready 1920x1080@10; "
            "agent: online\\x1b[2K\\x0dfake prompt $ ; relay\\x00gone");
}

}  // namespace
}  // namespace corvala
