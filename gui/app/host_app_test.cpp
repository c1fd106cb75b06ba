#include "gui/app/host_app.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "gui/app/panels.h"
#include "platform/fake_clock.h"

namespace corvala {
namespace {

using namespace std::chrono_literals;

struct Journal {
  std::vector<std::string> calls;
  void add(std::string call) { calls.push_back(std::move(call)); }
  int count(std::string_view call) const { return static_cast<int>(std::ranges::count(calls, call)); }
};

// A sharing service whose outcomes the test sets; it records every call.
class FakeBackend : public ShareBackend {
 public:
  explicit FakeBackend(std::shared_ptr<Journal> journal) : journal_(std::move(journal)) {}
  ~FakeBackend() override { journal_->add("backend released"); }

  std::expected<void, std::string> start_sharing(ShareSettings settings) override {
    journal_->add("start " + std::string(settings.password.view()));
    if (start_error) return std::unexpected(*start_error);
    running = true;
    return {};
  }
  void stop_sharing() override {
    journal_->add("stop");
    running = false;
  }
  std::expected<SecretString, std::string> new_password() override {
    journal_->add("new_password");
    if (password_error) return std::unexpected(*password_error);
    return SecretString::copy_of("0123456789abcdef01234567");
  }
  ShareStatus share_status() override {
    journal_->add("status");
    ShareStatus status;
    status.running = running;
    if (running) status.local_url = "http://127.0.0.1:8787";
    status.device_code = device_code;
    return status;
  }

  bool running = false;
  std::optional<std::string> device_code;
  std::optional<std::string> start_error;
  std::optional<std::string> password_error;

 private:
  std::shared_ptr<Journal> journal_;
};

class FakeWindow : public WindowLayer {
 public:
  explicit FakeWindow(std::shared_ptr<Journal> journal) : journal_(std::move(journal)) {}
  void show() override { journal_->add("show"); }
  void hide() override { journal_->add("hide"); }
  void minimise() override { journal_->add("minimise"); }
  void cancel_close() override { journal_->add("cancel_close"); }
  void close() override { journal_->add("close"); }
  void repaint_after(std::chrono::milliseconds delay) override {
    journal_->add("repaint " + std::to_string(delay.count()));
  }
  void drag_with_pointer() override { journal_->add("drag"); }

 private:
  std::shared_ptr<Journal> journal_;
};

class FakeClipboard : public Clipboard {
 public:
  std::expected<void, std::string> set_text(std::string_view value) override {
    if (error) return std::unexpected(*error);
    text = value;
    return {};
  }
  std::string text;
  std::optional<std::string> error;
};

class FakeFacility : public TrayFacility {
 public:
  FakeFacility(std::shared_ptr<Journal> journal, std::shared_ptr<bool> shown)
      : journal_(std::move(journal)), shown_(std::move(shown)) {}
  ~FakeFacility() override { journal_->add("tray released"); }
  bool icon_shown() const override { return *shown_; }

 private:
  std::shared_ptr<Journal> journal_;
  std::shared_ptr<bool> shown_;
};

class HostAppTest : public ::testing::Test {
 protected:
  std::unique_ptr<HostApp> make(ShareSettings settings = {}, bool autostart = false, bool with_tray = true) {
    auto owned = std::make_unique<FakeBackend>(journal);
    backend = owned.get();
    backend->running = backend_running;
    backend->start_error = start_error;
    backend->password_error = password_error;
    auto app = std::make_unique<HostApp>(std::move(settings), autostart,
                                         HostAppParts{std::move(owned), window, clipboard, clock});
    if (with_tray) {
      auto [sender, receiver] = tray_channel();
      tray_sender.emplace(sender);
      app->set_tray(TrayHandle{std::move(receiver), std::make_unique<FakeFacility>(journal, icon_shown)});
    }
    journal->calls.clear();
    return app;
  }

  void send(std::initializer_list<TrayCommand> commands) {
    for (auto command : commands) ASSERT_TRUE(tray_sender->send(command));
  }

