#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <cstdlib>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

#include "platform/input_injector.h"
#include "platform/screen_capture.h"
#include "tests/support/eventually.h"
#include "tests/support/xvfb_fixture.h"

// After the test framework, whose names the X headers' macros would clash with.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace corvala {
namespace {

using testing::Rect;
using testing::Rgb;
using testing::TestWindow;
using testing::XvfbOptions;
using testing::XvfbServer;
using namespace std::chrono_literals;

// A packed copy of one delivered frame.
struct Shot {
  std::uint32_t width = 0, height = 0;
  std::size_t pitch = 0;
  std::vector<std::uint8_t> bgra;

  Rgb at(std::uint32_t x, std::uint32_t y) const {
    const std::uint8_t* p = bgra.data() + (std::size_t{y} * width + x) * 4;
    return {p[2], p[1], p[0]};
  }
};

// Frames as the sink saw them, shared with the test thread.
class FrameLog {
 public:
  void add(Shot shot) {
    std::lock_guard lock(mutex_);
    shots_.push_back(std::move(shot));
    changed_.notify_all();
  }
  void fail(std::string error) {
    std::lock_guard lock(mutex_);
    errors_.push_back(std::move(error));
  }
  std::optional<Shot> wait_for(const std::function<bool(const Shot&)>& match, std::chrono::milliseconds timeout = 20s) {
    std::unique_lock lock(mutex_);
    std::optional<Shot> found;
    changed_.wait_for(lock, timeout, [&] {
      for (auto it = shots_.rbegin(); it != shots_.rend(); ++it) {
        if (match(*it)) return found = *it, true;
      }
      return false;
    });
    return found;
  }
  std::vector<std::string> errors() {
    std::lock_guard lock(mutex_);
    return errors_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Shot> shots_;
  std::vector<std::string> errors_;
};

class RecordingSink : public FrameSink {
 public:
  explicit RecordingSink(std::shared_ptr<FrameLog> log) : log_(std::move(log)) {}
  void on_frame_arrived(CapturedFrame& frame) override {
    auto mapped = frame.read_back();
    if (!mapped) return log_->fail(mapped.error().description + ": " + mapped.error().diagnostic);
    const MappedFrame& m = **mapped;
    Shot shot{m.width(), m.height(), m.row_pitch(), {}};
    for (std::uint32_t y = 0; y < m.height(); ++y) {
      const std::uint8_t* row = m.data() + m.row_pitch() * y;
      shot.bgra.insert(shot.bgra.end(), row, row + std::size_t{m.width()} * 4);
    }
    log_->add(std::move(shot));
  }

