#include "platform/xtest_text_typer.h"

#include <X11/XKBlib.h>
#include <X11/extensions/XTest.h>

#include <algorithm>
#include <utility>

namespace corvala::xtest {
namespace {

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

}  // namespace

bool XTestTextTyper::types_text(std::span<const InputRecord> records) {
  return std::any_of(records.begin(), records.end(), [](const InputRecord& r) {
    return r.type == InputType::Keyboard && (r.keyboard.flags & KEY_FLAG_UNICODE) != 0;
  });
}

void XTestTextTyper::reset() {
  pending_high_.reset();
  ahead_.clear();
  ahead_at_ = 0;
  caps_lock_checked_ = false;
  caps_lock_released_ = false;
}

// Text types the characters it holds: with Caps Lock on, clients would turn a
// lowercase letter into a capital (and a capital into lowercase with Shift), so
// the lock is released while text is typed and put back after it.
void XTestTextTyper::release_caps_lock() {
  if (!connection_.xkb() || caps_lock_checked_) return;
  caps_lock_checked_ = true;
  Display* display = connection_.display();
  XkbStateRec state{};
  if (connection_.round_trip([&] { return XkbGetState(display, XkbUseCoreKbd, &state); }) != Success) return;
  if ((state.locked_mods & LockMask) == 0) return;
  XkbLockModifiers(display, XkbUseCoreKbd, LockMask, 0);
  caps_lock_released_ = true;
}

void XTestTextTyper::restore_caps_lock() {
  if (!caps_lock_released_ || connection_.lost()) return;
  XkbLockModifiers(connection_.display(), XkbUseCoreKbd, LockMask, LockMask);
  caps_lock_released_ = false;
  caps_lock_checked_ = false;
}

bool XTestTextTyper::inject_unit(std::uint16_t unit, bool up) {
  if (up) return true;
  const Utf16Step step = next_utf16(std::exchange(pending_high_, std::nullopt), unit);
  if (step.broken) return false;
  pending_high_ = step.high;
  return !step.character || type_character(*step.character);
}

// False when the character cannot be typed: no key stands for it (control
// characters other than line breaks, tabs and backspace) or no keycode can be
// given it.
bool XTestTextTyper::type_character(char32_t cp) {
  const KeySym keysym = keysym_of(cp);
  if (keysym == NoSymbol) return false;
  if (ahead_at_ < ahead_.size() && ahead_[ahead_at_] == keysym) {
    ++ahead_at_;
  } else {
    ahead_.clear();  // typed otherwise than planned: plan nothing further
    ahead_at_ = 0;
  }
  if (keycodes_.stalled() || connection_.interrupted()) return false;
  keycodes_.scan_if_needed();
  Display* display = connection_.display();
  if (const auto key = keycodes_.layout_key(keysym)) {
    release_caps_lock();
    return XTestFakeKeyEvent(display, *key, True, CurrentTime) && XTestFakeKeyEvent(display, *key, False, CurrentTime);
  }
  if (!keycodes_.assigned(keysym)) {
    std::vector<KeySym> upcoming{keysym};
    upcoming.insert(upcoming.end(), ahead_.begin() + static_cast<std::ptrdiff_t>(ahead_at_), ahead_.end());
    keycodes_.assign_ahead(upcoming);
  }
  const KeyCode keycode = keycodes_.keycode_for(keysym);
  if (keycode == 0 || keycodes_.stalled() || connection_.interrupted()) return false;
  release_caps_lock();
  const bool typed = XTestFakeKeyEvent(display, keycode, True, CurrentTime) &&
                     XTestFakeKeyEvent(display, keycode, False, CurrentTime);
  keycodes_.typed(keycode, keysym);
  return typed;
}

void XTestTextTyper::plan(std::span<const InputRecord> records) {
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
  if (!ahead_.empty()) keycodes_.assign_ahead(ahead_);
}

}  // namespace corvala::xtest
