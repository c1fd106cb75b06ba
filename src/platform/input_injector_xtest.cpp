// Input injection through XTest on the display named by DISPLAY, with a
// connection of its own opened at the first batch (and again after a lost server).

#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XInput.h>
#include <X11/extensions/XTest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/input_injector.h"
#include "platform/client_request_recording.h"
#include "platform/process_clients.h"
#include "platform/x11_support.h"

namespace corvala {
namespace {

// Evdev codes of the extended (E0-prefixed) set-1 scan codes the host sends.
std::optional<unsigned> extended_evdev_code(std::uint16_t scan) {
  struct Entry {
    std::uint16_t scan;
    unsigned evdev;
  };
  static constexpr Entry TABLE[] = {
      {0x1C, 96},   // keypad Enter
      {0x1D, 97},   // right Ctrl
      {0x35, 98},   // keypad /
      {0x38, 100},  // right Alt
      {0x47, 102},  // Home
      {0x48, 103},  // Up
      {0x49, 104},  // Page Up
      {0x4B, 105},  // Left
      {0x4D, 106},  // Right
      {0x4F, 107},  // End
      {0x50, 108},  // Down
      {0x51, 109},  // Page Down
      {0x52, 110},  // Insert
      {0x53, 111},  // Delete
      {0x5B, 125},  // left Meta
      {0x5C, 126},  // right Meta
      {0x5D, 127},  // Menu
  };
  for (const auto& entry : TABLE) {
    if (entry.scan == scan) return entry.evdev;
  }
  return std::nullopt;
}

// X keycode of a set-1 scan code: the evdev code plus 8. Plain scan codes 01..58
// are their own evdev codes.
std::optional<KeyCode> keycode_of_scan(std::uint16_t scan, bool extended) {
  std::optional<unsigned> evdev;
  if (extended) {
    evdev = extended_evdev_code(scan);
  } else if (scan >= 0x01 && scan <= 0x58) {
    evdev = scan;
  }
  if (!evdev) return std::nullopt;
  return static_cast<KeyCode>(*evdev + 8);
}

// The keysym that types a character; NoSymbol for control characters without a key.
KeySym keysym_of(char32_t cp) {
  switch (cp) {
    case U'\r':
    case U'\n':
      return 0xFF0D;  // Return
    case U'\t':
      return 0xFF09;  // Tab
    case U'\b':
      return 0xFF08;  // BackSpace
    default:
      break;
  }
  if (!typable_in_text(cp)) return NoSymbol;
  if (cp < 0x100) return cp;  // Latin-1 keysyms are the code points
  return 0x01000000 + cp;
}

// A client translates a key with the keyboard mapping it fetched after the
// last mapping notice it read. So before a spare keycode is given a new
// character, the client that receives the keys is made to show, by fetching
// the mapping, that it has read the keys typed so far. A client that has
// shown it fetches is waited for as long as a busy client may take; one that
// has not (or missed the last wait) holds each such round up by the shorter
// wait at most.
constexpr auto FETCH_WAIT = std::chrono::seconds(1);
constexpr auto FETCH_WAIT_FOR_A_FETCHING_CLIENT = std::chrono::seconds(5);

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

// How long text waits for the server to report keymap changes: a text sent
// while another client holds the server is refused after this long in all.
// A stop does not wait for it (interrupt() ends the wait), so it is long
// enough for a server that a busy machine keeps waiting.
constexpr auto KEYMAP_WAIT = std::chrono::seconds(5);

// How long opening the connection waits for the server (another client may
// hold it grabbed); a server on a busy machine may still take a second or two.
// A stop does not wait for it.
constexpr auto OPEN_WAIT = std::chrono::seconds(3);

// How long closing waits for the server to report keymap changes it made.
constexpr auto CLOSING_WAIT = std::chrono::milliseconds(250);

// How long interrupt() lets a round trip or a write in progress finish before
// it breaks the connection (one that has not ended by then waits for another
// client's grab).
constexpr auto ROUND_TRIP_GRACE = std::chrono::milliseconds(200);

// The device property the server sets on its XTest devices.
constexpr const char* XTEST_DEVICE_PROPERTY = "XTEST Device";

// The name of the selection every injector owns while it has keycodes of its
// own: without any owner, keycodes laid out as this injector writes them were
// left by one that was killed, and are taken back.
constexpr const char* KEYMAP_OWNER_SELECTION = "_CORVALA_XTEST_KEYCODES";

// Line breaks, tabs and backspaces are typed on the layout's own keys when it
// has them: some clients take what such a key does from the keycode, as they
// saw it first, not from the keysym it carries now.
constexpr KeySym LAYOUT_KEYSYMS[] = {0xFF0D, 0xFF09, 0xFF08};  // Return, Tab, BackSpace

// A wheel record's delta beyond this many clicks is dropped, so that one record
// cannot keep the injector busy for long.
constexpr std::int64_t MAX_WHEEL_CLICKS_PER_RECORD = 100;

// One UTF-16 unit read after `high` (a high surrogate still waiting for its
// partner, if any): the character it completes, the high surrogate now
// waiting, and whether a surrogate was left without its partner.
struct Utf16Step {
  std::optional<char32_t> character;
  std::optional<std::uint16_t> high;
  bool broken = false;
};

Utf16Step next_utf16(std::optional<std::uint16_t> high, std::uint16_t unit) {
  if (unit >= 0xD800 && unit <= 0xDBFF) return {std::nullopt, unit, high.has_value()};
  if (unit >= 0xDC00 && unit <= 0xDFFF) {
    if (!high) return {std::nullopt, std::nullopt, true};
    return {0x10000 + ((char32_t{*high} - 0xD800) << 10) + (unit - 0xDC00), std::nullopt, false};
  }
  return {unit, std::nullopt, high.has_value()};
}

struct ButtonFlag {
  std::uint32_t flag;
  unsigned button;
  bool press;
};
constexpr ButtonFlag BUTTON_FLAGS[] = {
    {MOUSE_FLAG_LEFT_DOWN, 1, true},   {MOUSE_FLAG_LEFT_UP, 1, false},   {MOUSE_FLAG_RIGHT_DOWN, 3, true},
    {MOUSE_FLAG_RIGHT_UP, 3, false},   {MOUSE_FLAG_MIDDLE_DOWN, 2, true}, {MOUSE_FLAG_MIDDLE_UP, 2, false},
};

class XTestInputInjector : public InputInjector {
 public:
  XTestInputInjector() { x11::prepare_xlib(); }
  // Gives back the keycodes without waiting on a server that does not answer
  // (another client holding it grabbed): the requests reach it when it lets go.
  ~XTestInputInjector() override {
    std::lock_guard lock(mutex_);
    connection_.allow_waits();  // the waits of closing are short
    if (!connection_.get() || connection_.lost()) return;
    // Never clear a keycode that a new layout has given a key.
    if (connection_.sync_within(CLOSING_WAIT)) {
      take_events();
      if (rescan_needed_ && spare_scanned_) round_trip([&] { scan_spare_keycodes(); });
    }
    fetches_.stop(display());
    restore_spare_keycodes();
  }

