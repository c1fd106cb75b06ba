#include "platform/client_request_recording.h"

#include <X11/XKBlib.h>
#include <X11/Xproto.h>
#include <X11/extensions/record.h>
#include <poll.h>

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

namespace corvala::x11 {

// How long stopping waits for the server to end the recording before the
// recording's connection is broken.
constexpr std::chrono::milliseconds RECORDING_STOP_WAIT{250};

struct ClientRequestRecording::State {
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
  XID data_base = 0;
  int xkb_opcode = -1;
  std::thread thread;

  std::mutex mutex;
  std::condition_variable changed;
  bool started = false;
  bool ended = false;
  bool cancelled = false;
  std::uint64_t changes = 0;       // mapping changes carried out, by anyone
  std::uint64_t own_recorded = 0;  // the ones of those sent on `own`
  std::uint64_t own_sent = 0;
  std::map<XID, std::uint64_t> fetched_at;  // client base -> `changes` at its last fetch
  std::map<XID, std::chrono::steady_clock::time_point> fetched_when;  // client base -> its last fetch
  Atom protocols_atom = None;
  Atom ping_atom = None;
  std::map<XID, std::uint32_t> answered;  // client base -> the token of its latest answer to a ping

  static std::uint32_t card32(const unsigned char* at, bool swapped) {
    std::uint32_t value = 0;
    for (int i = 0; i < 4; ++i) value |= std::uint32_t{at[swapped ? 3 - i : i]} << (8 * i);
    return value;
  }

