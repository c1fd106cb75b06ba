#pragma once

// Shared plumbing of the X11 facilities (only src/platform includes this).

#include <X11/Xlib.h>

#include <atomic>
#include <string>

namespace corvala::x11 {

// Turns on Xlib's thread support, replaces its exit-on-protocol-error handler
// with one that records the error for the calling thread, and lets a lost server
// reach each connection's exit handler instead of ending the process. Idempotent.
void prepare_xlib();

// Clears, and then reads, the protocol error the calling thread's last requests
// caused (0: none). Call XSync before reading to have the replies in.
void clear_error();
int last_error();

// A display connection that turns a lost server into a flag instead of exiting
// the process. Closed by its destructor.
class Connection {
 public:
  Connection() = default;
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Opens the display named by DISPLAY; false when it cannot be opened.
  bool open();
  Display* get() const { return display_; }
  bool lost() const { return lost_.load(); }
  void close();

 private:
  Display* display_ = nullptr;
  std::atomic<bool> lost_{false};  // set by Xlib's I/O error path
};

// "DISPLAY=..." for diagnostics.
std::string display_name_text();

}  // namespace corvala::x11
