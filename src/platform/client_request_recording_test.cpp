#include <gtest/gtest.h>
// After the test framework: Xlib's macros (None, Bool) clash with its names.
#include <X11/Xlib.h>

#include <chrono>
#include <future>
#include <memory>
#include <thread>

#include "platform/client_request_recording.h"
#include "platform/x11_support.h"
#include "tests/support/xvfb_fixture.h"

// An opening given up on is left to finish on its own thread; when the test's
// server goes away before it does, Xlib's failed opening frees its display
// structure but not the default GC it made. Xlib is built without frame
// pointers, so the report's stack ends at XCreateGC.
extern "C" const char* __lsan_default_suppressions() { return "leak:XCreateGC\n"; }

namespace corvala {
namespace {

using namespace std::chrono_literals;

// The recording opens a connection of its own after its first requests were
// answered; a grab taken in between (here by the recording's own connection,
// which the server still serves) holds that opening up. It gives up at its
// limit, and at once on cancel().
TEST(ClientRequestRecording, StartGivesUpOnAConnectionTheServerDoesNotTakeIn) {
  testing::XvfbServer server({320, 240});
  for (const bool cancel : {false, true}) {
    SCOPED_TRACE(cancel ? "cancelled" : "at the limit");
    auto own = std::make_shared<x11::Connection>();
    ASSERT_TRUE(own->open());
    XGrabServer(own->get());
    XSync(own->get(), False);
    auto recording = std::make_shared<x11::ClientRequestRecording>();
    const auto limit = cancel ? 600s : 1s;
    auto started = std::make_shared<std::promise<bool>>();
    auto result = started->get_future();
    std::thread([own, recording, limit, started] { started->set_value(recording->start(*own, limit)); }).detach();
    if (cancel) recording->cancel();
    const bool ended = result.wait_for(20s) == std::future_status::ready;
    XUngrabServer(own->get());
    XSync(own->get(), False);
    ASSERT_TRUE(ended) << "the opening waited for the grab";
    EXPECT_FALSE(result.get());
    EXPECT_FALSE(recording->following());
  }
}

}  // namespace
}  // namespace corvala