  void prepare(std::span<const InputRecord> records) override {
    if (!types_text(records)) return;
    std::lock_guard lock(mutex_);
    refused_text_ = false;
    stalled_ = false;
    if (interrupted_.load() || !ensure_connection()) return;
    if (!catch_up_with_keymap()) {
      refused_text_ = !interrupted_.load();  // its batches are refused without waiting again
      return;
    }
    clients_window_ = 0;  // who translates the keys is looked at afresh for each text
    ensure_following();
    plan_text(records);
    announced_left_ = records.size();
  }

  std::uint32_t send_input(std::span<const InputRecord> batch) override {
    std::lock_guard lock(mutex_);
    if (!ensure_connection()) return 0;
    // Only text depends on the keymap. Everything else goes out without a
    // round trip, so that releasing held input never waits on the server.
    if (types_text(batch) && !interrupted_.load()) {
      stalled_ = false;
      if (std::exchange(refused_text_, false) || !catch_up_with_keymap()) {
        announced_left_ = 0;
        return 0;
      }
      ensure_following();
    }
    if (announced_left_ >= batch.size()) {
      announced_left_ -= batch.size();
    } else {
      if (!interrupted_.load()) plan_text(batch);  // not announced: the batch is all that is known ahead
      announced_left_ = 0;
    }
    caps_lock_checked_ = false;
    // Writes wait while the server reads nothing: a stop breaks them too.
    return round_trip([&]() -> std::uint32_t {
      std::uint32_t injected = 0;
      for (const auto& record : batch) {
        if (!flush_while_stopping()) return 0;
        const bool text = record.type == InputType::Keyboard && (record.keyboard.flags & KEY_FLAG_UNICODE) != 0;
        // Once stopped, no further character is typed; releases still go out.
        if (text && (record.keyboard.flags & KEY_FLAG_UP) == 0 && interrupted_.load()) break;
        if (!text) restore_caps_lock();
        const bool ok = record.type == InputType::Mouse ? inject_mouse(record.mouse) : inject_key(record.keyboard);
        if (!ok || connection_.lost()) break;
        ++injected;
      }
      restore_caps_lock();
      if (!flush_while_stopping()) return 0;
      XFlush(display());
      if (connection_.lost()) return 0;
      return injected;
    });
  }

  // While a stop runs, nothing waits on the server: what is in Xlib's buffer
  // goes out only where the socket has room for it (a grabbed server reads
  // nothing, and the socket fills up), record by record, so that Xlib never
  // has a full buffer to write. Otherwise the connection is given up: false.
  bool flush_while_stopping() {
    if (!interrupted_.load()) return true;
    if (connection_.flush_within(std::chrono::milliseconds(0))) return true;
    connection_.interrupt();
    return false;
  }

  void interrupt() override {
    interrupted_.store(true);
    connection_.cancel_waits();
    fetches_.cancel();
    std::unique_lock lock(pause_mutex_);
    pause_changed_.notify_all();
    // A round trip or a write that started just before another client
    // grabbed the server would wait for the grab to end: the connection is
    // broken then.
    if (!pause_changed_.wait_for(lock, ROUND_TRIP_GRACE, [&] { return server_waits_ == 0; })) connection_.interrupt();
  }

  void resume() override {
    connection_.allow_waits();
    fetches_.allow();
    interrupted_.store(false);
  }

 private:
  Display* display() const { return connection_.get(); }

  // Runs requests that may wait on the server (for its reply, or for room to
  // write), so that interrupt() knows one is in progress. They may nest.
  template <class Request>
  std::invoke_result_t<Request> round_trip(Request&& request) {
    {
      std::lock_guard lock(pause_mutex_);
      ++server_waits_;
    }
    struct Done {
      XTestInputInjector& self;
      ~Done() {
        std::lock_guard lock(self.pause_mutex_);
        --self.server_waits_;
        self.pause_changed_.notify_all();
      }
    } done{*this};
    return request();
  }

