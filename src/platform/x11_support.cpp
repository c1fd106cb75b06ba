#include "platform/x11_support.h"

#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xproto.h>
#include <X11/extensions/record.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

namespace corvala::x11 {
namespace {

thread_local int last_error_code = 0;

// How long closing waits for the server to take in the last requests.
constexpr std::chrono::milliseconds CLOSE_WAIT{250};

int record_error(Display*, XErrorEvent* event) {
  last_error_code = event->error_code;
  return 0;
}

// Xlib's own handler exits the process; returning lets the display's exit
// handler decide (ours marks the connection lost, other displays keep exiting).
int ignore_io_error(Display*) { return 0; }

void mark_lost(Display*, void* flag) { static_cast<std::atomic<bool>*>(flag)->store(true); }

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

Connection::~Connection() { close(); }

bool Connection::open() {
  prepare_xlib();
  close();
  lost_.store(false);
  display_ = XOpenDisplay(nullptr);
  if (display_ == nullptr) return false;
  XSetIOErrorExitHandler(display_, mark_lost, &lost_);
  std::lock_guard lock(fd_mutex_);
  fd_ = ConnectionNumber(display_);
  return true;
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
  XFlush(display_);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    XEvent event;
    while (XCheckTypedWindowEvent(display_, sync_window_, PropertyNotify, &event)) ++syncs_seen_;
    if (syncs_seen_ == syncs_sent_) return true;  // earlier syncs that were given up come back first
    if (lost()) return false;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd readable{ConnectionNumber(display_), POLLIN, 0};
    const int ready = ::poll(&readable, 1, static_cast<int>(left.count()) + 1);
    if (ready < 0 && errno != EINTR) return false;
    if (ready > 0) XEventsQueued(display_, QueuedAfterReading);
  }
}

void Connection::interrupt() {
  std::lock_guard lock(fd_mutex_);
  // Only the reading side: a blocked read ends at once, while writes still
  // reach the server (and raise no SIGPIPE).
  if (fd_ >= 0) ::shutdown(fd_, SHUT_RD);
}

bool Connection::hand_over() {
  // The server drops the unread requests of a client that goes away, so a
  // child of ours keeps the connection open until they are carried out.
  const int fd = ConnectionNumber(display_);
  const unsigned long waiting = syncs_sent_ - syncs_seen_;
  if (waiting == 0) return false;
  XFlush(display_);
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
  display_ = nullptr;
  sync_window_ = 0;
  syncs_sent_ = syncs_seen_ = 0;
}

void Connection::close() {
  if (display_ == nullptr) return;
  if (!lost() && !sync_within(CLOSE_WAIT) && !lost() && !hand_over()) {
    // Closing would wait for the server's answer: with the reading side shut,
    // Xlib gives up at once (what it wrote is lost with the connection).
    std::lock_guard lock(fd_mutex_);
    ::shutdown(fd_, SHUT_RD);
  }
  {
    std::lock_guard lock(fd_mutex_);
    fd_ = -1;
  }
  XCloseDisplay(display_);  // also frees a connection whose server has gone
  display_ = nullptr;
  sync_window_ = 0;
  syncs_sent_ = syncs_seen_ = 0;
}

// How long stopping waits for the server to end the recording.
constexpr std::chrono::milliseconds RECORDING_STOP_WAIT{250};

struct KeymapFetches::State {
  ~State() {
    // A broken recording leaves Xlib waiting for the rest of its reply.
    if (data.lost()) {
      data.abandon();
    } else {
      data.close();
    }
  }

  Connection data;  // given to the server's recording while it lasts
  XRecordContext context = 0;
  XID base_mask = 0;
  XID own_base = 0;
  int xkb_opcode = -1;
  std::thread thread;

  std::mutex mutex;
  std::condition_variable changed;
  bool started = false;
  bool ended = false;
  std::uint64_t changes = 0;       // mapping changes carried out, by anyone
  std::uint64_t own_recorded = 0;  // the ones of those sent on `own`
  std::uint64_t own_sent = 0;
  std::map<XID, std::uint64_t> fetched_at;  // client base -> `changes` at its last fetch
  std::map<XID, std::chrono::steady_clock::time_point> fetched_when;  // client base -> its last fetch

  static void intercept(XPointer self, XRecordInterceptData* data) {
    static_cast<State*>(static_cast<void*>(self))->take(*data);
    XRecordFreeData(data);
  }

