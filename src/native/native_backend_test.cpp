#include "native/native_backend.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include <gtest/gtest.h>

#include "native/native_test_fixture.h"
#include "tests/support/eventually.h"

namespace corvala {
namespace {

namespace fs = std::filesystem;
using testing::eventually;
using namespace std::chrono_literals;

constexpr std::string_view PASSWORD = "a good password";

bool accepts_connections(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return ok;
}

class NativeBackendTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/corvala-native-XXXXXX";
    root = ::mkdtemp(pattern);
    fs::create_directories(root / "bin");
    NativeDependencies deps;
    deps.hevc_probe = [this](EncoderPreference preference) {
      ++probe_calls;
      return parts.probe_cache->get(preference, *parts.encoders);
    };
    deps.make_desktop = [this](const DesktopSettings& settings) {
      desktop_settings.push_back(settings);
      return parts.build(settings);
    };
    deps.start_server = [this](ServerConfig config, std::shared_ptr<DesktopBackend> backend) {
      auto handle = start_server(std::move(config), std::move(backend));
      if (handle) server_state = handle->state;
      return handle;
    };
    deps.settings = settings_location([this](const char* name) -> std::optional<std::string> {
      if (std::string_view(name) == "XDG_DATA_HOME") return root.string();
      return std::nullopt;
    });
    deps.agent_context.executable_folder = root / "bin";
    deps.agent_context.environment = {"PATH=/usr/bin:/bin", "CORVALA_NODE=/bin/sh"};
    deps.interfaces = [this] { return interfaces; };
    deps.environment = [this](const char* name) -> std::optional<std::string> {
      auto found = environment.find(name);
      if (found == environment.end()) return std::nullopt;
      return found->second;
    };
    deps.start_warmup_thread = [this](std::function<void()> body) -> std::expected<void, std::string> {
      if (thread_error) return std::unexpected(*thread_error);
      warmups.push_back(std::move(body));
      return {};
    };
    deps.clock = parts.clock;
    deps.sleep = [this](std::chrono::nanoseconds pause) { parts.clock->advance(pause); };
    backend = std::make_unique<NativeBackend>(std::move(deps));
  }
  void TearDown() override {
    backend.reset();
    fs::remove_all(root);
  }

  ShareSettings settings(std::string_view password = PASSWORD) {
    ShareSettings s;
    s.password = SecretString::copy_of(password);
    s.port = 0;
    s.p2p = false;
    return s;
  }
  void write_agent(const std::string& body) {
    fs::create_directories(root / "bin" / "host-agent");
    std::ofstream(root / "bin" / "host-agent" / "agent.js") << body;
  }
  std::uint16_t port_of(const std::optional<std::string>& url) {
    return static_cast<std::uint16_t>(std::stoi(url->substr(url->rfind(':') + 1)));
  }

  fs::path root;
  FakeDesktopParts parts;
  std::vector<DesktopSettings> desktop_settings;
  std::shared_ptr<ServerState> server_state;
  std::vector<InterfaceAddress> interfaces;
  std::map<std::string, std::string> environment;
  std::optional<std::string> thread_error;
  std::vector<std::function<void()>> warmups;
  int probe_calls = 0;
  std::unique_ptr<NativeBackend> backend;
};

TEST_F(NativeBackendTest, StartChecksRefuseAndLeaveNothingRunning) {
  parts.encoders->set_precheck(EncoderPreference::Nvidia, {false, "no nvidia here"});
  struct Case {
    std::function<void(ShareSettings&)> change;
    std::string error;
  };
  const Case cases[] = {
      {[](ShareSettings& s) { s.encoder = EncoderPreference::Nvidia; },
       "仅 NVIDIA 独立显卡不可用；未切换到另一显卡：no nvidia here"},
      {[](ShareSettings& s) { s.encoder = EncoderPreference::Nvidia; s.fps = 0; },
       "仅 NVIDIA 独立显卡不可用；未切换到另一显卡：no nvidia here"},
      {[](ShareSettings& s) { s.password = SecretString::copy_of("elevenchars"); },
       "访问密码需要 12–256 个字节(当前 11)"},
      {[](ShareSettings& s) { s.password = SecretString::copy_of(std::string(257, 'p')); },
       "访问密码需要 12–256 个字节(当前 257)"},
      {[](ShareSettings& s) { s.fps = 0; }, "HEVC 帧率需在 1–60 之间；JPEG-only 仍需 1–20(当前 0)"},
      {[](ShareSettings& s) { s.fps = 61; }, "HEVC 帧率需在 1–60 之间；JPEG-only 仍需 1–20(当前 61)"},
      {[](ShareSettings& s) { s.fps = 21; s.jpeg_only = true; },
       "HEVC 帧率需在 1–60 之间；JPEG-only 仍需 1–20(当前 21)"},
      {[](ShareSettings& s) { s.fps = 30; }, "HEVC 帧率需在 1–60 之间；JPEG-only 仍需 1–20(当前 30)"},
      // Its length passes here; the server's own rule refuses the NUL.
      {[](ShareSettings& s) { s.password = SecretString::copy_of(std::string_view("a good\0password", 15)); },
       "访问密码需要 12–256 字节，且不能含空字符"},
  };
  for (const auto& c : cases) {
    auto s = settings();
    c.change(s);
    auto result = backend->start_sharing(std::move(s));
    ASSERT_FALSE(result) << c.error;

    EXPECT_EQ(result.error(), c.error);
    EXPECT_FALSE(backend->share_status().running);
  }
  EXPECT_TRUE(warmups.empty());
  EXPECT_FALSE(fs::exists(root / "Corvala" / "settings.json"));
}

