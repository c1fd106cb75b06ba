#pragma once

// The XTest injector's connection to the X server and the bounds on what waits
// on it (only src/platform includes this).

#include <X11/Xlib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <type_traits>

#include "platform/x11_support.h"

namespace corvala::xtest {

// How long text waits for the server to report keymap changes: a text sent
// while another client holds the server is refused after this long in all.
// A stop does not wait for it (interrupt() ends the wait), so it is long
// enough for a server that a busy machine keeps waiting.
inline constexpr auto KEYMAP_WAIT = std::chrono::seconds(5);

// How long closing waits for the server to report keymap changes it made.
inline constexpr auto CLOSING_WAIT = std::chrono::milliseconds(250);

// Opened at the first batch (and again after a lost server). Keeps the screen
// size and whether the keymap changed from the events it reads. A stop
// (stop_waits(), then break_held_round_trips()) ends every wait on the server
// until allow_waits() and clear_interrupt().
class XTestConnection {
 public:
  Display* display() const { return connection_.get(); }
  x11::Connection& connection() { return connection_; }
  bool lost() const { return connection_.lost(); }
  bool interrupted() const { return interrupted_.load(); }
  bool xkb() const { return xkb_; }
  int screen_width() const { return screen_width_; }
  int screen_height() const { return screen_height_; }

  // Opens within the opening's bound, lets go of the keys a killed host left
  // down and selects the events it follows; false (and closed) when the
  // server did not answer in time or lacks XTest.
  bool open();
  void close() { connection_.close(); }

  bool sync_within(std::chrono::milliseconds limit) { return connection_.sync_within(limit); }
  bool flush_within(std::chrono::milliseconds limit) { return connection_.flush_within(limit); }

  // The events read so far (with `read`, also what has arrived since, without
  // waiting): keymap notices mark the keymap as changed, root window changes
  // give the screen size.
  void take_events(bool read = false);
  // Whether a keymap notice came since open() or the last keymap_seen().
  bool keymap_changed() const { return keymap_changed_; }
  void keymap_seen() { keymap_changed_ = false; }

  // Runs requests that may wait on the server (for its reply, or for room to
  // write), so that a stop knows one is in progress. They may nest.
  template <class Request>
  std::invoke_result_t<Request> round_trip(Request&& request) {
    {
      std::lock_guard lock(pause_mutex_);
      ++server_waits_;
    }
    struct Done {
      XTestConnection& self;
      ~Done() {
        std::lock_guard lock(self.pause_mutex_);
        --self.server_waits_;
        self.pause_changed_.notify_all();
      }
    } done{*this};
    return request();
  }

  // Waits until `until` unless interrupted first; false when interrupted.
  // A pause gives the client time to read the keys typed before it, so they
  // leave Xlib's buffer first: held back, they would reach the client in one
  // read with the remapping after the pause and be translated with it.
  bool pause_until(std::chrono::steady_clock::time_point until);

  // While a stop runs, nothing waits on the server: what is in Xlib's buffer
  // goes out only where the socket has room for it (a grabbed server reads
  // nothing, and the socket fills up), record by record, so that Xlib never
  // has a full buffer to write. Otherwise the connection is given up: false.
  bool flush_while_stopping();

  // Callable from any thread. The first half of a stop: marks it and ends the
  // waits on the server in progress.
  void stop_waits();
  // The second half: wakes the pauses, and breaks the connection when a round
  // trip or a write has not ended within a short grace.
  void break_held_round_trips();
  void allow_waits() { connection_.allow_waits(); }
  void clear_interrupt() { interrupted_.store(false); }

 private:
  bool query_extensions();

  x11::Connection connection_;
  bool xkb_ = false;
  int xkb_event_base_ = 0;
  int screen_width_ = 0;
  int screen_height_ = 0;
  bool keymap_changed_ = false;  // a keymap notice came since the last scan

  std::atomic<bool> interrupted_{false};
  std::mutex pause_mutex_;  // guards server_waits_; pauses wait on pause_changed_
  std::condition_variable pause_changed_;
  int server_waits_ = 0;  // round_trip() calls in progress
};

}  // namespace corvala::xtest
