// Text typed into real browser windows on a private Xvfb: Chromium reads the
// keyboard mapping on a connection other than the one that owns its windows,
// Firefox through GTK, and may fetch it for a notice long before it reads the
// keys typed ahead of that notice (a client of the test stands in for that
// order of things). A page of the test's own posts what its text area holds
// to a listener of the test.
#include <gtest/gtest.h>
// After the test framework: Xlib's macros (None, Bool) clash with its names.
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <random>
#include <span>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/input_injector.h"
#include "tests/support/typing.h"
#include "tests/support/xvfb_fixture.h"

extern char** environ;

namespace corvala {
namespace {

using testing::type_in_batches;
using testing::XvfbOptions;
using testing::XvfbServer;

// Takes the page's posts: "/ready" once it has loaded, "/text" with a
// sequence number, a newline and the text area's value on each change.
class PageListener {
 public:
  PageListener() {
    socket_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (socket_ < 0 || ::bind(socket_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(socket_, 16) != 0 || ::getsockname(socket_, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
      throw std::runtime_error("cannot listen for the page");
    }
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { run(); });
  }
  ~PageListener() {
    stopping_ = true;
    ::shutdown(socket_, SHUT_RDWR);
    thread_.join();
    ::close(socket_);
  }

  int port() const { return port_; }

  bool wait_ready(std::chrono::seconds limit) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return ready_; });
  }
  // The page's text once it holds at least `characters` code points (or what
  // it holds after `limit`).
  std::string wait_text(std::size_t characters, std::chrono::seconds limit) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, limit, [&] { return code_points(text_) >= characters; });
    return text_;
  }

  static std::size_t code_points(const std::string& utf8) {
    return static_cast<std::size_t>(std::count_if(utf8.begin(), utf8.end(), [](char c) { return (c & 0xC0) != 0x80; }));
  }

 private:
  void run() {
    while (!stopping_) {
      const int client = ::accept4(socket_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) {
        if (stopping_) return;
        continue;
      }
      serve(client);
      ::close(client);
    }
  }

  void serve(int client) {
    std::string request;
    char chunk[4096];
    std::size_t body_at = std::string::npos, length = 0;
    while (body_at == std::string::npos || request.size() < body_at + length) {
      pollfd readable{client, POLLIN, 0};
      if (::poll(&readable, 1, 5000) <= 0) return;
      const ssize_t n = ::read(client, chunk, sizeof chunk);
      if (n <= 0) return;
      request.append(chunk, static_cast<std::size_t>(n));
      if (body_at == std::string::npos) {
        const auto end = request.find("\r\n\r\n");
        if (end == std::string::npos) continue;
        body_at = end + 4;
        std::string head = request.substr(0, end);
        std::transform(head.begin(), head.end(), head.begin(), [](unsigned char c) { return std::tolower(c); });
        if (const auto at = head.find("content-length:"); at != std::string::npos) {
          length = std::stoul(head.substr(at + 15));
        }
      }
    }
    const std::string answer =
        "HTTP/1.1 204 No Content\r\nAccess-Control-Allow-Origin: *\r\nConnection: close\r\n\r\n";
    (void)!::write(client, answer.data(), answer.size());
    const std::string body = request.substr(body_at, length);
    std::lock_guard lock(mutex_);
    if (request.starts_with("POST /ready")) {
      ready_ = true;
    } else if (request.starts_with("POST /text")) {
      const auto newline = body.find('\n');
      if (newline == std::string::npos) return;
      const long sequence = std::stol(body.substr(0, newline));
      if (sequence <= sequence_) return;  // posts may arrive out of order
      sequence_ = sequence;
      text_ = body.substr(newline + 1);
    }
    changed_.notify_all();
  }

  int socket_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool ready_ = false;
  long sequence_ = 0;
  std::string text_;
};

std::string page_html(int port) {
  return R"(<!doctype html><meta charset="utf-8"><title>input</title>
<textarea id="t" autofocus style="width:95vw;height:90vh"></textarea>
<script>
const area = document.getElementById("t");
const post = (path, body) => fetch("http://127.0.0.1:)" +
         std::to_string(port) + R"(" + path, {method: "POST", body, mode: "no-cors"}).catch(() => {});
let sequence = 0, timer = 0;
area.addEventListener("input", () => {
  clearTimeout(timer);
  timer = setTimeout(() => post("/text", ++sequence + "\n" + area.value), 100);
});
window.addEventListener("load", () => { area.focus(); post("/ready", ""); });
</script>)";
}