  // Waits until `until` unless interrupted first; false when interrupted.
  // A pause gives the client time to read the keys typed before it, so they
  // leave Xlib's buffer first: held back, they would reach the client in one
  // read with the remapping after the pause and be translated with it.
  bool pause_until(std::chrono::steady_clock::time_point until) {
    XFlush(display());
    std::unique_lock lock(pause_mutex_);
    return !pause_changed_.wait_until(lock, until, [&] { return interrupted_.load(); });
  }

  bool ensure_connection() {
    if (display() && !connection_.lost()) return true;
    fetches_.stop(display() && !connection_.lost() ? display() : nullptr);
    following_fetches_ = false;
    following_tried_ = false;
    connection_.close();
    reset_state();
    const bool ready = round_trip([&] {
      if (!connection_.open_within(OPEN_WAIT) || !query_extensions()) return false;
      release_keys_left_down();
      return true;
    });
    if (!ready) {
      connection_.close();
      return false;
    }
    // The screen size for absolute moves comes with the connection and then
    // with each change of the root window, never from a round trip per move.
    const Window root = DefaultRootWindow(display());
    screen_width_ = DisplayWidth(display(), DefaultScreen(display()));
    screen_height_ = DisplayHeight(display(), DefaultScreen(display()));
    // Answers to pings go to the root window: with a client selecting them
    // the server passes them on at once, the recording of them included.
    XSelectInput(display(), root, StructureNotifyMask | SubstructureNotifyMask);
    return true;
  }

  bool query_extensions() {
    int event_base = 0, error_base = 0, major = 0, minor = 0;
    if (!XTestQueryExtension(display(), &event_base, &error_base, &major, &minor)) return false;
    int opcode = 0;
    major = XkbMajorVersion;
    minor = XkbMinorVersion;
    xkb_ = XkbQueryExtension(display(), &opcode, &xkb_event_base_, &error_base, &major, &minor) == True;
    if (xkb_) {
      // A client that speaks XKB gets keymap changes as XKB events only.
      constexpr unsigned long CHANGES = XkbNewKeyboardNotifyMask | XkbMapNotifyMask;
      XkbSelectEvents(display(), XkbUseCoreKbd, CHANGES, CHANGES);
    }
    return true;
  }

  // A host killed while it held a key leaves it down on the server's XTest
  // keyboard, where it would act on every key typed after it (a held Shift
  // types "A" for KeyA). What that device holds is let go before anything is
  // sent; a key a person holds is held by another device and stays.
  void release_keys_left_down() {
    for (KeyCode keycode : xtest_keyboard_keys_down()) XTestFakeKeyEvent(display(), keycode, False, CurrentTime);
  }

  // The keys the server's XTest keyboard holds down, told apart from the
  // real keyboards by the property the server gives its XTest devices.
  std::vector<KeyCode> xtest_keyboard_keys_down() {
    int opcode = 0, event_base = 0, error_base = 0;
    if (!XQueryExtension(display(), INAME, &opcode, &event_base, &error_base)) return {};
    const Atom xtest_property = XInternAtom(display(), XTEST_DEVICE_PROPERTY, True);
    if (xtest_property == None) return {};
    int count = 0;
    XDeviceInfo* devices = XListInputDevices(display(), &count);
    std::vector<KeyCode> down;
    for (int i = 0; i < count; ++i) {
      if (devices[i].use != IsXExtensionKeyboard) continue;
      XDevice* device = XOpenDevice(display(), devices[i].id);
      if (device == nullptr) continue;
      if (is_xtest_device(device, xtest_property)) keys_down(device, down);
      XCloseDevice(display(), device);
    }
    if (devices != nullptr) XFreeDeviceList(devices);
    return down;
  }

  bool is_xtest_device(XDevice* device, Atom xtest_property) {
    Atom type = None;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* value = nullptr;
    const int status = XGetDeviceProperty(display(), device, xtest_property, 0, 1, False, XA_INTEGER, &type, &format,
                                          &items, &after, &value);
    const bool xtest = status == Success && type == XA_INTEGER && format == 8 && items == 1 && value[0] != 0;
    if (value != nullptr) XFree(value);
    return xtest;
  }

  void keys_down(XDevice* device, std::vector<KeyCode>& down) {
    XDeviceState* state = XQueryDeviceState(display(), device);
    if (state == nullptr) return;
    auto* at = reinterpret_cast<unsigned char*>(state->data);
    for (int i = 0; i < state->num_classes; ++i) {
      const auto* input_class = reinterpret_cast<const XInputClass*>(at);
      if (input_class->c_class == KeyClass) {
        const auto* keys = reinterpret_cast<const XKeyState*>(at);
        for (int keycode = 0; keycode < 256; ++keycode) {
          const auto bits = static_cast<unsigned char>(keys->keys[keycode / 8]);
          if ((bits >> (keycode % 8)) & 1U) down.push_back(static_cast<KeyCode>(keycode));
        }
      }
      at += input_class->length;
    }
    XFreeDeviceState(state);
  }

  // The following of keymap fetches starts with the first text. Without it
  // (no RECORD, no thread to be had) keys wait for the settling pause.
  void ensure_following() {
    if (following_tried_) return;
    following_fetches_ = round_trip([&] { return fetches_.start(connection_, FOLLOWING_START_WAIT); });
    following_tried_ = following_fetches_ || !interrupted_.load();
  }