TEST_F(NativeBackendTest, StartServesOnTheBoundPortAndStopEndsIt) {
  parts.encoders->set_precheck(EncoderPreference::Nvidia, {false, "no nvidia here"});
  auto s = settings();
  s.encoder = EncoderPreference::Nvidia;
  s.jpeg_only = true;  // a strict encoder that does not work is fine for JPEG only
  s.fps = 20;
  s.jpeg_width = 100;
  s.jpeg_quality = 10;
  s.lan = true;
  interfaces = {
      {"lo", true, true, std::array<std::uint8_t, 4>{127, 0, 0, 1}},
      {"eth1", true, false, std::array<std::uint8_t, 4>{192, 168, 1, 5}},
      {"eth0", true, false, std::array<std::uint8_t, 4>{10, 0, 0, 8}},
      {"eth0", true, false, std::nullopt},
      {"wlan0", false, false, std::array<std::uint8_t, 4>{172, 16, 0, 3}},
      {"br0", true, false, std::array<std::uint8_t, 4>{192, 168, 1, 5}},
      {"vpn0", true, false, std::array<std::uint8_t, 4>{172, 16, 0, 2}},
  };
  ASSERT_TRUE(backend->start_sharing(std::move(s)));

  ASSERT_EQ(desktop_settings.size(), 1u);
  EXPECT_EQ(desktop_settings[0].jpeg_max_width, 640u);
  EXPECT_EQ(desktop_settings[0].jpeg_quality, 30);
  EXPECT_TRUE(desktop_settings[0].jpeg_only);
  auto status = backend->share_status();
  EXPECT_TRUE(status.running);
  EXPECT_EQ(status.port, 0);  // the configured port
  const auto port = port_of(status.local_url);
  ASSERT_NE(port, 0);
  EXPECT_EQ(*status.local_url, "http://127.0.0.1:" + std::to_string(port));
  EXPECT_TRUE(accepts_connections(port));
  const std::string suffix = ":" + std::to_string(port);
  EXPECT_EQ(status.lan_urls, (std::vector<std::string>{"http://10.0.0.8" + suffix, "http://172.16.0.2" + suffix,
                                                       "http://192.168.1.5" + suffix}));
  EXPECT_EQ(status.error, std::nullopt);
  EXPECT_EQ(status.warmup.kind, WarmupState::Kind::WarmingUp);
  EXPECT_TRUE(status.media_message.has_value());  // the encoder label of the desktop's status
  EXPECT_EQ(backend->start_sharing(settings()).error(), SHARE_ALREADY_RUNNING);

  // The warm-up was handed the clamped width and the share's frame rate.
  ASSERT_EQ(warmups.size(), 1u);
  warmups[0]();
  EXPECT_EQ(backend->share_status().warmup.kind, WarmupState::Kind::Failed);  // no frame in time

  // The settings file was written.
  auto loaded = load_settings(settings_location([&](const char* name) -> std::optional<std::string> {
    if (std::string_view(name) == "XDG_DATA_HOME") return root.string();
    return std::nullopt;
  }));
  EXPECT_EQ(loaded.encoder, EncoderPreference::Nvidia);
  EXPECT_EQ(loaded.fps, 20u);

  // The server stopping on its own shows, while the service still holds it.
  server_state->running = false;
  EXPECT_EQ(backend->share_status().error, SHARE_STOPPED_UNEXPECTEDLY);
  server_state->running = true;

  backend->stop_sharing();
  status = backend->share_status();
  EXPECT_FALSE(status.running);
  EXPECT_EQ(status.local_url, std::nullopt);
  EXPECT_TRUE(status.lan_urls.empty());
  EXPECT_EQ(status.warmup.kind, WarmupState::Kind::NotStarted);
  EXPECT_EQ(status.media_message, std::nullopt);
  EXPECT_EQ(status.port, 0);
  EXPECT_TRUE(status.lan);  // the stored settings stay
  EXPECT_FALSE(accepts_connections(port));
  backend->stop_sharing();  // nothing running: harmless
}

TEST_F(NativeBackendTest, AWarningLastsUntilTheNextSuccessfulStart) {
  { std::ofstream(root / "Corvala") << "blocks the settings folder"; }
  ASSERT_TRUE(backend->start_sharing(settings()));
  EXPECT_EQ(backend->share_status().error, SETTINGS_FOLDER_FAILED);
  backend->stop_sharing();
  EXPECT_EQ(backend->share_status().error, SETTINGS_FOLDER_FAILED);
  EXPECT_FALSE(backend->start_sharing(settings("short")));  // a refused start changes nothing
  EXPECT_EQ(backend->share_status().error, SETTINGS_FOLDER_FAILED);
  fs::remove(root / "Corvala");
  ASSERT_TRUE(backend->start_sharing(settings()));
  EXPECT_EQ(backend->share_status().error, std::nullopt);
}

