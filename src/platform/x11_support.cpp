#include "platform/x11_support.h"

#include <cstdlib>
#include <mutex>

namespace corvala::x11 {
namespace {

thread_local int last_error_code = 0;

int record_error(Display*, XErrorEvent* event) {
  last_error_code = event->error_code;
  return 0;
}

// Xlib's own handler exits the process; returning lets the display's exit
// handler decide (ours marks the connection lost, other displays keep exiting).
int ignore_io_error(Display*) { return 0; }

void mark_lost(Display*, void* flag) { static_cast<std::atomic<bool>*>(flag)->store(true); }

}  // namespace

void prepare_xlib() {
  static std::once_flag once;
  std::call_once(once, [] {
    XInitThreads();
    XSetErrorHandler(record_error);
    XSetIOErrorHandler(ignore_io_error);
  });
}

void clear_error() { last_error_code = 0; }
int last_error() { return last_error_code; }

Connection::~Connection() { close(); }

bool Connection::open() {
  prepare_xlib();
  close();
  lost_.store(false);
  display_ = XOpenDisplay(nullptr);
  if (display_ == nullptr) return false;
  XSetIOErrorExitHandler(display_, mark_lost, &lost_);
  return true;
}

void Connection::close() {
  if (display_ == nullptr) return;
  XCloseDisplay(display_);  // also frees a connection whose server has gone
  display_ = nullptr;
}

std::string display_name_text() {
  const char* name = std::getenv("DISPLAY");
  return std::string("DISPLAY=") + (name ? name : "(unset)");
}

}  // namespace corvala::x11