  void reset_state() {
    vertical_remainder_ = 0;
    horizontal_remainder_ = 0;
    pending_high_.reset();
    ahead_.clear();
    ahead_at_ = 0;
    announced_left_ = 0;
    spare_scanned_ = false;
    rescan_needed_ = false;
    spare_.clear();
    assigned_.clear();
    recent_.clear();
    last_typed_.clear();
    last_keycode_ = 0;
    caps_lock_checked_ = false;
    caps_lock_released_ = false;
    missed_ = 0;
    silent_client_ = 0;
    silent_process_ = 0;
    clients_window_ = 0;
    clients_.clear();
    owner_window_ = 0;
    pinged_for_ = 0;
    pinged_ = 0;
    silent_window_ = 0;
    refused_text_ = false;
    stalled_ = false;
    // changed_ stays: keycodes changed on a connection that broke are given
    // back through the next one.
  }

  // The keyboard mapping changes with our own remapping of spare keycodes, and
  // when anyone loads a layout, which may give those keycodes other keys or
  // none. The round trip makes sure a change made before this batch is seen.
  // False when the server does not answer in time (another client holds it
  // grabbed): text is refused then rather than waiting for good.
  bool catch_up_with_keymap() {
    if (!connection_.sync_within(KEYMAP_WAIT)) return false;
    take_events();
    if (rescan_needed_ && spare_scanned_) round_trip([&] { scan_spare_keycodes(); });
    return true;
  }

  static bool types_text(std::span<const InputRecord> records) {
    return std::any_of(records.begin(), records.end(), [](const InputRecord& r) {
      return r.type == InputType::Keyboard && (r.keyboard.flags & KEY_FLAG_UNICODE) != 0;
    });
  }

  // The events read so far (with `read`, also what has arrived since, without
  // waiting): keymap notices mark the spare keycodes for a new look, root
  // window changes give the screen size.
  void take_events(bool read = false) {
    XEvent event;
    while (connection_.next_event(event, read)) {
      if (event.type == MappingNotify) {
        rescan_needed_ = rescan_needed_ || event.xmapping.request == MappingKeyboard;
      } else if (xkb_ && event.type == xkb_event_base_) {
        const int kind = reinterpret_cast<const XkbAnyEvent&>(event).xkb_type;
        rescan_needed_ = rescan_needed_ || kind == XkbMapNotify || kind == XkbNewKeyboardNotify;
      } else if (event.type == ConfigureNotify && event.xconfigure.window == DefaultRootWindow(display())) {
        screen_width_ = event.xconfigure.width;
        screen_height_ = event.xconfigure.height;
      }
    }
  }

  bool inject_mouse(const MouseRecord& mouse) {
    if ((mouse.flags & MOUSE_FLAG_MOVE) != 0 && !move_pointer(mouse)) return false;
    for (const auto& b : BUTTON_FLAGS) {
      if ((mouse.flags & b.flag) != 0 && !XTestFakeButtonEvent(display(), b.button, b.press, CurrentTime)) return false;
    }
    if ((mouse.flags & MOUSE_FLAG_WHEEL) != 0 && !wheel(vertical_remainder_, mouse.mouse_data, 4, 5)) return false;
    if ((mouse.flags & MOUSE_FLAG_HWHEEL) != 0 && !wheel(horizontal_remainder_, mouse.mouse_data, 7, 6)) return false;
    return true;
  }

  bool move_pointer(const MouseRecord& mouse) {
    if ((mouse.flags & MOUSE_FLAG_ABSOLUTE) == 0) {
      return XTestFakeRelativeMotionEvent(display(), mouse.dx, mouse.dy, CurrentTime) != 0;
    }
    take_events(true);  // a change of the screen size that has arrived
    if (screen_width_ <= 0 || screen_height_ <= 0) return false;
    // 0..65535 spans the whole screen, as the browser's 0..1 spans its picture
    // (pixel p at p / extent). Rounding makes the trip from a pixel and back
    // exact; the far edge itself belongs to the last pixel.
    auto scale = [](std::int32_t value, int extent) {
      const std::int64_t pixel = (std::int64_t{std::clamp(value, 0, 65535)} * extent + 32767) / 65535;
      return static_cast<int>(std::min<std::int64_t>(pixel, extent - 1));
    };
    return XTestFakeMotionEvent(display(), DefaultScreen(display()), scale(mouse.dx, screen_width_),
                                scale(mouse.dy, screen_height_), CurrentTime) != 0;
  }

  // One click per whole 120 units; the remainder waits for the next record.
  bool wheel(std::int64_t& remainder, std::int32_t delta, unsigned positive_button, unsigned negative_button) {
    remainder += delta;
    std::int64_t clicks = remainder / WHEEL_CLICK;
    remainder -= clicks * WHEEL_CLICK;
    if (clicks > MAX_WHEEL_CLICKS_PER_RECORD || clicks < -MAX_WHEEL_CLICKS_PER_RECORD) {
      clicks = std::clamp(clicks, -MAX_WHEEL_CLICKS_PER_RECORD, MAX_WHEEL_CLICKS_PER_RECORD);
      remainder = 0;
    }
    const unsigned button = clicks > 0 ? positive_button : negative_button;
    for (std::int64_t i = 0; i < std::abs(clicks); ++i) {
      if (!XTestFakeButtonEvent(display(), button, True, CurrentTime) ||
          !XTestFakeButtonEvent(display(), button, False, CurrentTime)) {
        return false;
      }
    }
    return true;
  }

  // Text types the characters it holds: with Caps Lock on, clients would turn a
  // lowercase letter into a capital (and a capital into lowercase with Shift), so
  // the lock is released while text is typed and put back after it.
  void release_caps_lock() {
    if (!xkb_ || caps_lock_checked_) return;
    caps_lock_checked_ = true;
    XkbStateRec state{};
    if (round_trip([&] { return XkbGetState(display(), XkbUseCoreKbd, &state); }) != Success) return;
    if ((state.locked_mods & LockMask) == 0) return;
    XkbLockModifiers(display(), XkbUseCoreKbd, LockMask, 0);
    caps_lock_released_ = true;
  }

