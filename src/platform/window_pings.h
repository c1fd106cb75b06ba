#pragma once

// The window manager's ping (_NET_WM_PING), sent to the window that receives
// the keys to learn that its client has read them (only src/platform includes
// this).

#include <X11/Xlib.h>

#include <cstdint>
#include <vector>

#include "platform/client_request_recording.h"
#include "platform/xtest_connection.h"

namespace corvala::xtest {

class WindowPings {
 public:
  WindowPings(XTestConnection& connection, x11::ClientRequestRecording& recording)
      : connection_(connection), recording_(recording) {}

  // Pings `receiving` (the window that receives the keys), or the nearest of
  // its ancestors that takes pings, and waits for one of `clients` (its
  // process's) to answer, as long as a busy client may take; one that does
  // not answer by then is not pinged again.
  void wait_for_answer(Window receiving, const std::vector<XID>& clients);
  // Forgets the windows looked up (a new connection).
  void reset();

 private:
  Window pinged_window(Window receiving);

  XTestConnection& connection_;
  x11::ClientRequestRecording& recording_;
  Window pinged_for_ = 0;     // the window pinged_ was looked up for
  Window pinged_ = 0;
  Window silent_window_ = 0;  // did not answer a ping in time
  std::uint32_t ping_token_ = 0;
};

}  // namespace corvala::xtest
