#pragma once

// X11 test support: a private Xvfb server for the test process and a test
// window of the test's own that shows a known pattern and records its input.
//
//   corvala::testing::XvfbServer server;          // DISPLAY now names it
//   corvala::testing::TestWindow window;          // four coloured quadrants
//   ... inject input or capture the screen ...
//   auto press = window.wait_for([](const TestEvent& e) { return e.kind == TestEvent::ButtonDown; });
//
// Both throw std::runtime_error when they cannot be set up.

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace corvala::testing {

struct XvfbOptions {
  std::uint32_t width = 1920;
  std::uint32_t height = 1080;
  // More server arguments, e.g. {"-extension", "MIT-SHM"} to run without shared memory.
  std::vector<std::string> extra_arguments;
};

// Starts `Xvfb -displayfd` on a free display, points DISPLAY at it while it
// lives, and kills it in the destructor (DISPLAY is restored).
class XvfbServer {
 public:
  explicit XvfbServer(XvfbOptions options = {});
  ~XvfbServer();
  XvfbServer(const XvfbServer&) = delete;
  XvfbServer& operator=(const XvfbServer&) = delete;

  const std::string& display_name() const { return display_; }  // ":N"
  // Changes the screen size through RandR (at most the size the server started with).
  void resize(std::uint32_t width, std::uint32_t height);
  // Ends the server now, as a crash or a lost connection would.
  void kill();

 private:
  pid_t pid_ = -1;
  std::string display_;
  std::optional<std::string> previous_display_;
};

// Another client that holds the server grabbed: until release(), the server
// serves no other connection.
class ServerGrab {
 public:
  ServerGrab();  // returns once the grab is in place
  ~ServerGrab() { release(); }
  ServerGrab(const ServerGrab&) = delete;
  ServerGrab& operator=(const ServerGrab&) = delete;
  void release();

 private:
  void* display_ = nullptr;  // Display*, kept out of this header
};

// The keysyms of every keycode, as another program on the display reads them.
std::vector<unsigned long> keyboard_mapping();

struct Rgb {
  std::uint8_t r = 0, g = 0, b = 0;
  bool operator==(const Rgb&) const = default;
};

struct Rect {
  int x = 0, y = 0;
  std::uint32_t width = 0, height = 0;
};

struct TestEvent {
  enum Kind { Motion, ButtonDown, ButtonUp, KeyDown, KeyUp };
  Kind kind = Motion;
  int x = 0, y = 0;           // root coordinates of pointer events
  unsigned button = 0;        // button events
  unsigned keycode = 0;       // key events
  unsigned long keysym = 0;   // first keysym of the keycode (see KeyReading)
  std::string text;           // key presses: what the client's own translation gives (modifiers applied)
};

// How the window's client reads the keysym of a key event.
enum class KeyReading {
  // Asks the server for the keycode's mapping as the event is read: what the
  // server holds now, whatever the client has taken in of mapping changes.
  ServerMapping,
  // As an ordinary client does (an event viewer, a terminal): MappingNotify
  // refreshes Xlib's copy of the mapping and XLookupString translates from it,
  // with no round trip of its own.
  LikeOrdinaryClient,
};

// An override-redirect window of its own connection, painted with four
// quadrants: top left RED, top right GREEN, bottom left BLUE, bottom right WHITE.
// It takes the keyboard focus and records pointer and key events on a thread.
class TestWindow {
 public:
  static constexpr Rgb RED{255, 0, 0}, GREEN{0, 255, 0}, BLUE{0, 0, 255}, WHITE{255, 255, 255};

  // Covers the whole screen, or `area`. Returns once the pattern is on the screen.
  explicit TestWindow(std::optional<Rect> area = std::nullopt, KeyReading reading = KeyReading::ServerMapping);
  ~TestWindow();
  TestWindow(const TestWindow&) = delete;
  TestWindow& operator=(const TestWindow&) = delete;

  const Rect& area() const { return area_; }
  // The pattern's colour at a point of the window (window coordinates).
  Rgb pattern_at(int x, int y) const;
  // Paints a rectangle (window coordinates) and waits until the server has drawn it.
  void fill(const Rect& rect, Rgb colour);

  std::vector<TestEvent> events() const;
  void clear_events();
  // The first recorded event that matches, waiting up to `timeout` for it.
  std::optional<TestEvent> wait_for(const std::function<bool(const TestEvent&)>& match,
                                    std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // Characters typed: the code points of the keysyms of the key presses.
  std::u32string typed_text() const;
  // Waits until typed_text() ends with `text`.
  bool wait_for_text(const std::u32string& text, std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // Stops reading events until release(), as a client busy elsewhere does:
  // what arrives meanwhile waits in the connection, untranslated.
  void hold();
  void release();
  // Takes this long over each event from now on, as a client starved of time does.
  void slow_down(std::chrono::milliseconds per_event);

 private:
  struct Impl;
  void shut_down();
  std::u32string typed_text_locked() const;
  void run();
  void handle_pending_events();
  void paint();

  Rect area_;
  KeyReading reading_;
  Impl* impl_;
  mutable std::mutex mutex_;  // guards the connection and the records
  std::condition_variable changed_;
  std::vector<TestEvent> events_;
  std::vector<std::pair<Rect, Rgb>> fills_;
  bool painted_ = false;
  bool held_ = false;
  std::chrono::milliseconds per_event_{0};
  int stop_fd_ = -1;
  std::thread thread_;
};

}  // namespace corvala::testing