  void restore_caps_lock() {
    if (!caps_lock_released_ || connection_.lost()) return;
    XkbLockModifiers(display(), XkbUseCoreKbd, LockMask, LockMask);
    caps_lock_released_ = false;
    caps_lock_checked_ = false;
  }

  bool inject_key(const KeyboardRecord& key) {
    const bool up = (key.flags & KEY_FLAG_UP) != 0;
    if ((key.flags & KEY_FLAG_UNICODE) != 0) return inject_unit(key.scan, up);
    if ((key.flags & KEY_FLAG_SCANCODE) == 0) return false;  // virtual-key records are not supported
    auto keycode = keycode_of_scan(key.scan, (key.flags & KEY_FLAG_EXTENDED) != 0);
    return keycode && XTestFakeKeyEvent(display(), *keycode, !up, CurrentTime) != 0;
  }

  // A character is typed once, at the key-down of its last UTF-16 unit. A
  // surrogate without its partner is a character that cannot be typed: the
  // record that shows it fails (a high surrogate at the very end of the text
  // shows nothing and is dropped).
  bool inject_unit(std::uint16_t unit, bool up) {
    if (up) return true;
    const Utf16Step step = next_utf16(std::exchange(pending_high_, std::nullopt), unit);
    if (step.broken) return false;
    pending_high_ = step.high;
    return !step.character || type_character(*step.character);
  }

  // False when the character cannot be typed: no key stands for it (control
  // characters other than line breaks, tabs and backspace) or no keycode can be
  // given it.
  bool type_character(char32_t cp) {
    const KeySym keysym = keysym_of(cp);
    if (keysym == NoSymbol) return false;
    if (ahead_at_ < ahead_.size() && ahead_[ahead_at_] == keysym) {
      ++ahead_at_;
    } else {
      ahead_.clear();  // typed otherwise than planned: plan nothing further
      ahead_at_ = 0;
    }
    if (stalled_ || interrupted_.load()) return false;
    if (!spare_scanned_) round_trip([&] { scan_spare_keycodes(); });
    if (const auto key = layout_keys_.find(keysym); key != layout_keys_.end()) {
      release_caps_lock();
      return XTestFakeKeyEvent(display(), key->second, True, CurrentTime) &&
             XTestFakeKeyEvent(display(), key->second, False, CurrentTime);
    }
    if (!assigned_.contains(keysym)) {
      std::vector<KeySym> upcoming{keysym};
      upcoming.insert(upcoming.end(), ahead_.begin() + static_cast<std::ptrdiff_t>(ahead_at_), ahead_.end());
      assign_ahead(upcoming);
    }
    const KeyCode keycode = spare_keycode_for(keysym);
    if (keycode == 0 || stalled_ || interrupted_.load()) return false;
    release_caps_lock();
    const bool typed = XTestFakeKeyEvent(display(), keycode, True, CurrentTime) &&
                       XTestFakeKeyEvent(display(), keycode, False, CurrentTime);
    last_typed_[keycode] = std::chrono::steady_clock::now();
    last_keycode_ = keycode;
    std::erase(recent_, keysym);  // the least recently typed is given away first
    recent_.push_back(keysym);
    return typed;
  }

  // The characters the records type, in order, as keysyms; and keycodes for
  // as many of them as there are spare keycodes, before the first is typed.
  void plan_text(std::span<const InputRecord> records) {
    ahead_.clear();
    ahead_at_ = 0;
    std::optional<std::uint16_t> high = pending_high_;
    for (const auto& record : records) {
      if (record.type != InputType::Keyboard) continue;
      const auto& key = record.keyboard;
      if ((key.flags & KEY_FLAG_UNICODE) == 0 || (key.flags & KEY_FLAG_UP) != 0) continue;
      const Utf16Step step = next_utf16(high, key.scan);
      high = step.high;
      if (!step.character) continue;
      if (const KeySym keysym = keysym_of(*step.character); keysym != NoSymbol) ahead_.push_back(keysym);
    }
    if (!ahead_.empty()) assign_ahead(ahead_);
  }

  // Ordinary clients learn of a changed keycode from a mapping notice and
  // read the new mapping when they next translate a key. A change made while
  // they are reading the mapping for an earlier one can slip past them, so
  // every change a text needs is made, and seen through by the server, before
  // the first key of the text: clients then meet every notice before any of
  // its keys. Only when the text holds more characters than there are spare
  // keycodes are keycodes given new characters in its middle, the ones typed
  // longest ago and not needed again soon.
  void assign_ahead(std::span<const KeySym> text) {
    if (!spare_scanned_) round_trip([&] { scan_spare_keycodes(); });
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
    if (reuse_after && !wait_before_reuse(*reuse_after)) return;
    for (const auto& [keysym, keycode] : plan) {
      const Remap result = remap(keycode, keysym);
      if (result == Remap::Unanswered) return;
      if (result == Remap::Refused) continue;
      assigned_.emplace(keysym, keycode);
      recent_.push_back(keysym);
    }
    let_notices_be_taken_in();
  }

  enum class Remap { Done, Refused, Unanswered };