// A browser in a process group of its own, ended with it.
class Browser {
 public:
  explicit Browser(const std::vector<std::string>& arguments) {
    std::vector<char*> argv;
    for (const auto& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attributes, 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    if (posix_spawn(&pid_, argv[0], &actions, &attributes, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (pid_ <= 0) throw std::runtime_error("cannot start " + arguments[0]);
  }
  ~Browser() {
    ::kill(-pid_, SIGKILL);
    while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
  }

 private:
  pid_t pid_ = -1;
};

std::vector<unsigned long> keymap() { return testing::keyboard_mapping(); }

// 146 characters, 106 of them distinct: every printable ASCII character, the
// space, line breaks and ten Chinese ones, in an order of their own per round.
std::u32string round_text(unsigned round) {
  std::u32string distinct;
  for (char32_t c = 0x21; c < 0x7F; ++c) distinct += c;
  distinct += U" \n";
  distinct += U"懒狗跳过快速的棕色狐狸";
  std::mt19937 random(round);
  std::shuffle(distinct.begin(), distinct.end(), random);
  std::u32string text = distinct;
  while (text.size() < 146) text += distinct[random() % distinct.size()];
  std::shuffle(text.begin(), text.end(), random);
  return text;
}

std::vector<InputRecord> text_records(const std::u32string& text) {
  std::vector<InputRecord> records;
  auto unit = [&](char16_t u) {
    records.push_back(InputRecord::keyboard_record({u, KEY_FLAG_UNICODE}));
    records.push_back(InputRecord::keyboard_record({u, KEY_FLAG_UNICODE | KEY_FLAG_UP}));
  };
  for (char32_t c : text) {
    if (c >= 0x10000) {
      unit(static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10)));
      unit(static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF)));
    } else {
      unit(static_cast<char16_t>(c));
    }
  }
  return records;
}

std::string utf8(const std::u32string& text) {
  std::string out;
  for (char32_t c : text) {
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

// Behaves as Firefox was seen to under load: it fetches the keyboard mapping
// as soon as a mapping notice arrives, but translates its keys, and answers
// the window manager's ping, well after they arrived, in their order, with
// the mapping the server holds by then.
class NoticesAheadClient {
 public:
  explicit NoticesAheadClient(std::chrono::milliseconds per_event) : per_event_(per_event) {
    reader_ = XOpenDisplay(nullptr);
    worker_ = XOpenDisplay(nullptr);
    if (!reader_ || !worker_) throw std::runtime_error("cannot open the display");
    int opcode = 0, error_base = 0, major = XkbMajorVersion, minor = XkbMinorVersion;
    if (!XkbQueryExtension(reader_, &opcode, &xkb_event_, &error_base, &major, &minor)) {
      throw std::runtime_error("no XKB");
    }
    XkbSelectEvents(reader_, XkbUseCoreKbd, XkbMapNotifyMask, XkbMapNotifyMask);
    XSetWindowAttributes attributes{};
    attributes.override_redirect = True;
    attributes.event_mask = KeyPressMask;
    window_ = XCreateWindow(reader_, DefaultRootWindow(reader_), 0, 0, 400, 300, 0, CopyFromParent, InputOutput,
                            CopyFromParent, CWOverrideRedirect | CWEventMask, &attributes);
    Atom protocols[] = {XInternAtom(reader_, "_NET_WM_PING", False)};
    XSetWMProtocols(reader_, window_, protocols, 1);
    XMapRaised(reader_, window_);
    XSync(reader_, False);
    XSetInputFocus(reader_, window_, RevertToParent, CurrentTime);
    XSync(reader_, False);
    reading_ = std::thread([this] { read(); });
    working_ = std::thread([this] { work(); });
  }
  ~NoticesAheadClient() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    changed_.notify_all();
    reading_.join();
    working_.join();
    XCloseDisplay(worker_);
    XCloseDisplay(reader_);
  }

  std::u32string wait_text(std::size_t characters, std::chrono::seconds limit) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, limit, [&] { return text_.size() >= characters; });
    return text_;
  }

 private:
  struct Item {
    unsigned keycode = 0;  // 0: a ping
    XClientMessageEvent ping{};
  };

  void read() {
    const Atom ping = XInternAtom(reader_, "_NET_WM_PING", False);
    while (true) {
      {
        std::lock_guard lock(mutex_);
        if (stopping_) return;
      }
      if (!XPending(reader_)) {
        pollfd readable{ConnectionNumber(reader_), POLLIN, 0};
        ::poll(&readable, 1, 20);
        continue;
      }
      XEvent event;
      XNextEvent(reader_, &event);
      if (event.type == xkb_event_ || event.type == MappingNotify) {
        XkbDescPtr map = XkbGetMap(reader_, XkbKeySymsMask, XkbUseCoreKbd);  // fetched at once
        if (map) XkbFreeKeyboard(map, 0, True);
      } else if (event.type == KeyPress || (event.type == ClientMessage &&
                                            static_cast<Atom>(event.xclient.data.l[0]) == ping)) {
        Item item;
        if (event.type == KeyPress) item.keycode = event.xkey.keycode;
        if (event.type == ClientMessage) item.ping = event.xclient;
        std::lock_guard lock(mutex_);
        queue_.push_back(item);
        changed_.notify_all();
      }
    }
  }

  void work() {
    std::unique_lock lock(mutex_);
    while (true) {
      changed_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
      if (stopping_) return;
      const Item item = queue_.front();
      queue_.pop_front();
      lock.unlock();
      std::this_thread::sleep_for(per_event_);
      char32_t typed = 0;
      if (item.keycode != 0) {
        int per_keycode = 0;
        KeySym* syms = XGetKeyboardMapping(worker_, static_cast<KeyCode>(item.keycode), 1, &per_keycode);
        const KeySym keysym = syms && per_keycode > 0 ? syms[0] : NoSymbol;
        if (syms) XFree(syms);
        typed = keysym == 0xFF0D ? U'\n' : keysym >= 0x01000100 ? static_cast<char32_t>(keysym - 0x01000000)
                                                                    : static_cast<char32_t>(keysym);
      } else {
        XEvent answer{};
        answer.xclient = item.ping;
        answer.xclient.window = DefaultRootWindow(worker_);
        XSendEvent(worker_, answer.xclient.window, False, SubstructureRedirectMask | SubstructureNotifyMask, &answer);
        XFlush(worker_);
      }
      lock.lock();
      if (typed != 0) text_ += typed;
      changed_.notify_all();
    }
  }

  std::chrono::milliseconds per_event_;
  Display* reader_ = nullptr;
  Display* worker_ = nullptr;  // of the same process: translates and answers
  int xkb_event_ = -1;
  Window window_ = 0;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool stopping_ = false;
  std::deque<Item> queue_;
  std::u32string text_;
  std::thread reading_;
  std::thread working_;
};

