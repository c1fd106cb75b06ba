#include "gui/tray/status_notifier_tray.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <utility>

#include "tests/support/eventually.h"

namespace corvala {
namespace {

using testing::eventually;
using namespace std::chrono_literals;

pid_t spawn(const std::string& command) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::execl("/bin/sh", "sh", "-c", ("exec " + command).c_str(), nullptr);
    ::_exit(127);
  }
  return pid;
}

void stop(pid_t pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);
}

std::string run(const std::string& command) {
  std::string output;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[4096];
    while (std::fgets(buffer, sizeof buffer, pipe)) output += buffer;
    ::pclose(pipe);
  }
  return output;
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A private session bus started by the test, with or without the stand-in
// watcher.
class StatusNotifierTrayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/corvala-tray-XXXXXX";
    dir = ::mkdtemp(pattern);
    bus = spawn("dbus-daemon --session --nofork --print-address=1 >" + (dir / "address").string() + " 2>/dev/null");
    ASSERT_TRUE(eventually([&] { return read_file(dir / "address").find('\n') != std::string::npos; }));
    auto address = read_file(dir / "address");
    address.pop_back();
    ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
  }
  void TearDown() override {
    stop(watcher);
    stop(bus);
    std::filesystem::remove_all(dir);
  }
  void start_watcher(const std::string& arguments = "") {
    const auto out = dir / "watcher.out";
    std::filesystem::remove(out);  // a watcher started again reports afresh
    watcher = spawn(std::string(FAKE_WATCHER) + " " + arguments + " >" + out.string());
    ASSERT_TRUE(eventually([&] { return read_file(out).find("ready") != std::string::npos; }));
  }
  std::string call(const std::string& path, const std::string& method, const std::string& arguments) {
    return run("gdbus call --session --dest " + service + " --object-path " + path + " --method " + method + " -- " +
               arguments + " 2>&1");
  }

  std::filesystem::path dir;
  pid_t bus = -1;
  pid_t watcher = -1;
  std::string service = "org.kde.StatusNotifierItem-" + std::to_string(::getpid()) + "-1";
};

// A panel that starts after the program, goes away and comes back (a panel
// restart) shows the item each time it is there; while it is away the window
// is shown, since the icon was the way back to it.
TEST_F(StatusNotifierTrayTest, TheItemRegistersWheneverAWatcherComes) {
  std::atomic<int> wakes{0};
  auto tray = build_status_notifier_tray([&] { ++wakes; });
  ASSERT_TRUE(tray);
  EXPECT_FALSE(tray->icon_shown());

  for (int round = 0; round < 2; ++round) {
    start_watcher();
    EXPECT_TRUE(eventually([&] {
      return read_file(dir / "watcher.out").find("registered " + service) != std::string::npos;
    })) << "round "
        << round;
    EXPECT_TRUE(eventually([&] { return tray->icon_shown(); }));
    EXPECT_EQ(tray->commands.try_receive(), std::nullopt);
    stop(std::exchange(watcher, -1));
    EXPECT_TRUE(eventually([&] { return !tray->icon_shown(); }));
    EXPECT_TRUE(eventually([&] { return wakes == round + 1; }));
    EXPECT_EQ(tray->commands.try_receive(), TrayCommand::Show);
  }
  // Still the same item, serving its clicks.
  EXPECT_EQ(call("/StatusNotifierItem", "org.kde.StatusNotifierItem.Activate", "0 0"), "()\n");
  EXPECT_TRUE(eventually([&] { return tray->commands.try_receive() == TrayCommand::Show; }));
}

// A watcher that hangs holds up neither the tray's start (the window's first
// frame comes after it) nor its release (the window's quit); an answer that
// comes late still shows the item.
TEST_F(StatusNotifierTrayTest, AWatcherThatDoesNotAnswerHoldsNothingUp) {
  start_watcher("--hold");
  // Whether the watcher has held `count` registrations of the item.
  auto held = [&](int count) {
    return [&, count] {
      const auto out = read_file(dir / "watcher.out");
      int found = 0;
      for (auto at = out.find("held " + service); at != std::string::npos; at = out.find("held " + service, at + 1)) {
        ++found;
      }
      return found >= count;
    };
  };
  auto name_owned = [&] {
    return run("gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus --method "
               "org.freedesktop.DBus.NameHasOwner " +
               service);
  };

  auto tray = build_status_notifier_tray([] {});
  ASSERT_TRUE(tray);
  ASSERT_TRUE(eventually(held(1)));
  EXPECT_FALSE(tray->icon_shown());
  tray.reset();  // with the registration still unanswered
  EXPECT_EQ(name_owned(), "(false,)\n");

  tray = build_status_notifier_tray([] {});
  ASSERT_TRUE(tray);
  ASSERT_TRUE(eventually(held(2)));
  EXPECT_FALSE(tray->icon_shown());
  ::kill(watcher, SIGUSR1);  // the watcher answers at last
  EXPECT_TRUE(eventually([&] { return tray->icon_shown(); }));
}

TEST_F(StatusNotifierTrayTest, ClicksBecomeCommandsAndReleaseTakesTheItemOff) {
  start_watcher();
  std::atomic<int> wakes{0};
  auto tray = build_status_notifier_tray([&] { ++wakes; });
  ASSERT_TRUE(tray);
  EXPECT_TRUE(eventually([&] {
    return read_file(dir / "watcher.out").find("registered " + service) != std::string::npos;
  }));
  EXPECT_TRUE(eventually([&] { return tray->icon_shown(); }));

  EXPECT_EQ(call("/StatusNotifierItem", "org.kde.StatusNotifierItem.Activate", "0 0"), "()\n");
  ASSERT_TRUE(eventually([&] { return wakes == 1; }));
  EXPECT_EQ(tray->commands.try_receive(), TrayCommand::Show);

  // Menu clicks in order, through both event methods; the separator and an
  // unknown number send nothing.
  call("/MenuBar", "com.canonical.dbusmenu.Event", "2 clicked '<int32 0>' 0");
  call("/MenuBar", "com.canonical.dbusmenu.Event", "4 clicked '<int32 0>' 0");
  call("/MenuBar", "com.canonical.dbusmenu.Event", "3 hovered '<int32 0>' 0");
  EXPECT_EQ(call("/MenuBar", "com.canonical.dbusmenu.EventGroup",
                 "'[(3, \"clicked\", <int32 0>, uint32 0), (9, \"clicked\", <int32 0>, uint32 0)]'"),
            "([9],)\n");
  call("/MenuBar", "com.canonical.dbusmenu.Event", "5 clicked '<int32 0>' 0");
  ASSERT_TRUE(eventually([&] { return wakes == 4; }));
  EXPECT_EQ(tray->commands.try_receive(), TrayCommand::ToggleSharing);
  EXPECT_EQ(tray->commands.try_receive(), TrayCommand::CopyAddress);
  EXPECT_EQ(tray->commands.try_receive(), TrayCommand::Quit);
  EXPECT_EQ(tray->commands.try_receive(), std::nullopt);

  EXPECT_EQ(call("/MenuBar", "com.canonical.dbusmenu.GetProperty", "1 label"), "(<'打开 Corvala'>,)\n");
  EXPECT_NE(call("/MenuBar", "com.canonical.dbusmenu.GetLayout", "7 -1 '[]'").find("unknown menu item"),
            std::string::npos);

  tray.reset();  // joins both threads and closes the connection
  EXPECT_EQ(run("gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus --method "
                "org.freedesktop.DBus.NameHasOwner " +
                service),
            "(false,)\n");
}

}  // namespace
}  // namespace corvala