  // A window manager's ping answered: the client sends the message back to
  // the root window. The request holds the 32-byte event after 12 bytes.
  void take_answer(const XRecordInterceptData& data) {
    if (data.data_len * 4 < 44 || protocols_atom == None || ping_atom == None) return;
    const unsigned char* event = data.data + 12;
    if ((event[0] & 0x7F) != ClientMessage || event[1] != 32) return;
    const bool swapped = data.client_swapped != 0;
    if (card32(event + 8, swapped) != protocols_atom || card32(event + 12, swapped) != ping_atom) return;
    answered[data.id_base] = card32(event + 16, swapped);
  }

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
      if (opcode == X_SendEvent) {
        take_answer(data);
      } else if (opcode == X_ChangeKeyboardMapping) {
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

  // The latest fetch of any of `clients` that came after every change, if any.
  std::optional<std::chrono::steady_clock::time_point> fetch_after_changes(std::span<const XID> clients) const {
    std::optional<std::chrono::steady_clock::time_point> latest;
    for (XID client : clients) {
      const auto at = fetched_at.find(client);
      if (at == fetched_at.end() || at->second != changes) continue;
      const auto when = fetched_when.at(client);
      if (!latest || when > *latest) latest = when;
    }
    return latest;
  }

  std::chrono::steady_clock::time_point last_fetch(std::span<const XID> clients) const {
    std::chrono::steady_clock::time_point latest{};
    for (XID client : clients) {
      if (const auto when = fetched_when.find(client); when != fetched_when.end()) latest = std::max(latest, when->second);
    }
    return latest;
  }
};

namespace {

// Flushes unless the socket is full (a grabbed server reads nothing): a
// write then would wait for the grab to end. What stays buffered goes with
// the next flush, or with the connection.
void flush_if_room(Display* display) {
  pollfd room{ConnectionNumber(display), POLLOUT, 0};
  if (::poll(&room, 1, 0) == 1 && (room.revents & POLLOUT) != 0) XFlush(display);
}

}  // namespace

ClientRequestRecording::ClientRequestRecording() = default;

bool ClientRequestRecording::open_data(const std::shared_ptr<State>& state, std::chrono::milliseconds limit) {
  // The server answered just now, but another client may grab it before the
  // data connection is in: the opening is bounded, and a cancel() ends it.
  {
    std::lock_guard lock(pointer_mutex_);
    starting_ = state;
    if (cancelled_) state->data.cancel_waits();
  }
  const bool opened = state->data.open_within(limit);
  std::lock_guard lock(pointer_mutex_);
  starting_.reset();
  state->data.allow_waits();  // its close waits as any other does
  return opened && !cancelled_;
}

ClientRequestRecording::~ClientRequestRecording() { stop(nullptr); }

bool ClientRequestRecording::start(Connection& own_connection, std::chrono::milliseconds limit) {
  Display* own = own_connection.get();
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
  XRecordRange* sends = XRecordAllocRange();
  if (!sends) {
    XFree(core);
    XFree(xkb);
    return false;
  }
  sends->core_requests = {X_SendEvent, X_SendEvent};  // answers to pings
  state->protocols_atom = XInternAtom(own, "WM_PROTOCOLS", False);
  state->ping_atom = XInternAtom(own, "_NET_WM_PING", False);
  XRecordRange* ranges[3] = {core, sends, xkb};
  int range_count = 2;
  if (state->xkb_opcode >= 0) {
    const auto opcode = static_cast<unsigned char>(state->xkb_opcode);
    xkb->ext_requests.ext_major = {opcode, opcode};
    xkb->ext_requests.ext_minor = {X_kbGetMap, X_kbGetMap};
    range_count = 3;
  }
  XRecordClientSpec clients = XRecordAllClients;
  clear_error();
  state->context = XRecordCreateContext(own, 0, &clients, 1, ranges, range_count);
  XFree(core);
  XFree(sends);
  XFree(xkb);
  const bool created = own_connection.sync_within(limit) && state->context != 0 && last_error() == 0;
  auto give_up = [&] {
    if (state->context != 0) XRecordFreeContext(own, state->context);
    flush_if_room(own);
    return false;
  };
  if (!created || !open_data(state, limit)) return give_up();
  state->data_base = XAllocID(state->data.get()) & state->base_mask;

  try {
    state->thread = std::thread([state] {
      XRecordEnableContext(state->data.get(), state->context, State::intercept, reinterpret_cast<XPointer>(state.get()));
      std::lock_guard lock(state->mutex);
      state->ended = true;
      state->changed.notify_all();
    });
  } catch (const std::system_error&) {
    return give_up();  // no thread to be had (a process limit): the caller does without
  }
  {
    std::lock_guard lock(pointer_mutex_);
    state->cancelled = cancelled_;
    state_ = state;
  }
  bool started = false;
  {
    std::unique_lock lock(state->mutex);
    started = state->changed.wait_for(lock, limit, [&] { return state->started || state->ended || state->cancelled; }) &&
              state->started && !state->ended;
  }
  if (!started) stop(own);
  return started;
}

void ClientRequestRecording::stop(Display* own) {
  std::shared_ptr<State> state;
  {
    std::lock_guard lock(pointer_mutex_);
    state = std::move(state_);
  }
  if (!state) return;
  // The server ends the recording with a last reply on the data connection.
  if (own != nullptr) {
    XRecordDisableContext(own, state->context);
    XRecordFreeContext(own, state->context);
    flush_if_room(own);
  }
  bool ended = false;
  {
    std::unique_lock lock(state->mutex);
    ended = state->changed.wait_for(lock, RECORDING_STOP_WAIT, [&] { return state->ended; });
  }
  // Another client holds the server grabbed, or it is gone: breaking the
  // data connection ends the thread's read at once (the connection is then
  // let go without Xlib's close).
  if (!ended) state->data.interrupt();
  state->thread.join();
}

void ClientRequestRecording::cancel() {
  std::lock_guard lock(pointer_mutex_);
  cancelled_ = true;
  if (starting_) starting_->data.cancel_waits();
  if (!state_) return;
  std::lock_guard state_lock(state_->mutex);
  state_->cancelled = true;
  state_->changed.notify_all();
}

void ClientRequestRecording::allow() {
  std::lock_guard lock(pointer_mutex_);
  cancelled_ = false;
  if (!state_) return;
  std::lock_guard state_lock(state_->mutex);
  state_->cancelled = false;
}

void ClientRequestRecording::change_sent() {
  if (!state_) return;
  std::lock_guard lock(state_->mutex);
  ++state_->own_sent;
}

std::vector<XID> ClientRequestRecording::own_clients() const {
  if (!state_) return {};
  return {state_->own_base, state_->data_base};
}

bool ClientRequestRecording::wait_until_settled(std::span<const XID> clients, std::chrono::steady_clock::time_point deadline,
                                       std::chrono::nanoseconds quiet, std::chrono::nanoseconds quiet_cap) {
  if (!state_ || clients.empty()) return false;
  State& state = *state_;
  std::unique_lock lock(state.mutex);
  auto over = [&] { return state.ended || state.cancelled; };
  const bool fetched = state.changed.wait_until(lock, deadline, [&] {
    if (over()) return true;
    // Our own changes must have been seen first: until then a fetch could
    // be one made before them.
    if (state.own_recorded < state.own_sent) return false;
    return state.fetch_after_changes(clients).has_value();
  }) && !over();
  if (!fetched) return false;

  const auto settle_by = std::chrono::steady_clock::now() + quiet_cap;
  auto last = state.last_fetch(clients);
  while (!over()) {
    const auto quiet_until = std::min(last + quiet, settle_by);
    const bool again = state.changed.wait_until(lock, quiet_until, [&] {
      return over() || state.last_fetch(clients) != last;
    });
    if (!again || over() || std::chrono::steady_clock::now() >= settle_by) break;
    const auto next = state.last_fetch(clients);
    quiet = std::clamp<std::chrono::nanoseconds>(2 * (next - last), quiet, quiet_cap);
    last = next;
  }
  return !state.cancelled;
}

bool ClientRequestRecording::wait_for_answer(std::span<const XID> clients, std::uint32_t token,
                                    std::chrono::steady_clock::time_point deadline) {
  if (!state_ || clients.empty()) return false;
  State& state = *state_;
  std::unique_lock lock(state.mutex);
  const bool answered = state.changed.wait_until(lock, deadline, [&] {
    if (state.ended || state.cancelled) return true;
    return std::any_of(clients.begin(), clients.end(), [&](XID client) {
      const auto answer = state.answered.find(client);
      return answer != state.answered.end() && answer->second == token;
    });
  });
  return answered && !state.ended && !state.cancelled;
}

bool ClientRequestRecording::has_fetched(std::span<const XID> clients) const {
  if (!state_) return false;
  std::lock_guard lock(state_->mutex);
  return std::any_of(clients.begin(), clients.end(),
                     [&](XID client) { return state_->fetched_at.contains(client); });
}

bool ClientRequestRecording::up_to_date(std::span<const XID> clients) const {
  if (!state_) return false;
  std::lock_guard lock(state_->mutex);
  return state_->fetch_after_changes(clients).has_value();
}

}  // namespace corvala::x11
