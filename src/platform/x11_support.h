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

  // Opens the display named by DISPLAY; false when it cannot be opened.
  bool open();
  Display* get() const { return display_; }
  bool lost() const { return lost_.load(); }

  // Waits until the server has carried out every request sent so far, but at
  // most `limit`: false when it has not answered by then (another client may
  // hold the server grabbed) or the connection is lost. Unlike XSync it can
  // be given up; events read meanwhile stay queued.
  bool sync_within(std::chrono::milliseconds limit);

  // Callable from any thread: breaks the connection, so that a round trip
  // another thread waits in returns and the connection counts as lost.
  // Requests written still reach the server.
  void interrupt();

  // Lets go of a connection whose server has gone without touching it again
  // (Xlib may wait forever on one that broke mid-reply); only the socket is
  // closed.
  void abandon();

  // Flushes what is buffered and closes. A server that does not answer within
  // a short wait is not waited for: a child process keeps the connection open
  // until the server has carried out what was sent (at most a minute).
  void close();

 private:
  bool hand_over();

  Display* display_ = nullptr;
  std::atomic<bool> lost_{false};  // set by Xlib's I/O error path
  std::mutex fd_mutex_;            // guards fd_ against interrupt() from other threads
  int fd_ = -1;
  Window sync_window_ = 0;         // receives the property changes sync_within() waits for
  unsigned long syncs_sent_ = 0;
  unsigned long syncs_seen_ = 0;
};

// Which clients have fetched the keyboard mapping since it last changed, seen
// through the RECORD extension on a connection of its own: the server reports
// the change and fetch requests of every client in the order it carries them
// out. Followed on a thread of its own until stop() or destruction.
class KeymapFetches {
 public:
  KeymapFetches();
  ~KeymapFetches();
  KeymapFetches(const KeymapFetches&) = delete;
  KeymapFetches& operator=(const KeymapFetches&) = delete;

  // Starts following; `own` is the connection whose changes change_sent()
  // announces. Waits at most `limit` for the server. False when the server
  // lacks RECORD or does not answer in time.
  bool start(Display* own, std::chrono::milliseconds limit);
  // Stops following, asking the server through `own` (nullptr when it is
  // lost). A server that does not answer within a short wait is not waited
  // for: the following then ends on its thread when the server gets to it.
  // Idempotent.
  void stop(Display* own);

  // `own` has sent one more keyboard mapping change.
  void change_sent();
  // Waits until the client that owns `resource` (any ID of it, a window) has
  // fetched the keyboard mapping after every change so far, the ones sent on
  // `own` included, but no later than `deadline`; then until it has fetched
  // nothing more for `quiet`. False when it did not fetch by the deadline, or
  // the following has ended.
  //
  // A client fetches as it takes in each mapping notice, so one still working
  // through earlier notices (and the keys between them) fetches again; the
  // quiet period grows to twice the longest gap seen between its fetches, up
  // to `quiet_cap`, and the whole settling lasts at most `quiet_cap` past the
  // later of the deadline and the first fetch.
  bool wait_until_settled(XID resource, std::chrono::steady_clock::time_point deadline,
                          std::chrono::nanoseconds quiet, std::chrono::nanoseconds quiet_cap);
  // Whether the client that owns `resource` has fetched the keyboard mapping
  // since the following started.
  bool has_fetched(XID resource) const;

 private:
  struct State;
  std::shared_ptr<State> state_;  // shared with the recording thread
};

// "DISPLAY=..." for diagnostics.
std::string display_name_text();

}  // namespace corvala::x11
