#pragma once

// What X clients request, as the server carries it out: keyboard mapping
// changes and fetches, and answers to the window manager's pings (only
// src/platform includes this).

#include <X11/Xlib.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "platform/x11_support.h"

namespace corvala::x11 {

// Seen through the RECORD extension on a connection of its own: the server
// reports the change and fetch requests of every client, and its answers to
// pings, in the order it carries them out. Followed on a thread of its own until stop() or
// destruction.
class ClientRequestRecording {
 public:
  ClientRequestRecording();
  ~ClientRequestRecording();
  ClientRequestRecording(const ClientRequestRecording&) = delete;
  ClientRequestRecording& operator=(const ClientRequestRecording&) = delete;

  // Starts following; `own` is the connection whose changes change_sent()
  // announces. Waits at most `limit` for the server. False when the server
  // lacks RECORD, does not answer in time, or no thread can be started.
  bool start(Connection& own, std::chrono::milliseconds limit);
  // Stops following, asking the server through `own` (nullptr when it is
  // lost). A server that does not answer within a short wait has the
  // recording's connection broken, so that the thread ends at once.
  // Idempotent.
  void stop(Display* own);

  // Callable from any thread: every wait in progress, and each one started
  // until allow(), returns false at once.
  void cancel();
  void allow();

  // `own` has sent one more keyboard mapping change.
  void change_sent();

  // Waits until one of `clients` (resource ID bases) has fetched the keyboard
  // mapping after every change so far, the ones sent on `own` included, but
  // no later than `deadline`; then until none of them has fetched anything
  // more for `quiet`. False when none fetched by the deadline, the following
  // has ended or a cancel() came.
  //
  // A client fetches as it takes in each mapping notice, so one still working
  // through earlier notices (and the keys between them) fetches again; the
  // quiet period grows to twice the longest gap seen between its fetches, up
  // to `quiet_cap`, and the settling after the first fetch lasts at most
  // `quiet_cap`.
  bool wait_until_settled(std::span<const XID> clients, std::chrono::steady_clock::time_point deadline,
                          std::chrono::nanoseconds quiet, std::chrono::nanoseconds quiet_cap);
  // Waits until one of `clients` has answered the window manager's ping
  // (_NET_WM_PING) that carries `token`, but no later than `deadline`. A
  // client answers as it reads the ping, so by then it has read every event
  // sent to it before. False on the deadline, the following's end or a
  // cancel().
  bool wait_for_answer(std::span<const XID> clients, std::uint32_t token,
                       std::chrono::steady_clock::time_point deadline);
  // Whether one of `clients` has fetched the keyboard mapping since the
  // following started.
  bool has_fetched(std::span<const XID> clients) const;
  // Whether one of `clients` has fetched the keyboard mapping after every
  // change so far.
  bool up_to_date(std::span<const XID> clients) const;
  bool following() const { return static_cast<bool>(state_); }
  // The recording's own clients (resource ID bases): the one it was started
  // for and its data connection; none while not following.
  std::vector<XID> own_clients() const;

 private:
  struct State;
  // Opens the recording's own connection within `limit`; false when it did
  // not open by then or a cancel() came.
  bool open_data(const std::shared_ptr<State>& state, std::chrono::milliseconds limit);

  std::mutex pointer_mutex_;  // guards state_, starting_ and cancelled_ against cancel() from other threads
  std::shared_ptr<State> state_;  // shared with the recording thread
  std::shared_ptr<State> starting_;  // while start() opens its connection
  bool cancelled_ = false;
};

}  // namespace corvala::x11
