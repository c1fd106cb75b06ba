#include <gtest/gtest.h>
// After the test framework: Xlib's macros (None, Bool) clash with its names.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "platform/x11_support.h"
#include "tests/support/eventually.h"
#include "tests/support/xvfb_fixture.h"

namespace corvala {
namespace {

using namespace std::chrono_literals;
using testing::ServerGrab;
using testing::XvfbServer;

// Another client's grab holds up what a thread of ours waits for: the reply
// to a round trip, or room to write once the socket is full (the server reads
// nothing meanwhile). interrupt() ends either wait.
TEST(X11Connection, InterruptEndsARoundTripOrAWriteThatAGrabHoldsUp) {
  XvfbServer server({320, 240});
  for (const bool write : {false, true}) {
    SCOPED_TRACE(write ? "a write" : "a round trip");
    auto connection = std::make_shared<x11::Connection>();
    ASSERT_TRUE(connection->open());
    Display* display = connection->get();
    const Window window = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 1, 1, 0, 0, 0);
    XSync(display, False);

    std::optional<ServerGrab> grab(std::in_place);
    auto started = std::make_shared<std::promise<void>>();
    auto done = std::make_shared<std::promise<void>>();
    auto ended = done->get_future();
    std::thread([connection, display, window, write, started, done] {
      started->set_value();
      if (write) {
        // Far more than any socket holds.
        const std::vector<unsigned char> chunk(64 * 1024, 'x');
        for (int i = 0; i < 64 && !connection->lost(); ++i) {
          XChangeProperty(display, window, XA_STRING, XA_STRING, 8, PropModeReplace, chunk.data(),
                          static_cast<int>(chunk.size()));
          XFlush(display);
        }
      } else {
        XSync(display, False);
      }
      done->set_value();
    }).detach();
    started->get_future().wait();
    connection->interrupt();
    const bool ended_under_grab = ended.wait_for(10s) == std::future_status::ready;
    grab.reset();
    ASSERT_TRUE(ended_under_grab) << "waited for the other client's grab";
    EXPECT_TRUE(connection->lost());
    connection->close();
  }
}

// Closing makes sure the server has carried out what was sent, within a
// short wait, and then lets Xlib close. Another client may grab the server at
// any moment of that, Xlib's own round trip on closing included: closing
// never waits for the grab to end.
TEST(X11Connection, ClosingNeverWaitsForAGrabTakenWhileItCloses) {
  XvfbServer server({320, 240});
  Display* grabber = XOpenDisplay(nullptr);
  ASSERT_NE(grabber, nullptr);
  std::atomic<bool> running{true};
  std::atomic<int> closes_begun{0}, closes_ended{0};
  std::thread closer([&] {
    while (running) {
      x11::Connection connection;
      if (!connection.open()) continue;
      XNoOp(connection.get());
      ++closes_begun;
      connection.close();
      ++closes_ended;
    }
  });
  for (int attempt = 0; attempt < 30; ++attempt) {
    // The grab goes out as soon as a close has begun.
    const int previous = closes_begun;
    while (closes_begun == previous || closes_begun == closes_ended) std::this_thread::yield();
    XGrabServer(grabber);
    XFlush(grabber);
    const bool closed = testing::eventually([&] { return closes_begun == closes_ended; }, 10s);
    XUngrabServer(grabber);
    XFlush(grabber);
    if (!closed) {
      ADD_FAILURE() << "closing waited for the grab (attempt " << attempt << ")";
      break;
    }
  }
  running = false;
  closer.join();
  XCloseDisplay(grabber);
}

}  // namespace
}  // namespace corvala
