#pragma once

// The waits that let the client receiving the keys take in each change of the
// keyboard mapping before a key depends on it (only src/platform includes
// this).

#include <X11/Xlib.h>

#include <chrono>
#include <optional>
#include <utility>
#include <vector>

#include "platform/client_request_recording.h"
#include "platform/window_pings.h"
#include "platform/xtest_connection.h"

namespace corvala::xtest {

// A client translates a key with the keyboard mapping it fetched after the
// last mapping notice it read. So before a spare keycode is given a new
// character, the client that receives the keys is made to show, by fetching
// the mapping, that it has read the keys typed so far. A client that has
// shown it fetches is waited for as long as a busy client may take; one that
// has not (or missed the last wait) holds each such round up by the shorter
// wait at most.
inline constexpr auto FETCH_WAIT = std::chrono::seconds(1);
inline constexpr auto FETCH_WAIT_FOR_A_FETCHING_CLIENT = std::chrono::seconds(5);

// The keycode last typed on and the character written to it last.
using WrittenKeycode = std::pair<KeyCode, KeySym>;

// Follows the receiving process's keymap fetches (and its answers to pings)
// where the server lets it; otherwise waits the settling pause.
class KeymapSettling {
 public:
  explicit KeymapSettling(XTestConnection& connection) : connection_(connection), pings_(connection, recording_) {}

  // The following of keymap fetches starts with the first text. Without it
  // (no RECORD, no thread to be had) keys wait for the settling pause.
  void ensure_following();
  // Stops following, asking the server through `own` (nullptr when it is
  // lost); the next text tries to follow anew.
  void stop_following(Display* own);
  // Callable from any thread: the waits on the recording end at once, until allow().
  void cancel() { recording_.cancel(); }
  void allow() { recording_.allow(); }
  // Forgets the clients looked up and the ones found silent (a new connection).
  void reset();
  // Who translates the keys is looked at afresh for each text.
  void new_text() { clients_window_ = 0; }

  // A keyboard mapping change went out on the connection.
  void change_sent();

  // Before a keycode typed last at `last_press` is given another character;
  // `last_written` is written again to mark the keys sent so far. False when
  // a stop came meanwhile. A server that does not answer (another client
  // holding it grabbed) is not waited for here.
  bool wait_before_reuse(std::chrono::steady_clock::time_point last_press,
                         std::optional<WrittenKeycode> last_written);
  // Once keycodes were given characters, before the next key goes out: no key
  // goes out on a keycode whose new character the client may not have taken
  // in yet. False when a stop came meanwhile.
  bool let_notices_be_taken_in();

 private:
  const std::vector<XID>& translating_clients();
  std::vector<XID> followed(const std::vector<XID>& clients) const;
  bool wait_for_fetch(const std::vector<XID>& all, std::chrono::steady_clock::time_point from,
                      std::chrono::nanoseconds quiet);
  void mark_keys_sent(std::optional<WrittenKeycode> last_written);
  Window translating_window();

  XTestConnection& connection_;
  x11::ClientRequestRecording recording_;  // stopped before the connection closes
  WindowPings pings_;
  bool following_ = false;
  bool following_tried_ = false;
  XID missed_ = 0;             // did not fetch by the end of the last wait
  XID silent_client_ = 0;      // a window owner never seen fetching, and waited for once
  XID silent_process_ = 0;     // the owner of a window whose other connections were too
  Window clients_window_ = 0;  // the window clients_ were looked up for
  std::vector<XID> clients_;
};

}  // namespace corvala::xtest
