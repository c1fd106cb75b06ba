#pragma once

// Shared plumbing of the X11 facilities (only src/platform includes this).

#include <X11/Xlib.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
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

  // Opens the display named by DISPLAY; false when it cannot be opened (a
  // server that goes before the opening is done included).
  bool open();

  // Opens as open() does, on a thread of its own, and waits for it at most
  // `limit` (another client may hold the server grabbed) and not at all once
  // cancel_waits() was called: false when it has not opened by then. A
  // connection the server has not yet accepted cannot be given up, so the
  // opening goes on; the next call takes what it gave without waiting for it
  // again, and open() or the destructor lets it go. Without a thread to spare
  // it is open(), unbounded.
  bool open_within(std::chrono::milliseconds limit);

  Display* get() const { return display_; }
  bool lost() const { return lost_.load(); }

  // Waits until the server has carried out every request sent so far, but at
  // most `limit`: false when it has not answered by then (another client may
  // hold the server grabbed) or the connection is lost. Unlike XSync it can
  // be given up; events read meanwhile stay queued.
  bool sync_within(std::chrono::milliseconds limit);

  // Callable from any thread: sync_within() returns false at once, now and
  // until allow_waits().
  void cancel_waits();
  void allow_waits();

  // The next event already read (after reading what has arrived when
  // `read` is set, without waiting); false when there is none. Use this
  // rather than XNextEvent, so that sync_within() sees its own events.
  bool next_event(XEvent& event, bool read = false);

  // Writes what is buffered once the socket has room for it, but waits at
  // most `limit` for that (a server that reads nothing, being grabbed, lets
  // the socket fill up): false when it did not go out, or the connection is
  // lost. The room is for one buffer's worth (Xlib writes its buffer whenever
  // it fills), not for a flood.
  bool flush_within(std::chrono::milliseconds limit);

  // Callable from any thread, until close() returns: breaks the connection,
  // so that a round trip or a write another thread waits in returns and the
  // connection counts as lost. Requests written still reach the server.
  void interrupt();

  // Lets go of a connection whose server has gone without touching it again
  // (Xlib may wait forever on one that broke mid-reply); only the socket is
  // closed.
  void abandon();

  // Flushes what is buffered and closes, never waiting on the server for
  // more than a short wait. A server that does not answer by then is not
  // waited for: a child process keeps the connection open until the server
  // has carried out what was sent (at most a minute). A server that has gone
  // is let go as abandon() does.
  void close();

 private:
  struct Opening;

  void adopt(Display* display);
  void let_go_of_opening();
  bool hand_over();
  bool server_gone();
  bool has_room() const;
  // Whether the socket has room by `deadline` (false once cancelled or lost).
  bool writable_by(std::chrono::steady_clock::time_point deadline);

  Display* display_ = nullptr;
  std::atomic<bool> lost_{false};  // set by Xlib's I/O error path
  std::mutex fd_mutex_;            // guards fd_ against interrupt() from other threads
  int fd_ = -1;
  Window sync_window_ = 0;         // receives the property changes sync_within() waits for
  unsigned long syncs_sent_ = 0;
  unsigned long syncs_seen_ = 0;
  std::atomic<bool> cancelled_{false};
  int wake_fd_ = -1;  // an eventfd that cancel_waits() makes readable
  std::shared_ptr<Opening> opening_;  // an open_within() that has not been taken
};

// "DISPLAY=..." for diagnostics.
std::string display_name_text();

}  // namespace corvala::x11
