#include "platform/spare_keycodes.h"

#include <algorithm>
#include <cstdio>
#include <iterator>
#include <set>
#include <utility>

namespace corvala::xtest {
namespace {

// The name of the selection every injector owns while it has keycodes of its
// own: without any owner, keycodes laid out as this injector writes them were
// left by one that was killed, and are taken back.
constexpr const char* KEYMAP_OWNER_SELECTION = "_CORVALA_XTEST_KEYCODES";

// Every injector with keycodes of its own owns one of these selections for
// as long as its connection lasts (the server drops a killed one's).
constexpr int OWNER_SLOTS = 8;

// Line breaks, tabs and backspaces are typed on the layout's own keys when it
// has them: some clients take what such a key does from the keycode, as they
// saw it first, not from the keysym it carries now.
constexpr KeySym LAYOUT_KEYSYMS[] = {0xFF0D, 0xFF09, 0xFF08};  // Return, Tab, BackSpace

bool shows_nothing(std::span<const KeySym> syms) {
  return std::all_of(syms.begin(), syms.end(), [](KeySym s) { return s == NoSymbol; });
}

// Whether a keycode still carries the character this injector wrote to it.
// The server decides how the written pair is laid out: an XKB server reports
// it mirrored into the second group ({k, k, k, k, NoSymbol, ...}), so only
// "nothing else" is asked, not a position.
bool shows_only(std::span<const KeySym> syms, KeySym keysym) {
  return std::find(syms.begin(), syms.end(), keysym) != syms.end() &&
         std::all_of(syms.begin(), syms.end(), [&](KeySym s) { return s == keysym || s == NoSymbol; });
}

// Whether a keycode looks exactly as this injector leaves one: a printable
// character on both shift levels, nothing else. Layouts give a character's
// key its capital or another symbol on the second level; keys that repeat
// one keysym throughout are function keys (BackSpace, F1), never taken.
bool laid_out_as_written(std::span<const KeySym> syms) {
  if (syms.size() < 2 || syms[0] == NoSymbol || syms[1] != syms[0] || !shows_only(syms, syms[0])) return false;
  const KeySym k = syms[0];
  const bool latin1 = (k >= 0x20 && k < 0x7F) || (k >= 0xA0 && k <= 0xFF);
  const bool unicode = k >= 0x01000100 && k <= 0x0110FFFF;
  return latin1 || unicode;
}

}  // namespace

void SpareKeycodes::reset() {
  scanned_ = false;
  spare_.clear();
  assigned_.clear();
  recent_.clear();
  last_typed_.clear();
  last_keycode_ = 0;
  owner_window_ = 0;
  stalled_ = false;
  // changed_ stays: keycodes changed on a connection that broke are given
  // back through the next one.
}

void SpareKeycodes::scan_if_needed() {
  if (!scanned_) connection_.round_trip([&] { scan(); });
}

// The keyboard mapping changes with our own remapping of spare keycodes, and
// when anyone loads a layout, which may give those keycodes other keys or
// none.
void SpareKeycodes::rescan_if_changed() {
  if (connection_.keymap_changed() && scanned_) connection_.round_trip([&] { scan(); });
}

std::optional<KeyCode> SpareKeycodes::layout_key(KeySym keysym) const {
  if (const auto key = layout_keys_.find(keysym); key != layout_keys_.end()) return key->second;
  return std::nullopt;
}

void SpareKeycodes::typed(KeyCode keycode, KeySym keysym) {
  last_typed_[keycode] = std::chrono::steady_clock::now();
  last_keycode_ = keycode;
  std::erase(recent_, keysym);  // the least recently typed is given away first
  recent_.push_back(keysym);
}

std::optional<WrittenKeycode> SpareKeycodes::last_written() const {
  const auto written = changed_.find(last_keycode_);
  if (written == changed_.end()) return std::nullopt;
  return *written;
}

// Keycodes without any keysym, and the ones that still carry the character
// this injector gave them, highest first. Assignments that the current
// mapping no longer shows (a layout was loaded since) are dropped, and so are
// the keycodes a layout has given keys of its own. Keycodes that an injector
// which was killed left laid out as this one writes them are taken back.
void SpareKeycodes::scan() {
  Display* display = connection_.display();
  scanned_ = true;
  connection_.keymap_seen();
  spare_.clear();
  int min_keycode = 0, max_keycode = 0, per_keycode = 0;
  XDisplayKeycodes(display, &min_keycode, &max_keycode);
  KeySym* map = XGetKeyboardMapping(display, static_cast<KeyCode>(min_keycode), max_keycode - min_keycode + 1,
                                    &per_keycode);
  if (!map) {
    assigned_.clear();
    recent_.clear();
    return;
  }
  auto syms_of = [&](KeyCode keycode) {
    if (keycode < min_keycode || keycode > max_keycode) return std::span<const KeySym>();
    return std::span<const KeySym>(map + static_cast<std::ptrdiff_t>(keycode - min_keycode) * per_keycode,
                                   static_cast<std::size_t>(per_keycode));
  };
  layout_keys_.clear();
  for (int keycode = max_keycode; keycode >= min_keycode; --keycode) {
    const auto syms = syms_of(static_cast<KeyCode>(keycode));
    if (std::find(std::begin(LAYOUT_KEYSYMS), std::end(LAYOUT_KEYSYMS), syms[0]) != std::end(LAYOUT_KEYSYMS)) {
      layout_keys_[syms[0]] = static_cast<KeyCode>(keycode);
    }
  }
  if (!took_back_ && !claimed_by_others()) {
    took_back_ = true;
    for (int keycode = min_keycode; keycode <= max_keycode; ++keycode) {
      const auto syms = syms_of(static_cast<KeyCode>(keycode));
      if (laid_out_as_written(syms)) changed_.emplace(static_cast<KeyCode>(keycode), syms[0]);
    }
  }
  std::erase_if(assigned_, [&](const auto& entry) { return !shows_only(syms_of(entry.second), entry.first); });
  std::erase_if(recent_, [&](KeySym keysym) { return !assigned_.contains(keysym); });
  std::erase_if(changed_, [&](const auto& entry) {
    const auto syms = syms_of(entry.first);
    return !shows_only(syms, entry.second) && !shows_nothing(syms);
  });
  std::set<KeyCode> in_use;
  for (const auto& [keysym, keycode] : assigned_) in_use.insert(keycode);
  for (int keycode = max_keycode; keycode >= min_keycode; --keycode) {
    const auto code = static_cast<KeyCode>(keycode);
    // Keycodes still showing what this injector (or the one it took them
    // from) wrote are its own too.
    const auto changed = changed_.find(code);
    if (in_use.contains(code) || shows_nothing(syms_of(code)) ||
        (changed != changed_.end() && shows_only(syms_of(code), changed->second))) {
      spare_.push_back(code);
    }
  }
  XFree(map);
}

// Ordinary clients learn of a changed keycode from a mapping notice and
// read the new mapping when they next translate a key. A change made while
// they are reading the mapping for an earlier one can slip past them, so
// every change a text needs is made, and seen through by the server, before
// the first key of the text: clients then meet every notice before any of
// its keys. Only when the text holds more characters than there are spare
// keycodes are keycodes given new characters in its middle, the ones typed
// longest ago and not needed again soon.
void SpareKeycodes::assign_ahead(std::span<const KeySym> text) {
  scan_if_needed();
  if (spare_.empty()) return;
  std::vector<KeySym> upcoming;
  for (KeySym keysym : text) {
    if (!layout_keys_.contains(keysym)) upcoming.push_back(keysym);
  }
  std::set<KeySym> window;
  for (KeySym keysym : upcoming) {
    if (window.size() == spare_.size() && !window.contains(keysym)) break;
    window.insert(keysym);
  }
  std::vector<KeySym> needed;
  std::set<KeySym> seen;
  for (KeySym keysym : upcoming) {
    if (!window.contains(keysym)) break;
    if (!assigned_.contains(keysym) && seen.insert(keysym).second) needed.push_back(keysym);
  }
  if (needed.empty()) return;
  std::set<KeyCode> in_use;
  for (const auto& [keysym, keycode] : assigned_) in_use.insert(keycode);
  std::vector<KeyCode> free;
  for (KeyCode keycode : spare_) {
    if (!in_use.contains(keycode)) free.push_back(keycode);
  }
  std::vector<std::pair<KeySym, KeyCode>> plan;
  std::optional<std::chrono::steady_clock::time_point> reuse_after;
  for (KeySym keysym : needed) {
    KeyCode keycode = 0;
    if (!free.empty()) {
      keycode = free.front();
      free.erase(free.begin());
    } else {
      const auto oldest = std::find_if(recent_.begin(), recent_.end(), [&](KeySym k) { return !window.contains(k); });
      if (oldest == recent_.end()) break;
      keycode = assigned_.at(*oldest);
      assigned_.erase(*oldest);
      recent_.erase(oldest);
      if (auto typed = last_typed_.find(keycode); typed != last_typed_.end()) {
        reuse_after = std::max(reuse_after.value_or(typed->second), typed->second);
      }
    }
    plan.emplace_back(keysym, keycode);
  }
  if (reuse_after && !settling_.wait_before_reuse(*reuse_after, last_written())) return;
  for (const auto& [keysym, keycode] : plan) {
    const Remap result = remap(keycode, keysym);
    if (result == Remap::Unanswered) return;
    if (result == Remap::Refused) continue;
    assigned_.emplace(keysym, keycode);
    recent_.push_back(keysym);
  }
  settling_.let_notices_be_taken_in();
}

// Gives `keycode` the character. Unanswered (the server did not answer in
// time, or a stop came) stalls the text: nothing more of it is typed.
SpareKeycodes::Remap SpareKeycodes::remap(KeyCode keycode, KeySym keysym) {
  claim();
  KeySym syms[2] = {keysym, keysym};  // the same character with or without Shift
  x11::clear_error();
  changed_[keycode] = keysym;  // before the request: a refused change may still have been half made
  XChangeKeyboardMapping(connection_.display(), keycode, 2, syms, 1);
  settling_.change_sent();
  if (!connection_.sync_within(KEYMAP_WAIT)) {
    stalled_ = true;
    return Remap::Unanswered;
  }
  return x11::last_error() == 0 ? Remap::Done : Remap::Refused;
}

Atom SpareKeycodes::owner_selection(int slot) {
  char name[64];
  std::snprintf(name, sizeof name, "%s_%d", KEYMAP_OWNER_SELECTION, slot);
  return XInternAtom(connection_.display(), name, False);
}

bool SpareKeycodes::claimed_by_others() {
  for (int slot = 0; slot < OWNER_SLOTS; ++slot) {
    const Window owner = XGetSelectionOwner(connection_.display(), owner_selection(slot));
    if (owner != None && owner != owner_window_) return true;
  }
  return false;
}

// Before the first change of a keycode on this connection. Without a free
// slot, keycodes left by a killed injector stay until one is free.
void SpareKeycodes::claim() {
  if (owner_window_ != 0) return;
  Display* display = connection_.display();
  owner_window_ = XCreateWindow(display, DefaultRootWindow(display), -1, -1, 1, 1, 0, 0, InputOnly, CopyFromParent, 0,
                                nullptr);
  connection_.round_trip([&] {
    for (int slot = 0; slot < OWNER_SLOTS; ++slot) {
      const Atom selection = owner_selection(slot);
      if (XGetSelectionOwner(display, selection) != None) continue;
      XSetSelectionOwner(display, selection, owner_window_, CurrentTime);
      return;
    }
  });
}

KeyCode SpareKeycodes::keycode_for(KeySym keysym) {
  if (auto it = assigned_.find(keysym); it != assigned_.end()) return it->second;
  if (stalled_ || connection_.interrupted()) return 0;
  scan_if_needed();
  if (spare_.empty()) return 0;
  KeyCode keycode = 0;
  if (assigned_.size() < spare_.size()) {
    std::set<KeyCode> in_use;
    for (const auto& [assigned_keysym, assigned_keycode] : assigned_) in_use.insert(assigned_keycode);
    for (KeyCode candidate : spare_) {
      if (!in_use.contains(candidate)) {
        keycode = candidate;
        break;
      }
    }
  } else {
    const KeySym oldest = recent_.front();
    recent_.pop_front();
    keycode = assigned_.at(oldest);
    assigned_.erase(oldest);
    if (!settling_.wait_before_reuse(last_typed_[keycode], last_written())) return 0;
  }
  if (remap(keycode, keysym) != Remap::Done) return 0;
  assigned_.emplace(keysym, keycode);
  recent_.push_back(keysym);
  if (!settling_.let_notices_be_taken_in()) return 0;
  return keycode;
}

// Unless a layout loaded since has given a keycode a key of its own (the
// rescan after each keymap notice forgets those): assignments dropped or
// moved on the way are given back too, so the next program on the display
// finds the keymap as this one found it.
void SpareKeycodes::restore() {
  for (const auto& [keycode, keysym] : changed_) {
    KeySym none[2] = {NoSymbol, NoSymbol};
    XChangeKeyboardMapping(connection_.display(), keycode, 2, none, 1);
  }
  // Left in Xlib's buffer when the socket is full: closing then gives it
  // its last chance.
  connection_.flush_within(CLOSING_WAIT);
  changed_.clear();
  assigned_.clear();
  recent_.clear();
}

}  // namespace corvala::xtest
