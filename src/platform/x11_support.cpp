#include "platform/x11_support.h"

#include <X11/Xatom.h>
#include <X11/Xproto.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <csetjmp>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "common/thread_name.h"

namespace corvala::x11 {
namespace {

thread_local int last_error_code = 0;

// How long closing waits for the server to take in the last requests.
constexpr std::chrono::milliseconds CLOSE_WAIT{250};

int record_error(Display*, XErrorEvent* event) {
  last_error_code = event->error_code;
  return 0;
}

// Where an XOpenDisplay on this thread resumes when its server goes before it
// returns, and the display it was making.
thread_local std::jmp_buf* opening_escape = nullptr;
thread_local Display* lost_while_opening = nullptr;

// Xlib's own handler exits the process; returning lets the display's exit
// handler decide (ours marks the connection lost, other displays keep exiting).
// A display still being opened has only Xlib's exit handler, which ends the
// process: the opening is left instead. The jump crosses only Xlib's frames,
// which hold nothing but the lost display's own lock by then.
int ignore_io_error(Display* display) {
  if (opening_escape != nullptr) {
    lost_while_opening = display;
    std::longjmp(*opening_escape, 1);
  }
  return 0;
}

void mark_lost(Display*, void* flag) { static_cast<std::atomic<bool>*>(flag)->store(true); }

// Displays let go without XCloseDisplay stay reachable from here: freeing them
// would touch the connection, and a leak checker would count them otherwise.
void keep_abandoned(Display* display) {
  static std::mutex mutex;
  static std::vector<Display*>* abandoned = new std::vector<Display*>;
  std::lock_guard lock(mutex);
  abandoned->push_back(display);
}

// Lets go of a display without a word to its server; see Connection::abandon().
void abandon_display(Display* display) {
  ::close(ConnectionNumber(display));
  keep_abandoned(display);
}

// XOpenDisplay, except that a server lost before it returns (one that accepts
// and dies, or dies while another client's grab holds the opening up) gives
// null instead of ending the process.
Display* open_display() {
  std::jmp_buf escape;
  if (setjmp(escape) != 0) {
    opening_escape = nullptr;
    abandon_display(std::exchange(lost_while_opening, nullptr));
    return nullptr;
  }
  opening_escape = &escape;
  Display* display = XOpenDisplay(nullptr);
  opening_escape = nullptr;
  return display;
}

// How long a connection handed over on closing is kept open for a server that
// does not answer.
constexpr int HANDOVER_LIMIT_MS = 60'000;

// In a child of a process with other threads: only async-signal-safe calls.
// Keeps the connection `fd` open until the server has sent `waiting` property
// notices for `window` (it has then carried out everything written before
// them), the server closes it, or the time limit passes.
[[noreturn]] void keep_open_until_served(int fd, Window window, unsigned long waiting) {
  if (::dup2(fd, 3) < 0) ::_exit(1);
  // Nothing else of the host stays open in here: not its sockets, and not the
  // pipes someone may read to their end.
  const int nothing = ::open("/dev/null", O_RDWR);
  if (nothing < 0) ::_exit(1);
  for (int standard = 0; standard < 3; ++standard) ::dup2(nothing, standard);
  ::close_range(4, ~0u, 0);
  constexpr std::size_t UNIT = 32;  // events and errors; replies say how much follows
  unsigned char message[UNIT];
  std::size_t have = 0;
  std::uint64_t skip = 0;
  timespec start{};
  ::clock_gettime(CLOCK_MONOTONIC, &start);
  for (;;) {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    const long long left_ms = HANDOVER_LIMIT_MS - ((now.tv_sec - start.tv_sec) * 1000LL +
                                                   (now.tv_nsec - start.tv_nsec) / 1'000'000);
    if (waiting == 0 || left_ms <= 0) break;
    pollfd readable{3, POLLIN, 0};
    if (::poll(&readable, 1, static_cast<int>(left_ms)) < 0 && errno != EINTR) ::_exit(1);
    if ((readable.revents & (POLLIN | POLLHUP)) == 0) continue;
    unsigned char chunk[4096];
    const ssize_t n = ::read(3, chunk, sizeof chunk);
    if (n <= 0) ::_exit(0);
    for (ssize_t i = 0; i < n; ++i) {
      if (skip > 0) {
        --skip;
        continue;
      }
      message[have++] = chunk[i];
      if (have < UNIT) continue;
      have = 0;
      const int type = message[0] & 0x7F;
      std::uint32_t word = 0;
      std::memcpy(&word, message + 4, sizeof word);  // the client's own byte order
      if (type == 1 || type == GenericEvent) {
        skip = std::uint64_t{word} * 4;
      } else if (type == PropertyNotify && word == window && waiting > 0) {
        --waiting;
      }
    }
  }
  ::_exit(0);
}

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

// An XOpenDisplay under way on a thread of its own.
struct Connection::Opening {
  std::mutex mutex;
  Display* display = nullptr;
  bool done = false;
  bool unwanted = false;  // the connection has let it go: what it opens is dropped
  int done_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);  // readable once done
  ~Opening() {
    if (done_fd >= 0) ::close(done_fd);
  }
};

Connection::~Connection() {
  close();
  let_go_of_opening();
  if (wake_fd_ >= 0) ::close(wake_fd_);
}

void Connection::adopt(Display* display) {
  display_ = display;
  XSetIOErrorExitHandler(display_, mark_lost, &lost_);
  std::lock_guard lock(fd_mutex_);
  fd_ = ConnectionNumber(display_);
  if (wake_fd_ < 0) wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

void Connection::let_go_of_opening() {
  if (!opening_) return;
  Display* opened = nullptr;
  {
    std::lock_guard lock(opening_->mutex);
    opening_->unwanted = true;
    opened = std::exchange(opening_->display, nullptr);
  }
  opening_.reset();
  if (opened != nullptr) {
    adopt(opened);
    close();
  }
}

bool Connection::open() {
  prepare_xlib();
  close();
  let_go_of_opening();
  lost_.store(false);
  Display* display = open_display();
  if (display == nullptr) return false;
  adopt(display);
  return true;
}

bool Connection::open_within(std::chrono::milliseconds limit) {
  prepare_xlib();
  close();
  lost_.store(false);
  {
    std::lock_guard lock(fd_mutex_);
    if (wake_fd_ < 0) wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  }
  // While an opening given up before is still under way, the server serves no
  // new connection either: it is not waited for again.
  const std::chrono::milliseconds wait = opening_ ? std::chrono::milliseconds(0) : limit;
  if (!opening_) {
    auto opening = std::make_shared<Opening>();
    if (opening->done_fd < 0) return open();
    try {
      std::thread([opening] {
        set_current_thread_name("x11-open");
        Display* display = open_display();
        std::lock_guard lock(opening->mutex);
        if (opening->unwanted) {
          // Untouched since it opened: the server needs no word.
          if (display != nullptr) abandon_display(display);
          return;
        }
        opening->display = display;
        opening->done = true;
        ::eventfd_write(opening->done_fd, 1);
      }).detach();
    } catch (const std::system_error&) {
      return open();
    }
    opening_ = std::move(opening);
  }
  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    {
      std::lock_guard lock(opening_->mutex);
      if (opening_->done) break;
    }
    if (cancelled_.load()) return false;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd readable[2] = {{opening_->done_fd, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    if (::poll(readable, wake_fd_ >= 0 ? 2 : 1, static_cast<int>(left.count()) + 1) < 0 && errno != EINTR) return false;
  }
  Display* display = opening_->display;
  opening_.reset();
  if (display == nullptr) return false;
  adopt(display);
  return true;
}

void Connection::cancel_waits() {
  cancelled_.store(true);
  std::lock_guard lock(fd_mutex_);
  if (wake_fd_ >= 0) ::eventfd_write(wake_fd_, 1);
}

void Connection::allow_waits() {
  std::lock_guard lock(fd_mutex_);
  cancelled_.store(false);
  eventfd_t drained = 0;
  if (wake_fd_ >= 0) ::eventfd_read(wake_fd_, &drained);
}

bool Connection::next_event(XEvent& event, bool read) {
  if (display_ == nullptr || lost()) return false;
  for (;;) {
    if (XEventsQueued(display_, read ? QueuedAfterReading : QueuedAlready) == 0 || lost()) return false;
    XNextEvent(display_, &event);
    if (sync_window_ != 0 && event.type == PropertyNotify && event.xproperty.window == sync_window_) {
      ++syncs_seen_;
      continue;
    }
    return true;
  }
}

bool Connection::sync_within(std::chrono::milliseconds limit) {
  if (display_ == nullptr || lost()) return false;
  // A property change on a window of our own comes back as an event once the
  // server has carried out everything sent before it; events, unlike replies,
  // can be waited for with a time limit.
  if (sync_window_ == 0) {
    sync_window_ = XCreateWindow(display_, DefaultRootWindow(display_), -1, -1, 1, 1, 0, 0, InputOnly,
                                 CopyFromParent, 0, nullptr);
    XSelectInput(display_, sync_window_, PropertyChangeMask);
  }
  XChangeProperty(display_, sync_window_, XA_STRING, XA_STRING, 8, PropModeAppend, nullptr, 0);
  ++syncs_sent_;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // A server that reads nothing (grabbed) lets the socket fill up: the
  // request then waits in Xlib's buffer instead of this thread in a write.
  if (!writable_by(deadline)) return false;
  XFlush(display_);
  for (;;) {
    XEvent event;
    while (XCheckTypedWindowEvent(display_, sync_window_, PropertyNotify, &event)) ++syncs_seen_;
    if (syncs_seen_ == syncs_sent_) return true;  // earlier syncs that were given up come back first
    if (lost() || cancelled_.load()) return false;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd readable[2] = {{ConnectionNumber(display_), POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    const int ready = ::poll(readable, wake_fd_ >= 0 ? 2 : 1, static_cast<int>(left.count()) + 1);
    if (ready < 0 && errno != EINTR) return false;
    if (readable[0].revents != 0) XEventsQueued(display_, QueuedAfterReading);
  }
}

void Connection::interrupt() {
  std::lock_guard lock(fd_mutex_);
  // Only the reading side: a blocked read ends at once, and so does a blocked
  // write (Xlib waits for room while it also waits to read, and now reads the
  // end); what was written before still reaches the server, with no SIGPIPE.
  if (fd_ >= 0) ::shutdown(fd_, SHUT_RD);
}

// Whether one write of Xlib's buffer goes into the socket without waiting.
// Xlib's transport polls for POLLOUT before it writes anything, so POLLOUT
// is the test (the kernel takes more than that: what is queued may stay
// under the send buffer's size and a write still wait).
bool Connection::has_room() const {
  pollfd room{ConnectionNumber(display_), POLLOUT, 0};
  return ::poll(&room, 1, 0) == 1 && (room.revents & POLLOUT) != 0;
}

bool Connection::writable_by(std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    if (lost()) return false;
    if (has_room()) return true;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || cancelled_.load()) return false;
    // POLLOUT comes once the server has read enough (and implies room).
    pollfd ready[2] = {{ConnectionNumber(display_), POLLOUT, 0}, {wake_fd_, POLLIN, 0}};
    if (::poll(ready, wake_fd_ >= 0 ? 2 : 1, static_cast<int>(left.count()) + 1) < 0 && errno != EINTR) return false;
    if ((ready[0].revents & (POLLHUP | POLLERR)) != 0) return false;
  }
}

bool Connection::flush_within(std::chrono::milliseconds limit) {
  if (display_ == nullptr || lost()) return false;
  if (!writable_by(std::chrono::steady_clock::now() + limit)) return false;
  XFlush(display_);
  return !lost();
}

bool Connection::hand_over() {
  // The server drops the unread requests of a client that goes away, so a
  // child of ours keeps the connection open until they are carried out.
  const int fd = ConnectionNumber(display_);
  const unsigned long waiting = syncs_sent_ - syncs_seen_;
  if (waiting == 0) return false;
  if (!flush_within(std::chrono::milliseconds(0))) return false;  // a full socket is not waited on
  const pid_t child = ::fork();
  if (child < 0) return false;
  if (child == 0) {
    // A grandchild does the waiting, so that nobody has to reap it.
    if (::_Fork() == 0) keep_open_until_served(fd, sync_window_, waiting);
    ::_exit(0);
  }
  while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
  }
  // Our end now leads nowhere: Xlib's last round trip fails at once and
  // closing frees the display without touching the connection.
  const int nothing = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (nothing < 0) return false;
  std::lock_guard lock(fd_mutex_);
  ::dup3(nothing, fd, O_CLOEXEC);
  ::close(nothing);
  return true;
}

void Connection::abandon() {
  if (display_ == nullptr) return;
  std::lock_guard lock(fd_mutex_);
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  keep_abandoned(display_);
  display_ = nullptr;
  sync_window_ = 0;
  syncs_sent_ = syncs_seen_ = 0;
}

// Whether the server has closed the connection (it died): the socket then
// reads as ended. Reading what has arrived marks the connection lost too.
bool Connection::server_gone() {
  if (lost()) return true;
  pollfd readable{ConnectionNumber(display_), POLLIN, 0};
  if (::poll(&readable, 1, 0) > 0 && (readable.revents & (POLLHUP | POLLERR)) != 0) return true;
  if (readable.revents != 0) XEventsQueued(display_, QueuedAfterReading);
  return lost();
}

void Connection::close() {
  if (display_ == nullptr) return;
  // Xlib's close waits forever for a server that has gone.
  if (server_gone()) {
    abandon();
    return;
  }
  if (!sync_within(CLOSE_WAIT) && server_gone()) {
    abandon();
    return;
  }
  if (syncs_seen_ != syncs_sent_) hand_over();
  // Xlib's close makes a round trip of its own, which a grab taken since the
  // sync above would hold up for good. With the reading side shut it fails at
  // once instead (nothing waits on its answer; unless handed over, what was
  // not yet carried out is lost with the connection). Under the lock, so that
  // interrupt() never meets a descriptor already closed.
  std::lock_guard lock(fd_mutex_);
  ::shutdown(fd_, SHUT_RD);
  XCloseDisplay(display_);
  fd_ = -1;
  display_ = nullptr;
  sync_window_ = 0;
  syncs_sent_ = syncs_seen_ = 0;
}

std::string display_name_text() {
  const char* name = std::getenv("DISPLAY");
  return std::string("DISPLAY=") + (name ? name : "(unset)");
}

}  // namespace corvala::x11