  void take(const XRecordInterceptData& data) {
    std::lock_guard lock(mutex);
    if (data.category == XRecordStartOfData) {
      started = true;
    } else if (data.category == XRecordFromClient && data.data_len > 0) {
      const unsigned opcode = data.data[0];
      const unsigned minor = data.data[1];
      if (opcode == X_ChangeKeyboardMapping) {
        ++changes;
        if (data.id_base == own_base) ++own_recorded;
      } else if (opcode == X_GetKeyboardMapping ||
                 (xkb_opcode >= 0 && opcode == static_cast<unsigned>(xkb_opcode) && minor == X_kbGetMap)) {
        fetched_at[data.id_base] = changes;
        fetched_when[data.id_base] = std::chrono::steady_clock::now();
      }
    } else {
      return;
    }
    changed.notify_all();
  }
};

KeymapFetches::KeymapFetches() = default;
KeymapFetches::~KeymapFetches() { stop(nullptr); }

bool KeymapFetches::start(Display* own, std::chrono::milliseconds limit) {
  stop(own);
  int major = 0, minor = 0;
  if (!XRecordQueryVersion(own, &major, &minor)) return false;
  auto state = std::make_shared<State>();
  int event_base = 0, error_base = 0;
  if (!XQueryExtension(own, "XKEYBOARD", &state->xkb_opcode, &event_base, &error_base)) state->xkb_opcode = -1;
  state->base_mask = XRecordIdBaseMask(own);
  state->own_base = XAllocID(own) & state->base_mask;

  // Core GetKeyboardMapping is what plain Xlib reads; XKB clients ask for
  // the map through the extension instead.
  XRecordRange* core = XRecordAllocRange();
  XRecordRange* xkb = XRecordAllocRange();
  if (!core || !xkb) {
    XFree(core);
    XFree(xkb);
    return false;
  }
  core->core_requests = {X_ChangeKeyboardMapping, X_GetKeyboardMapping};
  XRecordRange* ranges[2] = {core, xkb};
  int range_count = 1;
  if (state->xkb_opcode >= 0) {
    const auto opcode = static_cast<unsigned char>(state->xkb_opcode);
    xkb->ext_requests.ext_major = {opcode, opcode};
    xkb->ext_requests.ext_minor = {X_kbGetMap, X_kbGetMap};
    range_count = 2;
  }
  XRecordClientSpec clients = XRecordAllClients;
  clear_error();
  state->context = XRecordCreateContext(own, 0, &clients, 1, ranges, range_count);
  XFree(core);
  XFree(xkb);
  XSync(own, False);
  if (state->context == 0 || last_error() != 0 || !state->data.open()) return false;

  state->thread = std::thread([state] {
    XRecordEnableContext(state->data.get(), state->context, State::intercept, reinterpret_cast<XPointer>(state.get()));
    std::lock_guard lock(state->mutex);
    state->ended = true;
    state->changed.notify_all();
  });
  state_ = std::move(state);
  bool started = false;
  {
    std::unique_lock lock(state_->mutex);
    started = state_->changed.wait_for(lock, limit, [&] { return state_->started || state_->ended; }) &&
              !state_->ended;
  }
  if (!started) stop(own);
  return started;
}

void KeymapFetches::stop(Display* own) {
  if (!state_) return;
  const std::shared_ptr<State> state = std::move(state_);
  // The server ends the recording with a last reply on the data connection.
  // Breaking that connection instead would leave it unusable to Xlib.
  if (own != nullptr) {
    XRecordDisableContext(own, state->context);
    XFlush(own);
  }
  bool ended = false;
  {
    std::unique_lock lock(state->mutex);
    ended = state->changed.wait_for(lock, RECORDING_STOP_WAIT, [&] { return state->ended; });
  }
  // Another client holding the server grabbed: the thread ends, and lets go
  // of the state, once the server has carried out the request.
  if (ended) {
    state->thread.join();
  } else {
    state->thread.detach();
  }
}

void KeymapFetches::change_sent() {
  if (!state_) return;
  std::lock_guard lock(state_->mutex);
  ++state_->own_sent;
}

bool KeymapFetches::wait_until_settled(XID resource, std::chrono::steady_clock::time_point deadline,
                                       std::chrono::nanoseconds quiet, std::chrono::nanoseconds quiet_cap) {
  if (!state_) return false;
  State& state = *state_;
  const XID client = resource & state.base_mask;
  std::unique_lock lock(state.mutex);
  const bool fetched = state.changed.wait_until(lock, deadline, [&] {
    if (state.ended) return true;
    // Our own changes must have been seen first: until then a fetch could
    // be one made before them.
    if (state.own_recorded < state.own_sent) return false;
    const auto fetched = state.fetched_at.find(client);
    return fetched != state.fetched_at.end() && fetched->second == state.changes;
  }) && !state.ended;
  if (!fetched) return false;

  const auto settle_by = std::max(deadline, std::chrono::steady_clock::now()) + quiet_cap;
  auto last = state.fetched_when[client];
  while (!state.ended) {
    const auto quiet_until = std::min(last + quiet, settle_by);
    const bool again = state.changed.wait_until(lock, quiet_until, [&] {
      return state.ended || state.fetched_when[client] != last;
    });
    if (!again || state.ended || std::chrono::steady_clock::now() >= settle_by) break;
    const auto next = state.fetched_when[client];
    quiet = std::clamp<std::chrono::nanoseconds>(2 * (next - last), quiet, quiet_cap);
    last = next;
  }
  return true;
}

bool KeymapFetches::has_fetched(XID resource) const {
  if (!state_) return false;
  std::lock_guard lock(state_->mutex);
  return state_->fetched_at.contains(resource & state_->base_mask);
}

std::string display_name_text() {
  const char* name = std::getenv("DISPLAY");
  return std::string("DISPLAY=") + (name ? name : "(unset)");
}

}  // namespace corvala::x11
