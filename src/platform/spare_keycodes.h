#pragma once

// Spare keycodes given the characters a text needs that the layout lacks, and
// given back (only src/platform includes this).

#include <X11/Xlib.h>

#include <chrono>
#include <deque>
#include <map>
#include <optional>
#include <span>
#include <vector>

#include "platform/keymap_settling.h"
#include "platform/xtest_connection.h"

namespace corvala::xtest {

// Keycodes without any keysym are spare. One keeps its character until it is
// needed for another one (the one typed longest ago goes first) or the
// injector closes: clients read the keyboard mapping when they translate a key
// event, which may be well after it was sent. Keycodes that an injector which
// was killed left laid out as this one writes them are taken back.
class SpareKeycodes {
 public:
  SpareKeycodes(XTestConnection& connection, KeymapSettling& settling)
      : connection_(connection), settling_(settling) {}

  // Forgets what the last connection showed; the keycodes changed on it are
  // still given back through the next one.
  void reset();
  // Looks at the keyboard mapping once before the first use.
  void scan_if_needed();
  // Looks again when a keymap notice came since the last look.
  void rescan_if_changed();

  // The layout's own key for Return, Tab or BackSpace.
  std::optional<KeyCode> layout_key(KeySym keysym) const;
  bool assigned(KeySym keysym) const { return assigned_.contains(keysym); }

  // Gives keycodes to the characters of `text` (in order) that will be typed
  // before the spare keycodes run out, before the first of them is typed.
  void assign_ahead(std::span<const KeySym> text);
  // A keycode that types `keysym`, or 0 when there is none or the server
  // refused the change.
  KeyCode keycode_for(KeySym keysym);
  // `keycode` was just typed for `keysym`.
  void typed(KeyCode keycode, KeySym keysym);

  // Whether the text met a server that did not answer: nothing more of it is typed.
  bool stalled() const { return stalled_; }
  void clear_stall() { stalled_ = false; }

  // Every keycode this injector ever changed goes back to no keysym, without
  // a round trip.
  void restore();

 private:
  enum class Remap { Done, Refused, Unanswered };

  void scan();
  Remap remap(KeyCode keycode, KeySym keysym);
  Atom owner_selection(int slot);
  bool claimed_by_others();
  void claim();
  std::optional<WrittenKeycode> last_written() const;

  XTestConnection& connection_;
  KeymapSettling& settling_;
  bool scanned_ = false;
  std::vector<KeyCode> spare_;
  std::map<KeySym, KeyCode> assigned_;
  std::map<KeySym, KeyCode> layout_keys_;  // the layout's own keys of LAYOUT_KEYSYMS
  std::map<KeyCode, KeySym> changed_;      // every keycode this injector remapped, with what it wrote last
  std::deque<KeySym> recent_;              // assigned keysyms, oldest first
  std::map<KeyCode, std::chrono::steady_clock::time_point> last_typed_;
  KeyCode last_keycode_ = 0;  // of the latest key typed on a spare keycode
  Window owner_window_ = 0;   // owns a keycode selection once keycodes are changed
  bool took_back_ = false;
  bool stalled_ = false;
};

}  // namespace corvala::xtest
