#include "platform/keymap_settling.h"

#include "platform/process_clients.h"

namespace corvala::xtest {
namespace {

// A keycode is given a new character only once the client has fetched the
// mapping after the notice that follows the keys typed so far, and then
// fetched nothing more for this long: a client that read the notice while
// keys before it were still untranslated fetches again when it reaches the
// notice itself. The pause grows with the gaps between the client's fetches,
// up to the cap. Only texts with more distinct characters than there are
// spare keycodes (19 on a bare Xvfb) wait, once per round.
constexpr auto SPARE_KEYCODE_REUSE_DELAY = std::chrono::milliseconds(250);
constexpr auto SPARE_KEYCODE_REUSE_DELAY_CAP = std::chrono::seconds(2);

// After keycodes were given characters, the first key goes out once the client
// (one known to fetch) has taken in every notice: a client still working
// through them would otherwise fetch during the keys that follow, and its
// fetches would stand for keys it has not yet translated at the next reuse.
constexpr auto NOTICES_TAKEN_IN_QUIET = std::chrono::milliseconds(30);

// A client whose fetches cannot be followed (no RECORD, no thread for it,
// the focus on the root window, a client that is never seen fetching) is
// given this long after each mapping change before a key uses it, and after
// the last key typed on a keycode before the keycode is given another
// character: time enough for an idle client to take the notice in.
constexpr auto SETTLING_PAUSE = std::chrono::milliseconds(250);

// How long the following of keymap fetches may take to start.
constexpr auto FOLLOWING_START_WAIT = std::chrono::seconds(5);

}  // namespace

void KeymapSettling::ensure_following() {
  if (following_tried_) return;
  following_ = connection_.round_trip([&] { return recording_.start(connection_.connection(), FOLLOWING_START_WAIT); });
  following_tried_ = following_ || !connection_.interrupted();
}

void KeymapSettling::stop_following(Display* own) {
  recording_.stop(own);
  following_ = false;
  following_tried_ = false;
}

void KeymapSettling::reset() {
  missed_ = 0;
  silent_client_ = 0;
  silent_process_ = 0;
  clients_window_ = 0;
  clients_.clear();
  pings_.reset();
}

void KeymapSettling::change_sent() {
  if (following_) recording_.change_sent();
}

// The clients to follow for the keys: every connection of the process that
// owns the window that receives them. Empty when that is the root window.
const std::vector<XID>& KeymapSettling::translating_clients() {
  const Window window = connection_.round_trip([&] { return translating_window(); });
  if (window == 0) {
    clients_.clear();
  } else if (window != clients_window_) {
    clients_ = connection_.round_trip(
        [&] { return x11::clients_of_process(connection_.display(), window, recording_.own_clients()); });
  }
  clients_window_ = window;
  return clients_;
}

// Of the clients of the process that receives the keys, the ones to wait
// for (one fetch of any of them counts): the window's owner, until it is
// found silent (it never fetched, or it missed a wait in which another
// connection of its process did fetch: a program may read the mapping on a
// connection that owns no window); then those others, until they too miss
// one without ever having fetched. Empty: none can be followed.
std::vector<XID> KeymapSettling::followed(const std::vector<XID>& clients) const {
  if (clients.empty()) return {};
  const XID owner = clients.front();
  if (owner != silent_client_) return {owner};
  if (owner == silent_process_ || clients.size() == 1) return {};
  return {clients.begin() + 1, clients.end()};
}

// Waits for the followed clients to take in every change so far: the short
// wait first, then (for a client known to fetch that did not miss the last
// wait) up to the long one. An owner that misses the short wait while
// another connection of its process has fetched is left for that one.
bool KeymapSettling::wait_for_fetch(const std::vector<XID>& all, std::chrono::steady_clock::time_point from,
                                    std::chrono::nanoseconds quiet) {
  auto clients = followed(all);
  if (clients.empty()) return false;
  const bool seen_fetching = recording_.has_fetched(clients);
  const bool patient = seen_fetching && clients.front() != missed_;
  if (recording_.wait_until_settled(clients, from + FETCH_WAIT, quiet, SPARE_KEYCODE_REUSE_DELAY_CAP)) {
    missed_ = 0;
    return true;
  }
  if (connection_.interrupted()) return false;
  // An owner that misses two waits in a row, never having fetched or while
  // another connection of its process has taken in every change, is left
  // for the others (one alone, when it never fetched); once is not enough:
  // the owner may only be busy, and other Xlib clients of its process fetch
  // on every notice too.
  const std::vector<XID> others(all.begin() + 1, all.end());
  const bool again = clients.front() == missed_;
  const bool owner_silent =
      others.empty() ? !seen_fetching : again && (!seen_fetching || recording_.up_to_date(others));
  if (clients.front() == all.front() && owner_silent) {
    silent_client_ = all.front();
    if (others.empty()) return false;
    return wait_for_fetch(all, std::chrono::steady_clock::now(), quiet);
  }
  if (clients.front() != all.front() && !seen_fetching) {
    silent_process_ = all.front();
    return false;
  }
  if (patient && recording_.wait_until_settled(clients, from + FETCH_WAIT_FOR_A_FETCHING_CLIENT, quiet,
                                               SPARE_KEYCODE_REUSE_DELAY_CAP)) {
    missed_ = 0;
    return true;
  }
  missed_ = clients.front();
  return false;
}

bool KeymapSettling::wait_before_reuse(std::chrono::steady_clock::time_point last_press,
                                       std::optional<WrittenKeycode> last_written) {
  if (following_ && connection_.sync_within(KEYMAP_WAIT)) {
    const auto all = translating_clients();
    if (!followed(all).empty()) {
      // A client that read the notice has read the keys before it, but may
      // not have translated them all: the pause runs from its last fetch.
      mark_keys_sent(last_written);
      const bool fetched = wait_for_fetch(all, std::chrono::steady_clock::now(), SPARE_KEYCODE_REUSE_DELAY);
      if (connection_.interrupted()) return false;
      // A client that fetches as it reads each notice, but translates a key
      // with whatever mapping the server has when it gets to it, may have
      // fetched for an earlier notice and still hold the keys: its answer
      // to a ping sent now shows it has read them.
      pings_.wait_for_answer(clients_window_, all);
      if (connection_.interrupted()) return false;
      if (fetched) return true;
    }
  }
  return connection_.pause_until(last_press + SETTLING_PAUSE);
}

bool KeymapSettling::let_notices_be_taken_in() {
  const auto changed = std::chrono::steady_clock::now();
  if (following_ && connection_.sync_within(KEYMAP_WAIT)) {
    const auto all = translating_clients();
    const auto clients = followed(all);
    if (!clients.empty() && recording_.has_fetched(clients)) {
      const bool fetched = wait_for_fetch(all, changed, NOTICES_TAKEN_IN_QUIET);
      if (connection_.interrupted()) return false;
      if (fetched) return true;
    } else if (!clients.empty()) {
      // Not seen fetching yet: a fetch within the settling pause shows it does.
      if (recording_.wait_until_settled(clients, changed + SETTLING_PAUSE, NOTICES_TAKEN_IN_QUIET,
                                        SPARE_KEYCODE_REUSE_DELAY_CAP)) {
        return true;
      }
      if (connection_.interrupted()) return false;
    }
  }
  return connection_.pause_until(changed + SETTLING_PAUSE);
}

// Writes the most recently typed keycode again, unchanged: its mapping
// notice reaches the client after every key typed so far, and the client
// fetches the mapping once it has read that notice (when it takes it in, or
// at the next key it translates). The keycode may already be planned for
// another character (the whole set of keycodes is given new ones at once):
// it still carries the old one.
void KeymapSettling::mark_keys_sent(std::optional<WrittenKeycode> last_written) {
  if (!last_written) return;
  KeySym syms[2] = {last_written->second, last_written->second};
  XChangeKeyboardMapping(connection_.display(), last_written->first, 2, syms, 1);
  recording_.change_sent();
  XFlush(connection_.display());
}

// The window whose client translates the keys: the focus window, or with
// the focus following the pointer, the deepest window under it. 0 when that
// is the root, which no client owns.
Window KeymapSettling::translating_window() {
  Display* display = connection_.display();
  const Window root = DefaultRootWindow(display);
  Window focus = 0;
  int revert = 0;
  XGetInputFocus(display, &focus, &revert);
  if (focus != None && focus != PointerRoot && focus != root) return focus;
  Window window = root;
  for (;;) {
    Window pointer_root = 0, child = 0;
    int root_x = 0, root_y = 0, x = 0, y = 0;
    unsigned mask = 0;
    if (!XQueryPointer(display, window, &pointer_root, &child, &root_x, &root_y, &x, &y, &mask) || child == None) {
      break;
    }
    window = child;
  }
  return window == root ? 0 : window;
}

}  // namespace corvala::xtest
