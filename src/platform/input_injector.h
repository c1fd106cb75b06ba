#pragma once

// Input injection in records shaped like the system's input records: absolute
// pointer on the primary monitor (0..65535), buttons, wheel in 120-unit clicks,
// keys by scan code (set 1), Unicode text by UTF-16 code unit.
//
// Linux: input_injector_xtest.cpp. Tests: fake_input_injector.h.

#include <cstdint>
#include <memory>
#include <span>

namespace corvala {

inline constexpr std::uint32_t MOUSE_FLAG_MOVE = 0x1;
inline constexpr std::uint32_t MOUSE_FLAG_LEFT_DOWN = 0x2;
inline constexpr std::uint32_t MOUSE_FLAG_LEFT_UP = 0x4;
inline constexpr std::uint32_t MOUSE_FLAG_RIGHT_DOWN = 0x8;
inline constexpr std::uint32_t MOUSE_FLAG_RIGHT_UP = 0x10;
inline constexpr std::uint32_t MOUSE_FLAG_MIDDLE_DOWN = 0x20;
inline constexpr std::uint32_t MOUSE_FLAG_MIDDLE_UP = 0x40;
inline constexpr std::uint32_t MOUSE_FLAG_WHEEL = 0x800;
inline constexpr std::uint32_t MOUSE_FLAG_HWHEEL = 0x1000;
inline constexpr std::uint32_t MOUSE_FLAG_ABSOLUTE = 0x8000;

inline constexpr std::uint32_t KEY_FLAG_EXTENDED = 0x1;
inline constexpr std::uint32_t KEY_FLAG_UP = 0x2;
inline constexpr std::uint32_t KEY_FLAG_UNICODE = 0x4;
inline constexpr std::uint32_t KEY_FLAG_SCANCODE = 0x8;

inline constexpr std::int32_t WHEEL_CLICK = 120;

enum class InputType : std::uint8_t { Mouse = 0, Keyboard = 1 };

struct MouseRecord {
  std::int32_t dx = 0;
  std::int32_t dy = 0;
  std::int32_t mouse_data = 0;  // wheel delta (signed) for WHEEL and HWHEEL
  std::uint32_t flags = 0;
};

struct KeyboardRecord {
  std::uint16_t scan = 0;  // scan code, or the UTF-16 unit with KEY_FLAG_UNICODE
  std::uint32_t flags = 0;
};

struct InputRecord {
  InputType type = InputType::Mouse;
  MouseRecord mouse;
  KeyboardRecord keyboard;

  static InputRecord mouse_record(MouseRecord m) { return {InputType::Mouse, m, {}}; }
  static InputRecord keyboard_record(KeyboardRecord k) { return {InputType::Keyboard, {}, k}; }
};

inline bool operator==(const MouseRecord& a, const MouseRecord& b) {
  return a.dx == b.dx && a.dy == b.dy && a.mouse_data == b.mouse_data && a.flags == b.flags;
}
inline bool operator==(const KeyboardRecord& a, const KeyboardRecord& b) {
  return a.scan == b.scan && a.flags == b.flags;
}
inline bool operator==(const InputRecord& a, const InputRecord& b) {
  if (a.type != b.type) return false;
  return a.type == InputType::Mouse ? a.mouse == b.mouse : a.keyboard == b.keyboard;
}

// Whether text can hold the character: any but the control characters (C0,
// DEL and C1), of which only Tab, CR, LF and Backspace have keys to type them.
constexpr bool typable_in_text(char32_t cp) {
  if (cp == U'\t' || cp == U'\r' || cp == U'\n' || cp == U'\b') return true;
  return cp >= 0x20 && (cp < 0x7F || cp >= 0xA0);
}

class InputInjector {
 public:
  virtual ~InputInjector() = default;
  // Injects a batch (at most 64 records) in order; returns how many records were
  // injected. Fewer than the batch means the system refused the rest.
  virtual std::uint32_t send_input(std::span<const InputRecord> batch) = 0;
  // Announces the records of one request before they are sent in batches, so
  // that what the whole request needs can be set up before its first record
  // goes out. Injecting nothing, it cannot fail.
  virtual void prepare(std::span<const InputRecord> records) { (void)records; }
  // Called from another thread to stop a request at once: a wait in progress in
  // prepare() or send_input() ends now, and until resume() nothing that would
  // wait is sent (send_input() then reports the records it did not inject).
  // Records that need no wait, such as key and button releases, still go out.
  virtual void interrupt() {}
  virtual void resume() {}
};

// XTest on the display named by DISPLAY (its own connection).
std::shared_ptr<InputInjector> create_xtest_input_injector();

}  // namespace corvala