TEST_F(NativeBackendTest, WarmupThreadThatCannotStartIsAWarningWhileTheShareRuns) {
  thread_error = "Resource temporarily unavailable";
  ASSERT_TRUE(backend->start_sharing(settings()));
  auto status = backend->share_status();
  EXPECT_TRUE(status.running);
  EXPECT_EQ(status.error, "无法启动预热线程: Resource temporarily unavailable");
  EXPECT_EQ(status.warmup, WarmupState::failed("无法启动预热线程: Resource temporarily unavailable"));
}

TEST_F(NativeBackendTest, StaleWarmupCannotTouchANewShare) {
  ASSERT_TRUE(backend->start_sharing(settings()));
  backend->stop_sharing();
  ASSERT_TRUE(backend->start_sharing(settings()));
  ASSERT_EQ(warmups.size(), 2u);
  warmups[0]();  // the first share's warm-up, late
  EXPECT_EQ(backend->share_status().warmup.kind, WarmupState::Kind::WarmingUp);
  warmups[1]();
  EXPECT_EQ(backend->share_status().warmup.kind, WarmupState::Kind::Failed);
}

TEST_F(NativeBackendTest, RelayAgentRunsWithTheShare) {
  write_agent(
      "echo \"CORVALA_STATUS {\\\"online\\\":true,\\\"device\\\":\\\"123\\\",\\\"message\\\":\\\"port $LOCAL_PORT\\\"}\"\n"
      "exec sleep 20\n");
  auto s = settings();
  s.p2p = true;
  ASSERT_TRUE(backend->start_sharing(std::move(s)));
  ASSERT_TRUE(eventually([&] { return backend->share_status().device_code == "123"; }));
  auto status = backend->share_status();
  const auto port = port_of(status.local_url);
  EXPECT_EQ(status.agent_message, "port " + std::to_string(port));  // the bound port, not 0
  EXPECT_EQ(status.share_url, std::string(DEFAULT_RELAY_BASE) + "/123");
  environment["CORVALA_RELAY_URL"] = "";
  EXPECT_EQ(backend->share_status().share_url, "/123");
  environment["CORVALA_RELAY_URL"] = "https://relay.test/p2p/";
  EXPECT_EQ(backend->share_status().share_url, "https://relay.test/p2p//123");

  backend->stop_sharing();
  status = backend->share_status();
  EXPECT_EQ(status.device_code, std::nullopt);
  EXPECT_EQ(status.agent_message, std::nullopt);
  EXPECT_EQ(status.share_url, std::nullopt);
}

TEST_F(NativeBackendTest, AgentErrorsAndAMissingAgentAreShown) {
  auto s = settings();
  s.p2p = true;
  // The agent's failure takes `error`; the failed save is still told apart.
  { std::ofstream(root / "Corvala") << "blocks the settings folder"; }
  ASSERT_TRUE(backend->start_sharing(s.copy()));
  auto status = backend->share_status();
  EXPECT_EQ(status.error, AGENT_NOT_FOUND);
  EXPECT_EQ(status.settings_error, SETTINGS_FOLDER_FAILED);
  EXPECT_FALSE(status.device_code_pending) << "no agent: no device code will come";
  EXPECT_TRUE(status.running);
  backend->stop_sharing();
  fs::remove(root / "Corvala");

  write_agent("echo 'CORVALA_STATUS {\"online\":false,\"error\":\"relay down\",\"message\":\"m\"}'\nexec sleep 20\n");
  ASSERT_TRUE(backend->start_sharing(s.copy()));
  EXPECT_EQ(backend->share_status().settings_error, std::nullopt);
  ASSERT_TRUE(eventually([&] { return backend->share_status().error == "relay down"; }));
  EXPECT_EQ(backend->share_status().agent_message, "relay down");
  EXPECT_EQ(backend->share_status().share_url, std::nullopt);
  EXPECT_FALSE(backend->share_status().device_code_pending);
  backend->stop_sharing();

  // Pending only while an agent runs without error and without a code.
  write_agent("exec sleep 20\n");
  ASSERT_TRUE(backend->start_sharing(s.copy()));
  EXPECT_TRUE(backend->share_status().device_code_pending);
}

TEST_F(NativeBackendTest, NewPasswordIsStoredAnd24HexDigits) {
  auto first = backend->new_password();
  auto second = backend->new_password();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->size(), 24u);
  EXPECT_EQ(first->view().find_first_not_of("0123456789abcdef"), std::string_view::npos);
  EXPECT_NE(first->view(), second->view());
  EXPECT_EQ(backend->settings().password.view(), second->view());
}

}  // namespace
}  // namespace corvala