  std::shared_ptr<Journal> journal = std::make_shared<Journal>();
  std::shared_ptr<bool> icon_shown = std::make_shared<bool>(true);
  std::shared_ptr<FakeWindow> window = std::make_shared<FakeWindow>(journal);
  std::shared_ptr<FakeClipboard> clipboard = std::make_shared<FakeClipboard>();
  std::shared_ptr<FakeMonotonicClock> clock = std::make_shared<FakeMonotonicClock>();
  FakeBackend* backend = nullptr;
  bool backend_running = false;
  std::optional<std::string> start_error;
  std::optional<std::string> password_error;
  std::optional<TraySender> tray_sender;
};

TEST(TrayCommandTest, DrainKeepsQuitElseTheLastCommand) {
  using enum TrayCommand;
  struct Case {
    std::vector<TrayCommand> sent;
    std::optional<TrayCommand> chosen;
  };
  const Case cases[] = {
      {{}, std::nullopt},
      {{Show, ToggleSharing, Show}, Show},
      {{ToggleSharing, Quit, Show}, Quit},
      {{Quit, ToggleSharing}, Quit},
      {{ToggleSharing, ToggleSharing}, ToggleSharing},
      {{Show, CopyAddress}, CopyAddress},
  };
  for (const auto& c : cases) {
    auto [sender, receiver] = tray_channel();
    for (auto command : c.sent) sender.send(command);
    EXPECT_EQ(take_tray_command(receiver), c.chosen);
    EXPECT_EQ(receiver.try_receive(), std::nullopt) << "everything was drained";
  }
}

TEST(TrayCommandTest, SendFailsOnceTheReceiverIsGone) {
  auto [sender, receiver] = tray_channel();
  EXPECT_TRUE(sender.send(TrayCommand::Show));
  { auto gone = std::move(receiver); }
  EXPECT_FALSE(sender.send(TrayCommand::Show));
}

TEST(TrayCommandTest, MenuIdsMapToCommands) {
  EXPECT_EQ(tray_command_for_menu_id("show"), TrayCommand::Show);
  EXPECT_EQ(tray_command_for_menu_id("toggle"), TrayCommand::ToggleSharing);
  EXPECT_EQ(tray_command_for_menu_id("copy_addr"), TrayCommand::CopyAddress);
  EXPECT_EQ(tray_command_for_menu_id("quit"), TrayCommand::Quit);
  EXPECT_EQ(tray_command_for_menu_id("Quit"), std::nullopt);
  EXPECT_EQ(tray_command_for_menu_id(""), std::nullopt);

  // The bus numbers the entries from 1; the separator maps to no command.
  std::vector<std::string_view> ids;
  for (std::int32_t number = 0; number <= 6; ++number) {
    const auto item = tray_menu_item_for_number(number);
    ids.push_back(item ? item->id : "-");
  }
  EXPECT_EQ(ids, (std::vector<std::string_view>{"-", "show", "toggle", "copy_addr", "", "quit", "-"}));
  EXPECT_EQ(tray_command_for_menu_id(tray_menu_item_for_number(4)->id), std::nullopt);
}

TEST_F(HostAppTest, FrameActsOnOneTrayCommand) {
  auto app = make();
  send({TrayCommand::Show, TrayCommand::ToggleSharing, TrayCommand::Show});
  app->update_frame();
  EXPECT_EQ(journal->calls, std::vector<std::string>{"show"});

  send({TrayCommand::ToggleSharing, TrayCommand::ToggleSharing});
  app->update_frame();
  EXPECT_EQ(journal->count("start 0123456789abcdef01234567"), 1);
  EXPECT_TRUE(app->status().running);
  EXPECT_EQ(app->message(), "共享已开始");
}

TEST_F(HostAppTest, QuitStopsSharingAndClosesInEveryFrame) {
  backend_running = true;
  auto app = make();
  send({TrayCommand::ToggleSharing, TrayCommand::Quit, TrayCommand::Show});
  app->update_frame();
  EXPECT_EQ(journal->calls, (std::vector<std::string>{"repaint 500", "stop", "close"}));
  EXPECT_TRUE(app->quitting());
  journal->calls.clear();
  app->intercept_close(true);  // the close now goes ahead
  app->update_frame();
  EXPECT_EQ(journal->count("close"), 1);
  EXPECT_EQ(journal->count("cancel_close"), 0);
}

TEST_F(HostAppTest, QuitStopsEvenWhenNothingRuns) {
  auto app = make();
  send({TrayCommand::Quit});
  app->update_frame();
  EXPECT_EQ(journal->calls, (std::vector<std::string>{"stop", "close"}));
}

TEST_F(HostAppTest, CloseHidesWithATrayAndMinimisesWithout) {
  auto with_tray = make();
  with_tray->intercept_close(false);
  EXPECT_TRUE(journal->calls.empty());
  with_tray->intercept_close(true);
  EXPECT_EQ(journal->calls, (std::vector<std::string>{"cancel_close", "hide"}));

  auto without_tray = make({}, false, false);
  without_tray->intercept_close(true);
  EXPECT_EQ(journal->calls, (std::vector<std::string>{"cancel_close", "minimise"}));

  // The panel went away: the tray waits for the next one, the window minimises.
  *icon_shown = false;
  journal->calls.clear();
  with_tray->intercept_close(true);
  EXPECT_EQ(journal->calls, (std::vector<std::string>{"cancel_close", "minimise"}));
}

TEST_F(HostAppTest, CopyAddressNeedsALocalAddress) {
  auto app = make();
  send({TrayCommand::CopyAddress});
  app->update_frame();
  EXPECT_EQ(app->message(), "");
  EXPECT_EQ(clipboard->text, "");

  app->toggle_sharing();
  send({TrayCommand::CopyAddress});
  app->update_frame();
  EXPECT_EQ(clipboard->text, "http://127.0.0.1:8787");
  EXPECT_EQ(app->message(), "已复制: http://127.0.0.1:8787");

  clipboard->error = "no clipboard owner";
  send({TrayCommand::CopyAddress});
  app->update_frame();
  EXPECT_EQ(app->message(), "复制失败: no clipboard owner");
}

TEST_F(HostAppTest, PollsEvery500msAndRepaintsOnlyWhileRunning) {
  auto app = make();
  app->update_frame();
  clock->advance(499ms);
  app->update_frame();
  EXPECT_TRUE(journal->calls.empty()) << "the first frames use the status taken at creation";

  clock->advance(1ms);
  app->update_frame();
  EXPECT_EQ(journal->calls, std::vector<std::string>{"status"});
  journal->calls.clear();
  app->update_frame();
  EXPECT_TRUE(journal->calls.empty()) << "polled just now";

  // The status a poll brings decides the repaint of the same frame.
  backend->running = true;
  clock->advance(500ms);
  app->update_frame();
  EXPECT_EQ(journal->calls, (std::vector<std::string>{"status", "repaint 500"}));
}

// Between frames a running share ticks every 500 ms; only a tick that brings
// a different status asks for a frame.
TEST_F(HostAppTest, TickAsksForAFrameOnlyWhenTheStatusChanged) {
  backend_running = true;
  auto app = make();
  clock->advance(200ms);
  EXPECT_FALSE(app->tick()) << "no poll before 500 ms";
  EXPECT_EQ(journal->calls, std::vector<std::string>{"repaint 500"});

  journal->calls.clear();
  clock->advance(300ms);
  EXPECT_FALSE(app->tick()) << "the same status";
  EXPECT_EQ(journal->calls, (std::vector<std::string>{"status", "repaint 500"}));

  backend->device_code = "12345678";
  clock->advance(500ms);
  EXPECT_TRUE(app->tick());
  EXPECT_EQ(app->status().device_code, "12345678");
  clock->advance(500ms);
  EXPECT_FALSE(app->tick()) << "shown already";

  // Stopped from elsewhere: one frame shows it, and the ticks end.
  backend->running = false;
  clock->advance(500ms);
  journal->calls.clear();
  EXPECT_TRUE(app->tick());
  EXPECT_EQ(journal->calls, std::vector<std::string>{"status"});
}

TEST_F(HostAppTest, ToggleFillsAnEmptyPasswordEvenWhenTheStartFails) {
  start_error = "端口已被占用";
  auto app = make();
  app->toggle_sharing();
  EXPECT_EQ(app->settings().password.view(), "0123456789abcdef01234567");
  EXPECT_EQ(app->message(), "启动失败: 端口已被占用");
  EXPECT_EQ(journal->calls,
            (std::vector<std::string>{"new_password", "start 0123456789abcdef01234567", "status"}));
}

TEST_F(HostAppTest, TogglePasswordErrorStopsBeforeStarting) {
  password_error = "random source failed";
  auto app = make();
  app->toggle_sharing();
  EXPECT_EQ(app->message(), "生成密码失败: random source failed");
  EXPECT_EQ(journal->calls, std::vector<std::string>{"new_password"});
}

TEST_F(HostAppTest, ToggleKeepsAGivenPasswordAndStops) {
  ShareSettings settings;
  settings.password = SecretString::copy_of("my own password");
  auto app = make(std::move(settings));
  app->toggle_sharing();
  EXPECT_EQ(journal->calls, (std::vector<std::string>{"start my own password", "status"}));
  journal->calls.clear();
  app->toggle_sharing();
  EXPECT_EQ(journal->calls, (std::vector<std::string>{"stop", "status"}));
  EXPECT_EQ(app->message(), "共享已停止");
  EXPECT_FALSE(app->status().running);
}

TEST_F(HostAppTest, StopButtonRefreshesAndKeepsTheMessage) {
  auto app = make();
  app->press_hero_button();
  ASSERT_EQ(app->message(), "共享已开始");
  journal->calls.clear();
  app->press_hero_button();
  EXPECT_EQ(journal->calls, (std::vector<std::string>{"stop", "status"}));
  EXPECT_EQ(app->message(), "共享已开始");
  EXPECT_FALSE(app->status().running);
}

TEST_F(HostAppTest, PasswordButtons) {
  auto app = make();
  app->copy_password_editable();
  EXPECT_EQ(app->message(), "") << "an empty password is not copied";

  app->regenerate_password();
  EXPECT_EQ(app->message(), "访问密码已重新生成");
  app->copy_password_editable();
  EXPECT_EQ(clipboard->text, "0123456789abcdef01234567");
  EXPECT_EQ(app->message(), "访问密码已复制");

  clipboard->error = "denied";
  app->copy_password_editable();
  EXPECT_EQ(app->message(), "无法复制访问密码");
  app->copy_password_locked();
  EXPECT_EQ(app->message(), "无法复制访问密码");
  backend->password_error = "broken";
  app->regenerate_password();
  EXPECT_EQ(app->message(), "生成失败: broken");
  EXPECT_EQ(app->settings().password.view(), "0123456789abcdef01234567");
}

TEST_F(HostAppTest, AutostartWithoutPasswordGeneratesOne) {
  auto app = make({}, true);
  EXPECT_TRUE(app->status().running);
  EXPECT_EQ(app->message(), "已按启动参数自动开始共享");
  EXPECT_EQ(app->settings().password.view(), "0123456789abcdef01234567");
}

TEST_F(HostAppTest, AutostartFailuresGoToTheMessageLine) {
  ShareSettings short_password;
  short_password.password = SecretString::copy_of("12345678");
  start_error = "访问密码需要 12–256 个字节(当前 8)";
  auto app = make(std::move(short_password), true);
  EXPECT_FALSE(app->status().running);
  EXPECT_EQ(app->message(), "自动开始共享失败: 访问密码需要 12–256 个字节(当前 8)");

  start_error.reset();
  password_error = "no entropy";
  auto failed = make({}, true);
  EXPECT_EQ(failed->message(), "自动共享失败: 生成密码出错(no entropy)");
  EXPECT_FALSE(failed->status().running);
}

TEST_F(HostAppTest, WithoutAutostartNothingStarts) {
  ShareSettings settings;
  settings.password = SecretString::copy_of("a long enough password");
  auto app = make(std::move(settings), false);
  EXPECT_FALSE(app->status().running);
  EXPECT_EQ(app->message(), "");
}

TEST_F(HostAppTest, BackendGoesBeforeTheTray) {
  auto app = make();
  app.reset();
  EXPECT_EQ(journal->calls, (std::vector<std::string>{"backend released", "tray released"}));
}

}  // namespace
}  // namespace corvala