class BrowserWindowInput : public ::testing::Test {
 protected:
  void SetUp() override {
    profile_ = std::filesystem::temp_directory_path() /
               ("corvala-input-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(profile_);
    std::filesystem::create_directories(profile_);
    page_ = profile_ / "page.html";
    std::ofstream(page_) << page_html(listener_.port());
  }
  void TearDown() override {
    browser_.reset();
    std::error_code ignored;
    std::filesystem::remove_all(profile_, ignored);
  }

  // Five rounds of a long text by each of two hosts in a row; the keymap is
  // as before after each host.
  void types_whole() {
    ASSERT_TRUE(listener_.wait_ready(std::chrono::seconds(90))) << "the page did not load";
    const auto before = keymap();
    std::u32string expected;
    for (int host = 0; host < 2; ++host) {
      auto injector = create_xtest_input_injector();
      if (host == 0) {
        // Into the window, so that the keys reach it whatever holds the focus.
        const std::vector<InputRecord> click = {
            InputRecord::mouse_record({32768, 32768, 0, MOUSE_FLAG_MOVE | MOUSE_FLAG_ABSOLUTE | MOUSE_FLAG_LEFT_DOWN}),
            InputRecord::mouse_record({0, 0, 0, MOUSE_FLAG_LEFT_UP})};
        ASSERT_EQ(injector->send_input(click), 2u);
      }
      for (unsigned round = 0; round < 5; ++round) {
        const std::u32string text = round_text(host * 5 + round);
        const auto records = text_records(text);
        ASSERT_EQ(type_in_batches(*injector, records), records.size()) << "host " << host << " round " << round;
        expected += text;
        const std::string arrived = listener_.wait_text(expected.size(), std::chrono::seconds(60));
        ASSERT_EQ(arrived, utf8(expected)) << "host " << host << " round " << round;
      }
      injector.reset();
      EXPECT_EQ(keymap(), before) << "host " << host;
    }
  }

  void start_chromium() {
    browser_.emplace(std::vector<std::string>{
        "/usr/bin/chromium", "--no-sandbox", "--disable-gpu", "--no-first-run", "--no-default-browser-check",
        "--disable-background-networking", "--disable-component-update", "--disable-sync", "--password-store=basic",
        "--ozone-platform=x11", "--window-position=0,0", "--window-size=1280,800",
        "--user-data-dir=" + (profile_ / "chromium").string(), "--app=file://" + page_.string()});
  }

  XvfbServer server_{XvfbOptions{1280, 800}};
  PageListener listener_;
  std::filesystem::path profile_;
  std::filesystem::path page_;
  std::optional<Browser> browser_;
};

// A client that takes in mapping notices ahead of the keys before them: its
// fetch shows only that the notice arrived, not that the keys were read.
TEST_F(BrowserWindowInput, TypesWholeIntoAClientThatFetchesAheadOfItsKeys) {
  NoticesAheadClient client(std::chrono::milliseconds(40));
  auto injector = create_xtest_input_injector();
  std::u32string expected;
  for (unsigned round = 0; round < 2; ++round) {
    const std::u32string text = round_text(round);
    const auto records = text_records(text);
    ASSERT_EQ(type_in_batches(*injector, records), records.size()) << "round " << round;
    expected += text;
    ASSERT_EQ(utf8(client.wait_text(expected.size(), std::chrono::seconds(60))), utf8(expected)) << "round " << round;
  }
}

TEST_F(BrowserWindowInput, TypesLongTextsWholeIntoChromium) {
  if (!std::filesystem::exists("/usr/bin/chromium")) GTEST_SKIP() << "/usr/bin/chromium is missing";
  start_chromium();
  types_whole();
}

// Figures, not a test (run by hand with --gtest_also_run_disabled_tests): how
// long texts take to type into Chromium, by the number of keycode rounds they
// need (19 spare keycodes on this Xvfb), and when the page has them.
TEST_F(BrowserWindowInput, DISABLED_MeasuresTypingTimesIntoChromium) {
  start_chromium();
  ASSERT_TRUE(listener_.wait_ready(std::chrono::seconds(90)));
  auto injector = create_xtest_input_injector();
  const std::vector<InputRecord> click = {
      InputRecord::mouse_record({32768, 32768, 0, MOUSE_FLAG_MOVE | MOUSE_FLAG_ABSOLUTE | MOUSE_FLAG_LEFT_DOWN}),
      InputRecord::mouse_record({0, 0, 0, MOUSE_FLAG_LEFT_UP})};
  ASSERT_EQ(injector->send_input(click), 2u);
  struct Case {
    const char* name;
    std::u32string text;
  };
  const Case cases[] = {
      {"sentence, 28 distinct", U"The quick brown fox jumps over the lazy dog. "},
      {"sentence again", U"The quick brown fox jumps over the lazy dog. "},
      {"19 new distinct", U"abcdefghijklmnopqrs"},
      {"38 distinct", U"ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789@#"},
      {"76 distinct", U"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789!@#$%^&*()-+=["},
  };
  std::u32string expected;
  for (const auto& c : cases) {
    const auto records = text_records(c.text);
    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(type_in_batches(*injector, records), records.size());
    const auto sent = std::chrono::steady_clock::now();
    expected += c.text;
    EXPECT_EQ(listener_.wait_text(expected.size(), std::chrono::seconds(60)), utf8(expected));
    const auto arrived = std::chrono::steady_clock::now();
    auto ms = [&](auto d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); };
    std::printf("%-24s last key sent after %5lld ms, in the page after %5lld ms (100 ms of it the page's own delay)\n",
                c.name, static_cast<long long>(ms(sent - start)), static_cast<long long>(ms(arrived - start)));
  }
}