 private:
  std::shared_ptr<FrameLog> log_;
};

struct Session {
  std::shared_ptr<FrameLog> log = std::make_shared<FrameLog>();
  std::unique_ptr<CaptureSession> session;
};

Session start_session(ScreenCapture& capture, CaptureSettings settings = {}) {
  Session s;
  auto started = capture.start(MonitorId{0}, settings, std::make_unique<RecordingSink>(s.log));
  if (!started) ADD_FAILURE() << started.error().error.description << "; " << started.error().error.diagnostic;
  if (started) s.session = std::move(*started);
  return s;
}

bool shows_pattern(const Shot& shot, const TestWindow& window) {
  const auto& a = window.area();
  for (auto [x, y] : {std::pair{a.width / 4, a.height / 4}, {a.width * 3 / 4, a.height / 4},
                      {a.width / 4, a.height * 3 / 4}, {a.width * 3 / 4, a.height * 3 / 4}}) {
    if (shot.at(x, y) != window.pattern_at(static_cast<int>(x), static_cast<int>(y))) return false;
  }
  return true;
}

bool wait_until_ended(const CaptureSession& session) {
  return testing::eventually([&] { return !session.running(); }, 20s, 10ms);
}

TEST(X11ScreenCapture, DeliversThePatternAtStartWithAndWithoutSharedMemory) {
  const std::pair<const char*, std::vector<std::string>> servers[] = {{"XShm", {}},
                                                                      {"XGetImage", {"-extension", "MIT-SHM"}}};
  for (const auto& [name, arguments] : servers) {
    SCOPED_TRACE(name);
    XvfbServer server(XvfbOptions{640, 480, arguments});
    TestWindow window;
    auto capture = create_x11_screen_capture();
    ASSERT_TRUE(capture->primary_monitor().has_value());
    EXPECT_EQ(capture->monitor_width(MonitorId{0}), 640u);
    EXPECT_EQ(capture->monitor_height(MonitorId{0}), 480u);

    auto s = start_session(*capture);
    ASSERT_TRUE(s.session);
    EXPECT_TRUE(s.session->running());
    auto shot = s.log->wait_for([&](const Shot& f) { return shows_pattern(f, window); });
    ASSERT_TRUE(shot.has_value()) << ::testing::PrintToString(s.log->errors());
    EXPECT_EQ(shot->width, 640u);
    EXPECT_EQ(shot->height, 480u);
    EXPECT_GE(shot->pitch, 640u * 4);
    EXPECT_TRUE(s.session->stop().has_value());
  }
}

TEST(X11ScreenCapture, DeliversAChangedScreen) {
  XvfbServer server(XvfbOptions{640, 480});
  TestWindow window;
  auto capture = create_x11_screen_capture();
  auto s = start_session(*capture);
  ASSERT_TRUE(s.log->wait_for([&](const Shot& f) { return shows_pattern(f, window); }));

  const Rgb orange{255, 128, 0};
  window.fill(Rect{10, 10, 20, 20}, orange);
  auto shot = s.log->wait_for([&](const Shot& f) { return f.at(15, 15) == orange; });
  ASSERT_TRUE(shot.has_value());
  EXPECT_EQ(shot->at(40, 40), TestWindow::RED);
}

TEST(X11ScreenCapture, DrawsTheCursorOnlyWhenAsked) {
  XvfbServer server(XvfbOptions{640, 480});
  TestWindow window;
  // Pointer to the middle of the red quadrant.
  auto injector = create_xtest_input_injector();
  const InputRecord move = InputRecord::mouse_record({16384, 16384, 0, MOUSE_FLAG_MOVE | MOUSE_FLAG_ABSOLUTE});
  ASSERT_EQ(injector->send_input({&move, 1}), 1u);
  ASSERT_TRUE(window.wait_for([](const testing::TestEvent& e) { return e.kind == testing::TestEvent::Motion; }));

  auto around_pointer_is_red = [](const Shot& f) {  // the pointer is at (159, 119)
    for (std::uint32_t y = 99; y < 140; ++y) {
      for (std::uint32_t x = 139; x < 180; ++x) {
        if (f.at(x, y) != TestWindow::RED) return false;
      }
    }
    return true;
  };
  auto capture = create_x11_screen_capture();
  for (bool cursor : {false, true}) {
    SCOPED_TRACE(cursor ? "with cursor" : "without cursor");
    CaptureSettings settings;
    settings.cursor_in_frames = cursor;
    auto s = start_session(*capture, settings);
    auto shot = s.log->wait_for([](const Shot&) { return true; });
    ASSERT_TRUE(shot.has_value());
    EXPECT_EQ(shot->at(100, 100), TestWindow::RED);
    EXPECT_EQ(around_pointer_is_red(*shot), !cursor);
  }
}

TEST(X11ScreenCapture, EndsItselfWhenTheScreenSizeChanges) {
  XvfbServer server(XvfbOptions{640, 480});
  auto capture = create_x11_screen_capture();
  auto s = start_session(*capture);
  ASSERT_TRUE(s.log->wait_for([](const Shot&) { return true; }));

  server.resize(320, 240);
  ASSERT_TRUE(wait_until_ended(*s.session));
  EXPECT_TRUE(s.session->stop().has_value());  // a size change is no error

  EXPECT_EQ(capture->monitor_width(MonitorId{0}), 320u);
  auto next = start_session(*capture);
  auto shot = next.log->wait_for([](const Shot&) { return true; });
  ASSERT_TRUE(shot.has_value());
  EXPECT_EQ(shot->width, 320u);
  EXPECT_EQ(shot->height, 240u);
}

TEST(X11ScreenCapture, EndsWithAnErrorWhenTheServerGoes) {
  XvfbServer server(XvfbOptions{320, 240});
  auto capture = create_x11_screen_capture();
  auto s = start_session(*capture);
  ASSERT_TRUE(s.log->wait_for([](const Shot&) { return true; }));

  server.kill();
  ASSERT_TRUE(wait_until_ended(*s.session));
  auto stopped = s.session->stop();
  ASSERT_FALSE(stopped.has_value());
  EXPECT_EQ(stopped.error().description, "the connection to the X server was lost");
}

TEST(X11ScreenCapture, StopEndsAnIdleSession) {
  XvfbServer server(XvfbOptions{320, 240});
  auto capture = create_x11_screen_capture();
  CaptureSettings settings;
  settings.min_update_interval = std::chrono::hours(1);  // nothing would wake the thread on its own
  auto s = start_session(*capture, settings);
  ASSERT_TRUE(s.log->wait_for([](const Shot&) { return true; }));

  auto stopped = std::async(std::launch::async, [&] { return s.session->stop(); });
  ASSERT_EQ(stopped.wait_for(20s), std::future_status::ready);
  EXPECT_TRUE(stopped.get().has_value());
  EXPECT_FALSE(s.session->running());
}

// Takes a while over every frame, as a sink that converts and encodes does, and
// counts the deliveries that began after the test asked the session to stop.
class SlowSink : public FrameSink {
 public:
  struct Counts {
    std::atomic<bool> stop_asked{false};
    std::atomic<int> delivered{0};
    std::atomic<int> after_stop{0};
  };
  explicit SlowSink(std::shared_ptr<Counts> counts) : counts_(std::move(counts)) {}
  void on_frame_arrived(CapturedFrame&) override {
    if (counts_->stop_asked.load()) ++counts_->after_stop;
    ++counts_->delivered;
    std::this_thread::sleep_for(40ms);
  }

