#include "desktop/input_injection.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <span>

#include <fmt/format.h>

#include "common/utf8.h"

namespace corvala {
namespace {

constexpr std::size_t MAX_BATCH = 64;

constexpr std::string_view BUTTON_UNSUPPORTED = "不支持此鼠标按钮";
constexpr std::string_view KEY_CODE_MISSING = "按键请求缺少 code";
constexpr std::string_view KEY_UNSUPPORTED = "不支持此按键";
constexpr std::string_view TEXT_MISSING = "文本请求缺少 text";
constexpr std::string_view TEXT_CONTROL_CHARACTER = "文本不能含制表符、换行符和退格符以外的控制字符";

std::unexpected<std::string> refusal(std::string_view text) { return std::unexpected(std::string(text)); }

struct KeyEntry {
  std::string_view code;
  std::uint16_t scan;
  bool extended;
};

constexpr std::array<KeyEntry, 81> KEY_TABLE = {{
    {"KeyQ", 0x10, false}, {"KeyW", 0x11, false}, {"KeyE", 0x12, false}, {"KeyR", 0x13, false},
    {"KeyT", 0x14, false}, {"KeyY", 0x15, false}, {"KeyU", 0x16, false}, {"KeyI", 0x17, false},
    {"KeyO", 0x18, false}, {"KeyP", 0x19, false},
    {"KeyA", 0x1E, false}, {"KeyS", 0x1F, false}, {"KeyD", 0x20, false}, {"KeyF", 0x21, false},
    {"KeyG", 0x22, false}, {"KeyH", 0x23, false}, {"KeyJ", 0x24, false}, {"KeyK", 0x25, false},
    {"KeyL", 0x26, false},
    {"KeyZ", 0x2C, false}, {"KeyX", 0x2D, false}, {"KeyC", 0x2E, false}, {"KeyV", 0x2F, false},
    {"KeyB", 0x30, false}, {"KeyN", 0x31, false}, {"KeyM", 0x32, false},
    {"Digit1", 0x02, false}, {"Digit2", 0x03, false}, {"Digit3", 0x04, false},
    {"Digit4", 0x05, false}, {"Digit5", 0x06, false}, {"Digit6", 0x07, false},
    {"Digit7", 0x08, false}, {"Digit8", 0x09, false}, {"Digit9", 0x0A, false},
    {"Digit0", 0x0B, false},
    {"F1", 0x3B, false}, {"F2", 0x3C, false}, {"F3", 0x3D, false}, {"F4", 0x3E, false},
    {"F5", 0x3F, false}, {"F6", 0x40, false}, {"F7", 0x41, false}, {"F8", 0x42, false},
    {"F9", 0x43, false}, {"F10", 0x44, false}, {"F11", 0x57, false}, {"F12", 0x58, false},
    {"Escape", 0x01, false}, {"Backquote", 0x29, false}, {"Minus", 0x0C, false},
    {"Equal", 0x0D, false}, {"Backspace", 0x0E, false}, {"Tab", 0x0F, false},
    {"BracketLeft", 0x1A, false}, {"BracketRight", 0x1B, false}, {"Backslash", 0x2B, false},
    {"Semicolon", 0x27, false}, {"Quote", 0x28, false}, {"Enter", 0x1C, false},
    {"Comma", 0x33, false}, {"Period", 0x34, false}, {"Slash", 0x35, false},
    {"Space", 0x39, false},
    {"ShiftLeft", 0x2A, false}, {"ShiftRight", 0x36, false}, {"ControlLeft", 0x1D, false},
    {"AltLeft", 0x38, false},
    {"ControlRight", 0x1D, true}, {"AltRight", 0x38, true},
    {"MetaLeft", 0x5B, true}, {"MetaRight", 0x5C, true},
    {"Home", 0x47, true}, {"End", 0x4F, true}, {"PageUp", 0x49, true}, {"PageDown", 0x51, true},
    {"Delete", 0x53, true},
    {"ArrowUp", 0x48, true}, {"ArrowLeft", 0x4B, true}, {"ArrowDown", 0x50, true},
    {"ArrowRight", 0x4D, true},
}};

struct ButtonFlags {
  std::uint32_t press;
  std::uint32_t release;
};

constexpr std::array<ButtonFlags, 3> BUTTONS = {{
    {MOUSE_FLAG_LEFT_DOWN, MOUSE_FLAG_LEFT_UP},
    {MOUSE_FLAG_MIDDLE_DOWN, MOUSE_FLAG_MIDDLE_UP},
    {MOUSE_FLAG_RIGHT_DOWN, MOUSE_FLAG_RIGHT_UP},
}};

std::int32_t clamp_rounded(double value) {
  if (std::isnan(value)) return 0;
  const double rounded = std::round(value);
  if (rounded <= static_cast<double>(std::numeric_limits<std::int32_t>::min())) {
    return std::numeric_limits<std::int32_t>::min();
  }
  if (rounded >= static_cast<double>(std::numeric_limits<std::int32_t>::max())) {
    return std::numeric_limits<std::int32_t>::max();
  }
  return static_cast<std::int32_t>(rounded);
}

InputRecord mouse(std::int32_t dx, std::int32_t dy, std::int32_t data, std::uint32_t flags) {
  return InputRecord::mouse_record({dx, dy, data, flags});
}

InputRecord key_record(ScanCode scan, bool up) {
  std::uint32_t flags = KEY_FLAG_SCANCODE;
  if (up) flags |= KEY_FLAG_UP;
  if (scan.extended) flags |= KEY_FLAG_EXTENDED;
  return InputRecord::keyboard_record({scan.code, flags});
}

// UTF-8 to UTF-16 code units; a byte that starts no character becomes U+FFFD.
// An overlong form is typed as the character it spells (the message reader
// admits only well-formed text, so none arrives from a browser).
std::u16string utf16_units(std::string_view text) {
  std::u16string units;
  units.reserve(text.size());
  while (!text.empty()) {
    const Utf8Sequence sequence = read_utf8_sequence(text);
    if (sequence.form == Utf8Form::WellFormed || sequence.form == Utf8Form::Overlong) {
      append_utf16(units, sequence.code_point);
      text.remove_prefix(sequence.length);
    } else {
      units.push_back(0xFFFD);
      text.remove_prefix(1);
    }
  }
  return units;
}

// A text is typed whole or not at all: one with a character no key types is
// refused before its first key.
InputResult check_text(const TextRequest& request) {
  if (!request.text) return refusal(TEXT_MISSING);
  for (std::string_view rest = *request.text; !rest.empty();) {
    const Utf8Sequence sequence = read_utf8_sequence(rest);
    const bool read = sequence.form == Utf8Form::WellFormed || sequence.form == Utf8Form::Overlong;
    if (read && !typable_in_text(sequence.code_point)) return refusal(TEXT_CONTROL_CHARACTER);
    rest.remove_prefix(read ? sequence.length : 1);  // the rest is typed as U+FFFD, see utf16_units
  }
  return {};
}

}  // namespace

std::optional<ScanCode> key_code_to_scan(std::string_view code) {
  for (const KeyEntry& entry : KEY_TABLE) {
    if (entry.code == code) return ScanCode{entry.scan, entry.extended};
  }
  return std::nullopt;
}

std::int32_t absolute_coordinate(double position) { return clamp_rounded(position * 65535.0); }

InputResult inject_pointer(const PointerRequest& request, InputInjector& injector) {
  const std::int32_t dx = absolute_coordinate(request.x);
  const std::int32_t dy = absolute_coordinate(request.y);
  return send_inputs({mouse(dx, dy, 0, MOUSE_FLAG_MOVE | MOUSE_FLAG_ABSOLUTE)}, injector);
}

InputResult inject_button(const ButtonRequest& request, HeldInput& held, InputInjector& injector) {
  const std::uint8_t index = request.button;
  if (index >= BUTTONS.size()) return refusal(BUTTON_UNSUPPORTED);
  const std::uint32_t flag = request.down ? BUTTONS[index].press : BUTTONS[index].release;
  if (request.down) held.buttons.insert(index);
  const std::int32_t dx = absolute_coordinate(request.x);
  const std::int32_t dy = absolute_coordinate(request.y);
  const std::uint32_t move = MOUSE_FLAG_MOVE | MOUSE_FLAG_ABSOLUTE;
  InputResult sent = send_inputs({mouse(dx, dy, 0, move), mouse(dx, dy, 0, flag | move)}, injector);
  if (sent && !request.down) held.buttons.erase(index);
  return sent;
}

InputResult inject_scroll(const ScrollRequest& request, InputInjector& injector) {
  std::vector<InputRecord> records;
  if (request.dy != 0) records.push_back(mouse(0, 0, clamp_rounded(-request.dy), MOUSE_FLAG_WHEEL));
  if (request.dx != 0) records.push_back(mouse(0, 0, clamp_rounded(request.dx), MOUSE_FLAG_HWHEEL));
  return send_inputs(records, injector);
}

InputResult inject_key(const KeyRequest& request, HeldInput& held, InputInjector& injector) {
  if (!request.code) return refusal(KEY_CODE_MISSING);
  const std::string& code = *request.code;
  const std::optional<ScanCode> scan = key_code_to_scan(code);
  if (!scan) return refusal(KEY_UNSUPPORTED);
  if (request.down && request.repeat) return {};
  if (request.down) held.keys.insert(code);
  InputResult sent = send_inputs({key_record(*scan, !request.down)}, injector);
  if (sent && !request.down) held.keys.erase(code);
  return sent;
}

InputResult inject_text(const TextRequest& request, InputInjector& injector) {
  if (auto checked = check_text(request); !checked) return checked;
  std::vector<InputRecord> records;
  for (std::uint16_t unit : utf16_units(*request.text)) {
    records.push_back(InputRecord::keyboard_record({unit, KEY_FLAG_UNICODE}));
    records.push_back(InputRecord::keyboard_record({unit, KEY_FLAG_UNICODE | KEY_FLAG_UP}));
  }
  return send_inputs(records, injector);
}

InputResult inject_input(const InputRequest& request, HeldInput& held, InputInjector& injector) {
  struct Injection {
    HeldInput& held;
    InputInjector& injector;
    InputResult operator()(const PointerRequest& r) const { return inject_pointer(r, injector); }
    InputResult operator()(const ButtonRequest& r) const { return inject_button(r, held, injector); }
    InputResult operator()(const ScrollRequest& r) const { return inject_scroll(r, injector); }
    InputResult operator()(const KeyRequest& r) const { return inject_key(r, held, injector); }
    InputResult operator()(const TextRequest& r) const { return inject_text(r, injector); }
  };
  return std::visit(Injection{held, injector}, request);
}

InputResult check_input(const InputRequest& request) {
  if (const auto* button = std::get_if<ButtonRequest>(&request); button && button->button >= BUTTONS.size()) {
    return refusal(BUTTON_UNSUPPORTED);
  }
  if (const auto* key = std::get_if<KeyRequest>(&request)) {
    if (!key->code) return refusal(KEY_CODE_MISSING);
    if (!key_code_to_scan(*key->code)) return refusal(KEY_UNSUPPORTED);
  }
  if (const auto* text = std::get_if<TextRequest>(&request)) return check_text(*text);
  return {};
}

void release_all_input(HeldInput& held, InputInjector& injector) {
  std::vector<InputRecord> records;
  for (const std::string& code : held.keys) {
    if (auto scan = key_code_to_scan(code)) records.push_back(key_record(*scan, true));
  }
  for (std::uint8_t index : held.buttons) {
    const std::uint32_t flag = index < BUTTONS.size() ? BUTTONS[index].release : MOUSE_FLAG_RIGHT_UP;
    records.push_back(mouse(0, 0, 0, flag));
  }
  held.keys.clear();
  held.buttons.clear();
  (void)send_inputs(records, injector);
}

InputResult send_inputs(const std::vector<InputRecord>& records, InputInjector& injector) {
  const std::span<const InputRecord> all(records);
  if (all.empty()) return {};
  injector.prepare(all);
  for (std::size_t offset = 0; offset < all.size(); offset += MAX_BATCH) {
    const auto batch = all.subspan(offset, std::min(MAX_BATCH, all.size() - offset));
    const std::uint32_t sent = injector.send_input(batch);
    if (sent != batch.size()) {
      return std::unexpected(fmt::format("系统拒绝了输入注入（{}/{}）", sent, batch.size()));
    }
  }
  return {};
}

}  // namespace corvala