TEST_F(BrowserWindowInput, TypesLongTextsWholeIntoFirefox) {
  if (!std::filesystem::exists("/usr/bin/firefox-esr")) GTEST_SKIP() << "/usr/bin/firefox-esr is missing";
  const auto profile = profile_ / "firefox";
  std::filesystem::create_directories(profile);
  std::ofstream(profile / "user.js") << R"(user_pref("browser.shell.checkDefaultBrowser", false);
user_pref("browser.startup.homepage_override.mstone", "ignore");
user_pref("startup.homepage_welcome_url", "");
user_pref("startup.homepage_welcome_url.additional", "");
user_pref("browser.aboutwelcome.enabled", false);
user_pref("datareporting.policy.dataSubmissionEnabled", false);
user_pref("toolkit.telemetry.reportingpolicy.firstRun", false);
user_pref("app.update.enabled", false);
user_pref("browser.tabs.warnOnClose", false);
)";
  ::setenv("HOME", profile_.c_str(), 1);
  browser_.emplace(std::vector<std::string>{"/usr/bin/firefox-esr", "--no-remote", "--new-instance", "--profile",
                                            profile.string(), "--width", "1280", "--height", "800",
                                            "file://" + page_.string()});
  types_whole();
}

}  // namespace
}  // namespace corvala