 private:
  std::shared_ptr<Counts> counts_;
};

TEST(X11ScreenCapture, StopEndsASessionWhileTheScreenKeepsChanging) {
  XvfbServer server(XvfbOptions{320, 240});
  TestWindow window;
  auto capture = create_x11_screen_capture();
  CaptureSettings settings;
  settings.min_update_interval = 1ms;  // every delivery takes longer than the spacing
  auto counts = std::make_shared<SlowSink::Counts>();
  auto started = capture->start(MonitorId{0}, settings, std::make_unique<SlowSink>(counts));
  ASSERT_TRUE(started.has_value());
  auto session = std::move(*started);

  // Changes the screen every few milliseconds until the session has stopped
  // (at most about two seconds, so that a session that never looks at its stop
  // signal while busy ends once the screen is still).
  std::atomic<bool> stopped{false};
  std::thread painter([&] {
    for (int i = 0; i < 400 && !stopped.load(); ++i) {
      window.fill({0, 0, 64, 64}, i % 2 ? TestWindow::WHITE : TestWindow::BLUE);
      std::this_thread::sleep_for(5ms);
    }
  });
  testing::eventually([&] { return counts->delivered.load() >= 3; });
  EXPECT_GE(counts->delivered.load(), 3) << "the changing screen was not delivered";
  counts->stop_asked.store(true);
  const auto result = session->stop();
  stopped.store(true);
  painter.join();

  EXPECT_TRUE(result.has_value());
  EXPECT_FALSE(session->running());
  // Only a delivery that had already begun when stop was asked for may run on.
  EXPECT_LE(counts->after_stop.load(), 1);
}

TEST(X11ScreenCapture, StopEndsASessionWhileAnotherClientHoldsTheServer) {
  XvfbServer server(XvfbOptions{320, 240});
  TestWindow window;
  auto capture = create_x11_screen_capture();
  auto s = start_session(*capture);
  ASSERT_TRUE(s.session);
  ASSERT_TRUE(s.log->wait_for([](const Shot&) { return true; }));

  testing::ServerGrab grab;
  // A frame request sends the capture thread into a round trip the grab holds up.
  s.session->request_frame(50ms);
  auto stopped = std::async(std::launch::async, [&] { return s.session->stop(); });
  const bool ended_under_grab = stopped.wait_for(10s) == std::future_status::ready;
  grab.release();
  EXPECT_TRUE(ended_under_grab) << "waited for the other client's grab";
  // The stop broke the session's connection to end it: its own doing, no failure.
  const auto result = stopped.get();
  EXPECT_TRUE(result.has_value()) << result.error().description << "; " << result.error().diagnostic;
  EXPECT_FALSE(s.session->running());
}

// A session start and the capability queries give up on a server that does
// not answer (another client may hold it grabbed for good): a capture start
// runs under the lock that "end" and the host's stop wait for. Once the server
// serves again, so do they.
TEST(X11ScreenCapture, StartAndQueriesGiveUpWhileAnotherClientHoldsTheServer) {
  XvfbServer server(XvfbOptions{320, 240});
  auto capture = create_x11_screen_capture();
  struct Answers {
    bool monitor = false, width = false, supported = false, cursor = false, started = false;
  };
  // Both a server grabbed before anything was asked and one grabbed while a
  // session's connection is being set up (after the monitor was found).
  for (const bool grab_first : {true, false}) {
    SCOPED_TRACE(grab_first ? "grabbed from the start" : "grabbed after the monitor query");
    std::optional<testing::ServerGrab> grab;
    if (grab_first) grab.emplace();
    auto asked = std::async(std::launch::async, [&] {
      Answers a;
      a.monitor = capture->primary_monitor().has_value();
      if (!grab) grab.emplace();
      a.width = capture->monitor_width(MonitorId{0}) != 0;
      a.supported = capture->capture_supported().has_value();
      a.cursor = capture->property_present(CaptureProperty::Cursor).has_value();
      a.started = capture->start(MonitorId{0}, {}, std::make_unique<RecordingSink>(std::make_shared<FrameLog>()))
                      .has_value();
      return a;
    });
    const bool answered_under_grab = asked.wait_for(20s) == std::future_status::ready;
    grab->release();
    ASSERT_TRUE(answered_under_grab) << "waited for the other client's grab";
    const Answers a = asked.get();
    EXPECT_EQ(a.monitor, !grab_first);
    EXPECT_FALSE(a.width);
    EXPECT_FALSE(a.supported);
    EXPECT_FALSE(a.cursor);
    EXPECT_FALSE(a.started);

    // What was left waiting ends once the server answers; then sessions start again.
    std::unique_ptr<CaptureSession> session;
    testing::eventually(
        [&] {
          auto started = capture->start(MonitorId{0}, {}, std::make_unique<RecordingSink>(std::make_shared<FrameLog>()));
          if (started) session = std::move(*started);
          return session != nullptr;
        },
        20s, 50ms);
    ASSERT_TRUE(session) << "no session once the grab had ended";
    EXPECT_TRUE(session->stop().has_value());
  }
}

TEST(X11ScreenCapture, AnswersCapabilitiesFromTheServer) {
  struct Case {
    const char* name;
    std::vector<std::string> arguments;
    bool cursor, dirty_region;
  };
  const Case cases[] = {{"full server", {}, true, true},
                        {"no XFIXES", {"-extension", "XFIXES"}, false, true},
                        {"no DAMAGE", {"-extension", "DAMAGE"}, true, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    XvfbServer server(XvfbOptions{320, 240, c.arguments});
    auto capture = create_x11_screen_capture();
    EXPECT_EQ(capture->capture_contract_present(), true);
    EXPECT_EQ(capture->capture_supported(), true);
    EXPECT_EQ(capture->property_present(CaptureProperty::Cursor), c.cursor);
    EXPECT_EQ(capture->property_present(CaptureProperty::DirtyRegion), c.dirty_region);
    EXPECT_EQ(capture->property_present(CaptureProperty::Border), true);
    EXPECT_EQ(capture->property_present(CaptureProperty::MinUpdateInterval), true);

    CaptureSettings cursor;
    cursor.cursor_in_frames = true;
    CaptureSettings dirty;
    dirty.dirty_region_report_only = true;
    auto with_cursor = capture->start(MonitorId{0}, cursor, nullptr);
    auto with_dirty = capture->start(MonitorId{0}, dirty, nullptr);
    EXPECT_EQ(with_cursor.has_value(), c.cursor);
    if (!c.cursor) {
      EXPECT_EQ(with_cursor.error().kind, CaptureStartFailure::CursorUnsupported);
    }
    EXPECT_EQ(with_dirty.has_value(), c.dirty_region);
    if (!c.dirty_region) {
      EXPECT_EQ(with_dirty.error().kind, CaptureStartFailure::DirtyRegionUnsupported);
    }
  }
}

TEST(X11ScreenCapture, ReportsAMissingDisplay) {
  const char* previous = std::getenv("DISPLAY");
  const std::string saved = previous ? previous : "";
  ::setenv("DISPLAY", ":239", 1);  // nothing listens there
  auto capture = create_x11_screen_capture();
  auto monitor = capture->primary_monitor();
  ASSERT_FALSE(monitor.has_value());
  EXPECT_EQ(monitor.error().description, "cannot open the X display");
  EXPECT_NE(monitor.error().diagnostic.find("DISPLAY=:239"), std::string::npos);
  EXPECT_EQ(capture->monitor_width(MonitorId{0}), 0u);
  EXPECT_EQ(capture->capture_supported(), false);
  EXPECT_FALSE(capture->property_present(CaptureProperty::Cursor).has_value());
  auto started = capture->start(MonitorId{0}, {}, nullptr);
  ASSERT_FALSE(started.has_value());
  EXPECT_EQ(started.error().kind, CaptureStartFailure::Other);
  if (previous) {
    ::setenv("DISPLAY", saved.c_str(), 1);
  } else {
    ::unsetenv("DISPLAY");
  }
}

// The whole screen as one XGetImage of the root window reads it, rows packed,
// and where the pointer is.
struct FullRead {
  std::vector<std::uint8_t> bgra;
  int pointer_x = 0, pointer_y = 0;
};

FullRead full_read() {
  FullRead read;
  Display* display = XOpenDisplay(nullptr);
  if (!display) return ADD_FAILURE() << "cannot open the display", read;
  const Window root = DefaultRootWindow(display);
  XWindowAttributes attributes{};
  XGetWindowAttributes(display, root, &attributes);
  if (XImage* image = XGetImage(display, root, 0, 0, attributes.width, attributes.height, AllPlanes, ZPixmap)) {
    for (int y = 0; y < image->height; ++y) {
      const auto* row = reinterpret_cast<const std::uint8_t*>(image->data) + std::size_t(image->bytes_per_line) * y;
      read.bgra.insert(read.bgra.end(), row, row + std::size_t(image->width) * 4);
    }
    XDestroyImage(image);
  }
  Window root_return = 0, child = 0;
  int wx = 0, wy = 0;
  unsigned mask = 0;
  XQueryPointer(display, root, &root_return, &child, &read.pointer_x, &read.pointer_y, &wx, &wy, &mask);
  XCloseDisplay(display);
  return read;
}

// Equal pixels, except within `margin` of the pointer when the frame has the cursor drawn in.
bool same_screen(const Shot& shot, const FullRead& full, std::optional<int> margin) {
  if (shot.bgra.size() != full.bgra.size()) return false;
  if (!margin) return shot.bgra == full.bgra;
  for (std::uint32_t y = 0; y < shot.height; ++y) {
    for (std::uint32_t x = 0; x < shot.width; ++x) {
      if (std::abs(int(x) - full.pointer_x) <= *margin && std::abs(int(y) - full.pointer_y) <= *margin) continue;
      const std::size_t at = (std::size_t{y} * shot.width + x) * 4;
      if (std::memcmp(&shot.bgra[at], &full.bgra[at], 4) != 0) return false;
    }
  }
  return true;
}

// Records the frames it reads; reading can be switched off, and the first
// frame's mapping is kept beyond its delivery, with a copy of what it showed.
// With `hold_each`, every frame's mapping is also held until the next frame
// has been read, as the newest-frame slot does, and checked unchanged then.
class GatedSink : public FrameSink {
 public:
  struct State {
    std::atomic<bool> reading{true};
    bool hold_each = false;
    std::shared_ptr<FrameLog> log = std::make_shared<FrameLog>();
    std::unique_ptr<MappedFrame> kept;
    std::vector<std::uint8_t> kept_copy;
    std::unique_ptr<MappedFrame> held;
    std::vector<std::uint8_t> held_copy;
    std::atomic<int> held_changed{0};
  };
  explicit GatedSink(std::shared_ptr<State> state) : state_(std::move(state)) {}
  void on_frame_arrived(CapturedFrame& frame) override {
    if (!state_->reading) return;
    auto mapped = frame.read_back();
    if (!mapped) return state_->log->fail(mapped.error().description + ": " + mapped.error().diagnostic);
    const MappedFrame& m = **mapped;
    Shot shot{m.width(), m.height(), m.row_pitch(), {}};
    for (std::uint32_t y = 0; y < m.height(); ++y) {
      const std::uint8_t* row = m.data() + m.row_pitch() * y;
      shot.bgra.insert(shot.bgra.end(), row, row + std::size_t{m.width()} * 4);
    }
    if (state_->held) {
      const MappedFrame& h = *state_->held;
      for (std::uint32_t y = 0; y < h.height(); ++y) {
        const std::size_t row_bytes = std::size_t{h.width()} * 4;
        if (std::memcmp(h.data() + h.row_pitch() * y, state_->held_copy.data() + row_bytes * y, row_bytes) != 0) {
          ++state_->held_changed;
          break;
        }
      }
      state_->held.reset();
    }
    if (!state_->kept) {
      state_->kept_copy = shot.bgra;
      state_->kept = std::move(*mapped);
    } else if (state_->hold_each) {
      state_->held_copy = shot.bgra;
      state_->held = std::move(*mapped);
    }
    state_->log->add(std::move(shot));
  }

 private:
  std::shared_ptr<State> state_;
};

void move_pointer(InputInjector& injector, int x, int y, std::uint32_t width, std::uint32_t height) {
  const auto to = [](int v, std::uint32_t size) { return static_cast<std::int32_t>((v * 65535 + int(size) / 2) / int(size - 1)); };
  const InputRecord move = InputRecord::mouse_record({to(x, width), to(y, height), 0, MOUSE_FLAG_MOVE | MOUSE_FLAG_ABSOLUTE});
  ASSERT_EQ(injector.send_input({&move, 1}), 1u);
}

// Frames are refreshed from the changed rectangles only, into a full-screen
// copy; every change must still reach the frames: after each step the session
// delivers a frame identical to a full read of the (then still) screen. While
// each frame is held until the next, the refresh alternates between copies that
// are brought up to date from each other.
TEST(X11ScreenCapture, FramesRefreshedFromChangesMatchAFullReadOfTheScreen) {
  struct Case {
    const char* name;
    std::vector<std::string> arguments;
    bool cursor;
    bool hold_each;
  };
  const Case cases[] = {{"XShm", {}, false, false},
                        {"XGetImage", {"-extension", "MIT-SHM"}, false, false},
                        {"XShm with cursor", {}, true, false},
                        {"XShm, each frame held", {}, false, true},
                        {"XGetImage, each frame held", {"-extension", "MIT-SHM"}, false, true},
                        {"XShm with cursor, each frame held", {}, true, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::uint32_t width = 640, height = 480;
    XvfbServer server(XvfbOptions{width, height, c.arguments});
    TestWindow window;
    auto injector = create_xtest_input_injector();
    move_pointer(*injector, 100, 100, width, height);
    auto capture = create_x11_screen_capture();
    CaptureSettings settings;
    settings.cursor_in_frames = c.cursor;
    settings.dirty_region_report_only = true;
    auto state = std::make_shared<GatedSink::State>();
    state->hold_each = c.hold_each;
    auto session = capture->start(MonitorId{0}, settings, std::make_unique<GatedSink>(state));
    ASSERT_TRUE(session.has_value());
    const std::optional<int> margin = c.cursor ? std::optional<int>(64) : std::nullopt;
    auto delivers_the_screen = [&](const char* step) {
      SCOPED_TRACE(step);
      const FullRead full = full_read();
      EXPECT_TRUE(state->log->wait_for([&](const Shot& shot) { return same_screen(shot, full, margin); }))
          << ::testing::PrintToString(state->log->errors());
    };
    delivers_the_screen("at start");

    window.fill(Rect{50, 60, 30, 20}, Rgb{255, 128, 0});
    window.fill(Rect{300, 200, 1, 1}, Rgb{1, 2, 3});
    delivers_the_screen("small changes");

    window.fill(Rect{int(width) - 40, int(height) - 40, 40, 40}, Rgb{9, 99, 199});
    if (c.cursor) move_pointer(*injector, 500, 380, width, height);  // away from where the cursor was drawn
    delivers_the_screen("a change at the screen's corner");

    // Changes made while nobody reads frames must all be in the next frame read:
    // a grid of small rectangles (merged into bands) and a scatter over many
    // rows (read as one box).
    state->reading = false;
    for (int row = 0; row < 6; ++row) {
      for (int column = 0; column < 6; ++column) {
        window.fill(Rect{20 + column * 30, 250 + row * 12, 4, 4}, Rgb{std::uint8_t(40 * row), std::uint8_t(40 * column), 77});
      }
    }
    for (int i = 0; i < 20; ++i) {
      window.fill(Rect{330 + i * 13, 10 + i * 23, 3, 2}, Rgb{200, std::uint8_t(10 * i), 5});
    }
    if (c.cursor) move_pointer(*injector, 200, 300, width, height);
    std::this_thread::sleep_for(300ms);  // a few frames offered meanwhile, none read
    state->reading = true;
    delivers_the_screen("changes made while no frame was read");

    // The first frame handed on never changed afterwards.
    ASSERT_TRUE(state->kept);
    std::vector<std::uint8_t> kept_now;
    for (std::uint32_t y = 0; y < state->kept->height(); ++y) {
      const std::uint8_t* row = state->kept->data() + state->kept->row_pitch() * y;
      kept_now.insert(kept_now.end(), row, row + std::size_t{state->kept->width()} * 4);
    }
    EXPECT_TRUE(kept_now == state->kept_copy);
    EXPECT_TRUE(session.value()->stop().has_value());
    EXPECT_EQ(state->held_changed.load(), 0) << "a held frame changed before the next one was read";
  }
}

// A reader that asks for frames gets one at once, whatever the minimum update
// interval, when the screen changed since the last frame read, and none when it
// did not.
TEST(X11ScreenCapture, ARequestedFrameComesAtOnceWhenTheScreenChanged) {
  XvfbServer server(XvfbOptions{320, 240});
  TestWindow window;
  struct Offer {
    bool requested;
    Rgb at_change;
  };
  auto offers = std::make_shared<std::vector<Offer>>();
  class OfferSink : public FrameSink {
   public:
    explicit OfferSink(std::shared_ptr<std::vector<Offer>> offers) : offers_(std::move(offers)) {}
    void on_frame_arrived(CapturedFrame& frame) override {
      auto mapped = frame.read_back();
      if (!mapped) return;
      const std::uint8_t* p = (*mapped)->data() + (*mapped)->row_pitch() * 20 + 20 * 4;
      offers_->push_back({frame.requested(), Rgb{p[2], p[1], p[0]}});
    }

   private:
    std::shared_ptr<std::vector<Offer>> offers_;  // written only by the capture thread until it is stopped
  };
  auto capture = create_x11_screen_capture();
  CaptureSettings settings;
  settings.min_update_interval = 1h;  // no frame from the capture's own clock after the first
  auto session = capture->start(MonitorId{0}, settings, std::make_unique<OfferSink>(offers));
  ASSERT_TRUE(session.has_value());
  CaptureSession& capture_session = **session;

  const Rgb colours[] = {{250, 10, 10}, {10, 250, 10}};
  for (const Rgb& colour : colours) {
    window.fill(Rect{10, 10, 30, 30}, colour);
    capture_session.request_frame(20s);  // returns once the frame was delivered
    capture_session.request_frame(20s);  // nothing changed since: no frame
  }
  EXPECT_TRUE(capture_session.stop().has_value());
  // Besides the frame at start (and an idle one on a slow machine), one per change.
  std::vector<Rgb> requested;
  for (const Offer& offer : *offers) {
    if (offer.requested) requested.push_back(offer.at_change);
  }
  EXPECT_EQ(requested, std::vector<Rgb>(std::begin(colours), std::end(colours)));
}

// On a screen that changes all the time, frames come no closer together than
// the minimum update interval.
TEST(X11ScreenCapture, HonoursTheMinimumUpdateInterval) {
  XvfbServer server(XvfbOptions{320, 240});
  TestWindow window;
  std::mutex mutex;
  std::vector<std::chrono::steady_clock::time_point> offers;
  class TimingSink : public FrameSink {
   public:
    TimingSink(std::mutex& m, std::vector<std::chrono::steady_clock::time_point>& o) : mutex_(m), offers_(o) {}
    void on_frame_arrived(CapturedFrame& frame) override {
      std::lock_guard lock(mutex_);
      offers_.push_back(std::chrono::steady_clock::now());
      (void)frame.read_back();
    }

   private:
    std::mutex& mutex_;
    std::vector<std::chrono::steady_clock::time_point>& offers_;
  };
  auto capture = create_x11_screen_capture();
  CaptureSettings settings;
  settings.min_update_interval = 100ms;
  auto session = capture->start(MonitorId{0}, settings, std::make_unique<TimingSink>(mutex, offers));
  ASSERT_TRUE(session.has_value());
  const auto until = std::chrono::steady_clock::now() + 1s;
  for (std::uint8_t i = 0; std::chrono::steady_clock::now() < until; ++i) {
    window.fill(Rect{10, 10, 50, 50}, Rgb{i, 0, 0});
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_TRUE(session.value()->stop().has_value());
  std::lock_guard lock(mutex);
  ASSERT_GE(offers.size(), 3u);
  for (std::size_t i = 1; i < offers.size(); ++i) EXPECT_GE(offers[i] - offers[i - 1], 100ms) << "frame " << i;
}

// Drives the NV12 stand-in of an X11 frame through its steps.
class Nv12Sink : public FrameSink {
 public:
  Nv12Sink(std::uint32_t out_w, std::uint32_t out_h, std::promise<std::vector<std::uint8_t>>& done)
      : out_w_(out_w), out_h_(out_h), done_(done) {}
  void on_frame_arrived(CapturedFrame& frame) override {
    if (finished_) return;
    finished_ = true;
    auto p = frame.new_video_processor();
    std::vector<std::uint8_t> nv12;
    const bool built = p->cast_video_device() && p->cast_video_context() &&
                       p->create_enumerator(frame.width(), frame.height(), out_w_, out_h_) &&
                       p->check_bgra_format().value_or(0) == 0x1 && p->check_nv12_format().value_or(0) == 0x2 &&
                       p->create_processor() && p->create_output_texture().value_or(false) &&
                       p->create_output_view().value_or(false) && p->create_staging_texture().value_or(false) &&
                       p->create_input_view().value_or(false);
    if (built && p->blt()) {
      p->copy_output_to_staging_and_flush();
      if (auto mapping = p->map_staging()) {
        EXPECT_EQ(mapping->row_pitch % 256, 0u);
        for (std::uint32_t row = 0; row < out_h_ * 3 / 2; ++row) {
          const auto* line = mapping->data + mapping->row_pitch * row;
          nv12.insert(nv12.end(), line, line + out_w_);
        }
        p->unmap_staging();
      }
    }
    done_.set_value(std::move(nv12));
  }

 private:
  std::uint32_t out_w_, out_h_;
  std::promise<std::vector<std::uint8_t>>& done_;
  bool finished_ = false;
};

TEST(X11ScreenCapture, ScalesAndConvertsFramesToNv12) {
  XvfbServer server(XvfbOptions{640, 480});
  TestWindow window;
  auto capture = create_x11_screen_capture();
  std::promise<std::vector<std::uint8_t>> done;
  auto converted = done.get_future();
  auto started = capture->start(MonitorId{0}, {}, std::make_unique<Nv12Sink>(320, 240, done));
  ASSERT_TRUE(started.has_value());
  ASSERT_EQ(converted.wait_for(20s), std::future_status::ready);
  const auto nv12 = converted.get();
  ASSERT_EQ(nv12.size(), 320u * 240 * 3 / 2);
  // Quadrant centres: luma, then the chroma pair of their block (BT.709 limited range).
  struct Probe {
    std::uint32_t x, y;
    std::uint8_t luma, u, v;
  };
  for (const auto& p : {Probe{80, 60, 63, 103, 240}, Probe{240, 60, 172, 41, 27}, Probe{80, 180, 32, 240, 119},
                        Probe{240, 180, 235, 128, 128}}) {
    EXPECT_EQ(nv12[std::size_t{p.y} * 320 + p.x], p.luma) << p.x << "," << p.y;
    const std::size_t chroma = 320u * 240 + std::size_t{p.y / 2} * 320 + (p.x / 2) * 2;
    EXPECT_EQ(nv12[chroma], p.u);
    EXPECT_EQ(nv12[chroma + 1], p.v);
  }
}

}  // namespace
}  // namespace corvala