  // Gives `keycode` the character. Unanswered (the server did not answer in
  // time, or a stop came) stalls the text: nothing more of it is typed.
  Remap remap(KeyCode keycode, KeySym keysym) {
    claim_keycodes();
    KeySym syms[2] = {keysym, keysym};  // the same character with or without Shift
    x11::clear_error();
    changed_[keycode] = keysym;  // before the request: a refused change may still have been half made
    XChangeKeyboardMapping(display(), keycode, 2, syms, 1);
    if (following_fetches_) fetches_.change_sent();
    if (!connection_.sync_within(KEYMAP_WAIT)) {
      stalled_ = true;
      return Remap::Unanswered;
    }
    return x11::last_error() == 0 ? Remap::Done : Remap::Refused;
  }

  // The clients to follow for the keys: every connection of the process that
  // owns the window that receives them. Empty when that is the root window.
  const std::vector<XID>& translating_clients() {
    const Window window = round_trip([&] { return translating_window(); });
    if (window == 0) {
      clients_.clear();
    } else if (window != clients_window_) {
      clients_ = round_trip([&] { return x11::clients_of_process(display(), window, fetches_.own_clients()); });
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
  std::vector<XID> followed(const std::vector<XID>& clients) const {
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
  bool wait_for_fetch(const std::vector<XID>& all, std::chrono::steady_clock::time_point from,
                      std::chrono::nanoseconds quiet) {
    auto clients = followed(all);
    if (clients.empty()) return false;
    const bool seen_fetching = fetches_.has_fetched(clients);
    const bool patient = seen_fetching && clients.front() != missed_;
    if (fetches_.wait_until_settled(clients, from + FETCH_WAIT, quiet, SPARE_KEYCODE_REUSE_DELAY_CAP)) {
      missed_ = 0;
      return true;
    }
    if (interrupted_.load()) return false;
    // An owner that misses two waits in a row, never having fetched or while
    // another connection of its process has taken in every change, is left
    // for the others (one alone, when it never fetched); once is not enough:
    // the owner may only be busy, and other Xlib clients of its process fetch
    // on every notice too.
    const std::vector<XID> others(all.begin() + 1, all.end());
    const bool again = clients.front() == missed_;
    const bool owner_silent =
        others.empty() ? !seen_fetching : again && (!seen_fetching || fetches_.up_to_date(others));
    if (clients.front() == all.front() && owner_silent) {
      silent_client_ = all.front();
      if (others.empty()) return false;
      return wait_for_fetch(all, std::chrono::steady_clock::now(), quiet);
    }
    if (clients.front() != all.front() && !seen_fetching) {
      silent_process_ = all.front();
      return false;
    }
    if (patient && fetches_.wait_until_settled(clients, from + FETCH_WAIT_FOR_A_FETCHING_CLIENT, quiet,
                                               SPARE_KEYCODE_REUSE_DELAY_CAP)) {
      missed_ = 0;
      return true;
    }
    missed_ = clients.front();
    return false;
  }

  // Before a keycode typed last at `last_press` is given another character.
  // False when a stop came meanwhile. A server that does not answer (another
  // client holding it grabbed) is not waited for here.
  bool wait_before_reuse(std::chrono::steady_clock::time_point last_press) {
    if (following_fetches_ && connection_.sync_within(KEYMAP_WAIT)) {
      const auto all = translating_clients();
      if (!followed(all).empty()) {
        // A client that read the notice has read the keys before it, but may
        // not have translated them all: the pause runs from its last fetch.
        mark_keys_sent();
        const bool fetched = wait_for_fetch(all, std::chrono::steady_clock::now(), SPARE_KEYCODE_REUSE_DELAY);
        if (interrupted_.load()) return false;
        // A client that fetches as it reads each notice, but translates a key
        // with whatever mapping the server has when it gets to it, may have
        // fetched for an earlier notice and still hold the keys: its answer
        // to a ping sent now shows it has read them.
        wait_for_ping_answer(all);
        if (interrupted_.load()) return false;
        if (fetched) return true;
      }
    }
    return pause_until(last_press + SETTLING_PAUSE);
  }

  // Pings the window that receives the keys, when it takes pings, and waits
  // for its process to answer, as long as a busy client may take; one that
  // does not answer by then is not pinged again.
  void wait_for_ping_answer(const std::vector<XID>& all) {
    const Window window = round_trip([&] { return pinged_window(); });
    if (window == 0) return;
    const std::uint32_t token = ++ping_token_;
    XEvent ping{};
    ping.xclient.type = ClientMessage;
    ping.xclient.window = window;
    ping.xclient.message_type = XInternAtom(display(), "WM_PROTOCOLS", False);
    ping.xclient.format = 32;
    ping.xclient.data.l[0] = static_cast<long>(XInternAtom(display(), "_NET_WM_PING", False));
    ping.xclient.data.l[1] = token;
    ping.xclient.data.l[2] = static_cast<long>(window);
    XSendEvent(display(), window, False, NoEventMask, &ping);
    XFlush(display());
    const bool answered =
        fetches_.wait_for_answer(all, token, std::chrono::steady_clock::now() + FETCH_WAIT_FOR_A_FETCHING_CLIENT);
    if (!answered && !interrupted_.load()) silent_window_ = window;
  }

  // The window that receives the keys, or the nearest of its ancestors, that
  // takes the window manager's pings; 0 when none does.
  Window pinged_window() {
    if (clients_window_ == 0) return 0;
    if (clients_window_ == pinged_for_) return pinged_ == silent_window_ ? 0 : pinged_;
    pinged_for_ = clients_window_;
    pinged_ = 0;
    const Atom ping_atom = XInternAtom(display(), "_NET_WM_PING", False);
    const Window root = DefaultRootWindow(display());
    for (Window window = clients_window_; window != 0 && window != root;) {
      Atom* protocols = nullptr;
      int count = 0;
      x11::clear_error();
      if (XGetWMProtocols(display(), window, &protocols, &count) && x11::last_error() == 0) {
        const bool pings = std::find(protocols, protocols + count, ping_atom) != protocols + count;
        XFree(protocols);
        if (pings) {
          pinged_ = window;
          break;
        }
      }
      Window tree_root = 0, parent = 0;
      Window* children = nullptr;
      unsigned child_count = 0;
      if (!XQueryTree(display(), window, &tree_root, &parent, &children, &child_count)) break;
      if (children) XFree(children);
      window = parent;
    }
    return pinged_ == silent_window_ ? 0 : pinged_;
  }

  // Once keycodes were given characters, before the next key goes out: no key
  // goes out on a keycode whose new character the client may not have taken
  // in yet.
  bool let_notices_be_taken_in() {
    const auto changed = std::chrono::steady_clock::now();
    if (following_fetches_ && connection_.sync_within(KEYMAP_WAIT)) {
      const auto all = translating_clients();
      const auto clients = followed(all);
      if (!clients.empty() && fetches_.has_fetched(clients)) {
        const bool fetched = wait_for_fetch(all, changed, NOTICES_TAKEN_IN_QUIET);
        if (interrupted_.load()) return false;
        if (fetched) return true;
      } else if (!clients.empty()) {
        // Not seen fetching yet: a fetch within the settling pause shows it does.
        if (fetches_.wait_until_settled(clients, changed + SETTLING_PAUSE, NOTICES_TAKEN_IN_QUIET,
                                        SPARE_KEYCODE_REUSE_DELAY_CAP)) {
          return true;
        }
        if (interrupted_.load()) return false;
      }
    }
    return pause_until(changed + SETTLING_PAUSE);
  }

  // Writes the most recently typed keycode again, unchanged: its mapping
  // notice reaches the client after every key typed so far, and the client
  // fetches the mapping once it has read that notice (when it takes it in, or
  // at the next key it translates).
  void mark_keys_sent() {
    // The keycode may already be planned for another character (the whole
    // set of keycodes is given new ones at once): it still carries the old one.
    const auto written = changed_.find(last_keycode_);
    if (written == changed_.end()) return;
    KeySym syms[2] = {written->second, written->second};
    XChangeKeyboardMapping(display(), written->first, 2, syms, 1);
    fetches_.change_sent();
    XFlush(display());
  }

  // The window whose client translates the keys: the focus window, or with
  // the focus following the pointer, the deepest window under it. 0 when that
  // is the root, which no client owns.
  Window translating_window() {
    const Window root = DefaultRootWindow(display());
    Window focus = 0;
    int revert = 0;
    XGetInputFocus(display(), &focus, &revert);
    if (focus != None && focus != PointerRoot && focus != root) return focus;
    Window window = root;
    for (;;) {
      Window pointer_root = 0, child = 0;
      int root_x = 0, root_y = 0, x = 0, y = 0;
      unsigned mask = 0;
      if (!XQueryPointer(display(), window, &pointer_root, &child, &root_x, &root_y, &x, &y, &mask) || child == None) {
        break;
      }
      window = child;
    }
    return window == root ? 0 : window;
  }

  // Keycodes without any keysym, and the ones that still carry the character
  // this injector gave them, highest first. Assignments that the current
  // mapping no longer shows (a layout was loaded since) are dropped, and so are
  // the keycodes a layout has given keys of its own. Keycodes that an injector
  // which was killed left laid out as this one writes them are taken back.
  void scan_spare_keycodes() {
    spare_scanned_ = true;
    rescan_needed_ = false;
    spare_.clear();
    int min_keycode = 0, max_keycode = 0, per_keycode = 0;
    XDisplayKeycodes(display(), &min_keycode, &max_keycode);
    KeySym* map = XGetKeyboardMapping(display(), static_cast<KeyCode>(min_keycode), max_keycode - min_keycode + 1,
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
    if (!took_back_ && !keycodes_claimed_by_others()) {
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

  static bool shows_nothing(std::span<const KeySym> syms) {
    return std::all_of(syms.begin(), syms.end(), [](KeySym s) { return s == NoSymbol; });
  }

  // Whether a keycode still carries the character this injector wrote to it.
  // The server decides how the written pair is laid out: an XKB server reports
  // it mirrored into the second group ({k, k, k, k, NoSymbol, ...}), so only
  // "nothing else" is asked, not a position.
  static bool shows_only(std::span<const KeySym> syms, KeySym keysym) {
    return std::find(syms.begin(), syms.end(), keysym) != syms.end() &&
           std::all_of(syms.begin(), syms.end(), [&](KeySym s) { return s == keysym || s == NoSymbol; });
  }

  // Whether a keycode looks exactly as this injector leaves one: a printable
  // character on both shift levels, nothing else. Layouts give a character's
  // key its capital or another symbol on the second level; keys that repeat
  // one keysym throughout are function keys (BackSpace, F1), never taken.
  static bool laid_out_as_written(std::span<const KeySym> syms) {
    if (syms.size() < 2 || syms[0] == NoSymbol || syms[1] != syms[0] || !shows_only(syms, syms[0])) return false;
    const KeySym k = syms[0];
    const bool latin1 = (k >= 0x20 && k < 0x7F) || (k >= 0xA0 && k <= 0xFF);
    const bool unicode = k >= 0x01000100 && k <= 0x0110FFFF;
    return latin1 || unicode;
  }

  // Every injector with keycodes of its own owns one of these selections for
  // as long as its connection lasts (the server drops a killed one's).
  static constexpr int OWNER_SLOTS = 8;
  Atom owner_selection(int slot) {
    char name[64];
    std::snprintf(name, sizeof name, "%s_%d", KEYMAP_OWNER_SELECTION, slot);
    return XInternAtom(display(), name, False);
  }

  bool keycodes_claimed_by_others() {
    for (int slot = 0; slot < OWNER_SLOTS; ++slot) {
      const Window owner = XGetSelectionOwner(display(), owner_selection(slot));
      if (owner != None && owner != owner_window_) return true;
    }
    return false;
  }

  // Before the first change of a keycode on this connection. Without a free
  // slot, keycodes left by a killed injector stay until one is free.
  void claim_keycodes() {
    if (owner_window_ != 0) return;
    owner_window_ = XCreateWindow(display(), DefaultRootWindow(display()), -1, -1, 1, 1, 0, 0, InputOnly,
                                  CopyFromParent, 0, nullptr);
    round_trip([&] {
      for (int slot = 0; slot < OWNER_SLOTS; ++slot) {
        const Atom selection = owner_selection(slot);
        if (XGetSelectionOwner(display(), selection) != None) continue;
        XSetSelectionOwner(display(), selection, owner_window_, CurrentTime);
        return;
      }
    });
  }

  // A spare keycode that types `keysym`, or 0 when there is none or the server
  // refused the change. A keycode keeps its character until it is needed for
  // another one (the oldest is reused, see wait_before_reuse) or
  // the injector closes: clients read the keyboard mapping when they translate
  // a key event, which may be well after it was sent.
  KeyCode spare_keycode_for(KeySym keysym) {
    if (auto it = assigned_.find(keysym); it != assigned_.end()) return it->second;
    if (stalled_ || interrupted_.load()) return 0;
    if (!spare_scanned_) round_trip([&] { scan_spare_keycodes(); });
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
      if (!wait_before_reuse(last_typed_[keycode])) return 0;
    }
    if (remap(keycode, keysym) != Remap::Done) return 0;
    assigned_.emplace(keysym, keycode);
    recent_.push_back(keysym);
    if (!let_notices_be_taken_in()) return 0;
    return keycode;
  }

  // Every keycode this injector ever changed goes back to no keysym, unless a
  // layout loaded since has given it a key of its own (the rescan after each
  // keymap notice forgets those): assignments dropped or moved on the way are
  // given back too, so the next program on the display finds the keymap as
  // this one found it. No round trip: see the destructor.
  void restore_spare_keycodes() {
    for (const auto& [keycode, keysym] : changed_) {
      KeySym none[2] = {NoSymbol, NoSymbol};
      XChangeKeyboardMapping(display(), keycode, 2, none, 1);
    }
    // Left in Xlib's buffer when the socket is full: closing then gives it
    // its last chance.
    connection_.flush_within(CLOSING_WAIT);
    changed_.clear();
    assigned_.clear();
    recent_.clear();
  }

  std::mutex mutex_;  // one request at a time; interrupt() and resume() go without it
  x11::Connection connection_;
  x11::ClientRequestRecording fetches_;  // stopped before connection_ closes
  bool following_fetches_ = false;
  bool following_tried_ = false;
  XID missed_ = 0;  // did not fetch by the end of the last wait
  XID silent_client_ = 0;       // a window owner never seen fetching, and waited for once
  XID silent_process_ = 0;      // the owner of a window whose other connections were too
  Window clients_window_ = 0;   // the window clients_ were looked up for
  std::vector<XID> clients_;
  Window pinged_for_ = 0;        // the window pinged_ was looked up for
  Window pinged_ = 0;
  Window silent_window_ = 0;     // did not answer a ping in time
  std::uint32_t ping_token_ = 0;
  Window owner_window_ = 0;  // owns a keycode selection once keycodes are changed
  bool took_back_ = false;
  int screen_width_ = 0;
  int screen_height_ = 0;
  std::int64_t vertical_remainder_ = 0;
  std::int64_t horizontal_remainder_ = 0;
  std::optional<std::uint16_t> pending_high_;
  bool spare_scanned_ = false;
  bool rescan_needed_ = false;  // a keymap notice came since the last scan
  std::vector<KeyCode> spare_;
  std::map<KeySym, KeyCode> assigned_;
  std::map<KeySym, KeyCode> layout_keys_;  // the layout's own keys of LAYOUT_KEYSYMS
  std::vector<KeySym> ahead_;  // the characters of the text being typed
  std::size_t ahead_at_ = 0;   // the next one
  std::size_t announced_left_ = 0;  // records announced by prepare() and not sent yet
  bool refused_text_ = false;       // prepare() found the server not answering
  bool stalled_ = false;            // the text met a server that did not answer
  std::map<KeyCode, KeySym> changed_;  // every keycode this injector remapped, with what it wrote last
  std::deque<KeySym> recent_;  // assigned keysyms, oldest first
  std::map<KeyCode, std::chrono::steady_clock::time_point> last_typed_;
  KeyCode last_keycode_ = 0;  // of the latest key typed on a spare keycode
  bool xkb_ = false;
  int xkb_event_base_ = 0;
  bool caps_lock_checked_ = false;   // looked at in this text
  bool caps_lock_released_ = false;  // put back at the end of the text

  std::atomic<bool> interrupted_{false};
  std::mutex pause_mutex_;  // guards server_waits_; pauses wait on pause_changed_
  std::condition_variable pause_changed_;
  int server_waits_ = 0;  // round_trip() calls in progress
};

}  // namespace

std::shared_ptr<InputInjector> create_xtest_input_injector() { return std::make_shared<XTestInputInjector>(); }

}  // namespace corvala
