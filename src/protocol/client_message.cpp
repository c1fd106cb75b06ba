#include "protocol/client_message.h"

#include <array>
#include <cmath>
#include <limits>

#include "protocol/strict_json.h"

namespace corvala {
namespace {

using nlohmann::json;

constexpr std::array<std::string_view, 11> TYPE_NAMES = {
    "frame", "stream", "video_ready", "ping", "control", "release",
    "pointer", "button", "scroll", "key", "text"};
constexpr std::size_t FIRST_INPUT_INDEX = 6;

constexpr double SCROLL_LIMIT = 120.0;

constexpr std::string_view CLIENT_TIME_TEXT = "客户端时间戳无效";
constexpr std::string_view REQUEST_ID_TEXT = "控制请求编号无效";
constexpr std::string_view GENERATION_TEXT = "控制视频代次无效";
constexpr std::string_view COORDINATE_TEXT = "坐标必须在 0 到 1 之间";
constexpr std::string_view BUTTON_TEXT = "不支持此鼠标按钮";
constexpr std::string_view SCROLL_TEXT = "滚动超出范围";
constexpr std::string_view KEY_TEXT = "不支持此按键";
constexpr std::string_view TEXT_LIMIT_TEXT = "文本最多 2000 字 / 6000 UTF-8 字节，且不能含空字符";

// The named keys the desktop can press, beside KeyA..KeyZ, Digit0..Digit9 and F1..F12.
constexpr std::array<std::string_view, 33> NAMED_KEY_CODES = {
    "Enter",       "Escape",     "Backspace",  "Tab",        "Space",        "Minus",
    "Equal",       "BracketLeft", "BracketRight", "Backslash", "Semicolon",   "Quote",
    "Backquote",   "Comma",      "Period",     "Slash",      "ArrowLeft",    "ArrowRight",
    "ArrowUp",     "ArrowDown",  "Home",       "End",        "PageUp",       "PageDown",
    "Delete",      "ShiftLeft",  "ShiftRight", "ControlLeft", "ControlRight", "AltLeft",
    "AltRight",    "MetaLeft",   "MetaRight"};

std::unexpected<std::string> refused() { return std::unexpected(std::string(INVALID_MESSAGE_TEXT)); }
std::unexpected<std::string> fail(std::string_view text) { return std::unexpected(std::string(text)); }

// ---- reading -------------------------------------------------------------

std::optional<StreamFormat> parse_stream_format(std::string_view name) {
  if (name == "jpeg") return StreamFormat::Jpeg;
  if (name == "hevc-fmp4") return StreamFormat::HevcFmp4;
  return std::nullopt;
}

std::optional<std::uint32_t> optional_u32(StrictObject& o, std::string_view name) {
  const auto value = o.optional_unsigned_member(name, U32_MAX);
  if (!value) return std::nullopt;
  return static_cast<std::uint32_t>(*value);
}

// Reads the members of alternative `index`; o.ok() tells whether they were acceptable.
ClientMessage read_members(std::size_t index, StrictObject& o) {
  switch (index) {
    case 0:
      return client::Frame{};
    case 1: {
      const auto format = parse_stream_format(o.string_member("format"));
      if (!format) o.refuse();
      return client::Stream{format.value_or(StreamFormat::Jpeg)};
    }
    case 2:
      return client::VideoReady{static_cast<std::uint32_t>(o.unsigned_member("generation", U32_MAX))};
    case 3:
      return client::Ping{o.optional_unsigned_member("clientTime", U64_MAX)};
    case 4: {
      client::Control control;
      control.enabled = o.bool_member("enabled");
      control.request_id = optional_u32(o, "requestId");
      control.generation = optional_u32(o, "generation");
      return control;
    }
    case 5:
      return client::Release{};
    case 6:
      return client::Pointer{o.double_member("x"), o.double_member("y")};
    case 7: {
      client::Button button;
      button.x = o.double_member("x");
      button.y = o.double_member("y");
      button.button = static_cast<std::uint8_t>(o.unsigned_member("button", U8_MAX));
      button.down = o.bool_member("down");
      button.clicks = static_cast<std::uint8_t>(o.unsigned_member("clicks", U8_MAX));
      return button;
    }
    case 8:
      return client::Scroll{o.double_member("dx"), o.double_member("dy")};
    case 9: {
      client::Key key;
      key.code = o.string_member("code");
      key.down = o.bool_member("down");
      key.repeat = o.bool_member("repeat");
      return key;
    }
    default:
      return client::Text{o.string_member("text")};
  }
}

std::optional<StrictObject> open_alternative(std::size_t index, const json& value) {
  switch (index) {
    case 0:
    case 5: return StrictObject::open(value, {"type"});
    case 1: return StrictObject::open(value, {"type", "format"});
    case 2: return StrictObject::open(value, {"type", "generation"});
    case 3: return StrictObject::open(value, {"type", "clientTime"});
    case 4: return StrictObject::open(value, {"type", "enabled", "requestId", "generation"});
    case 6: return StrictObject::open(value, {"type", "x", "y"});
    case 7: return StrictObject::open(value, {"type", "x", "y", "button", "down", "clicks"});
    case 8: return StrictObject::open(value, {"type", "dx", "dy"});
    case 9: return StrictObject::open(value, {"type", "code", "down", "repeat"});
    default: return StrictObject::open(value, {"type", "text"});
  }
}

std::optional<std::size_t> type_index(const json& object) {
  const auto type = object.find("type");
  if (type == object.end() || !type->is_string()) return std::nullopt;
  const auto& name = type->get_ref<const std::string&>();
  for (std::size_t i = 0; i < TYPE_NAMES.size(); ++i) {
    if (TYPE_NAMES[i] == name) return i;
  }
  return std::nullopt;
}

// ---- checks --------------------------------------------------------------

bool is_fraction(double v) { return v >= 0.0 && v <= 1.0; }

bool is_supported_key_code(std::string_view code) {
  const auto is_upper = [](char c) { return c >= 'A' && c <= 'Z'; };
  const auto is_digit = [](char c) { return c >= '0' && c <= '9'; };
  if (code.size() == 4 && code.starts_with("Key")) return is_upper(code[3]);
  if (code.size() == 6 && code.starts_with("Digit")) return is_digit(code[5]);
  if (code.size() >= 2 && code.size() <= 3 && code[0] == 'F' && code[1] != '0') {
    int number = 0;
    for (char c : code.substr(1)) {
      if (!is_digit(c)) return false;
      number = number * 10 + (c - '0');
    }
    return number >= 1 && number <= 12;
  }
  for (std::string_view named : NAMED_KEY_CODES) {
    if (named == code) return true;
  }
  return false;
}

bool is_within_text_limit(std::string_view text) {
  if (text.size() > TEXT_LIMIT_BYTES) return false;
  std::size_t chars = 0;
  for (char c : text) {
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++chars;
  }
  if (chars > TEXT_LIMIT_CHARS) return false;
  return text.find('\0') == std::string_view::npos;
}

std::expected<void, std::string> check_button(const client::Button& b) {
  if (!is_fraction(b.x) || !is_fraction(b.y)) return fail(COORDINATE_TEXT);
  if (b.button > 2) return fail(BUTTON_TEXT);
  if (b.clicks < 1 || b.clicks > 3) return fail(BUTTON_TEXT);
  return {};
}

std::expected<void, std::string> check_control(const client::Control& c) {
  if (c.request_id && *c.request_id == 0) return fail(REQUEST_ID_TEXT);
  if (c.generation && *c.generation == 0) return fail(GENERATION_TEXT);
  return {};
}

}  // namespace

std::string_view stream_format_name(StreamFormat format) {
  return format == StreamFormat::HevcFmp4 ? "hevc-fmp4" : "jpeg";
}

std::expected<ClientMessage, std::string> parse_client_message(std::string_view text) {
  const auto value = read_strict_json(text);
  if (!value || !value->is_object()) return refused();
  const auto index = type_index(*value);
  if (!index) return refused();
  auto object = open_alternative(*index, *value);
  if (!object) return refused();
  ClientMessage message = read_members(*index, *object);
  if (!object->ok()) return refused();
  return message;
}

std::expected<void, std::string> check_client_message(const ClientMessage& message) {
  if (const auto* ping = std::get_if<client::Ping>(&message)) {
    if (ping->client_time && *ping->client_time > MAX_SAFE_INTEGER) return fail(CLIENT_TIME_TEXT);
  } else if (const auto* control = std::get_if<client::Control>(&message)) {
    return check_control(*control);
  } else if (const auto* pointer = std::get_if<client::Pointer>(&message)) {
    if (!is_fraction(pointer->x) || !is_fraction(pointer->y)) return fail(COORDINATE_TEXT);
  } else if (const auto* button = std::get_if<client::Button>(&message)) {
    return check_button(*button);
  } else if (const auto* scroll = std::get_if<client::Scroll>(&message)) {
    const bool ok = std::abs(scroll->dx) <= SCROLL_LIMIT && std::abs(scroll->dy) <= SCROLL_LIMIT;
    if (!ok) return fail(SCROLL_TEXT);
  } else if (const auto* key = std::get_if<client::Key>(&message)) {
    if (!is_supported_key_code(key->code)) return fail(KEY_TEXT);
  } else if (const auto* text = std::get_if<client::Text>(&message)) {
    if (!is_within_text_limit(text->text)) return fail(TEXT_LIMIT_TEXT);
  }
  return {};
}

bool is_input(const ClientMessage& message) { return message.index() >= FIRST_INPUT_INDEX; }

std::expected<nlohmann::json, std::string> client_message_to_value(ClientMessage&& message) {
  if (!is_input(message)) return fail(INPUT_SERIALIZE_FAILED_TEXT);
  json out = json::object();
  out["type"] = TYPE_NAMES[message.index()];
  if (auto* pointer = std::get_if<client::Pointer>(&message)) {
    out["x"] = pointer->x;
    out["y"] = pointer->y;
  } else if (auto* button = std::get_if<client::Button>(&message)) {
    out["x"] = button->x;
    out["y"] = button->y;
    out["button"] = button->button;
    out["down"] = button->down;
    out["clicks"] = button->clicks;
  } else if (auto* scroll = std::get_if<client::Scroll>(&message)) {
    out["dx"] = scroll->dx;
    out["dy"] = scroll->dy;
  } else if (auto* key = std::get_if<client::Key>(&message)) {
    out["code"] = std::move(key->code);
    out["down"] = key->down;
    out["repeat"] = key->repeat;
  } else if (auto* text = std::get_if<client::Text>(&message)) {
    out["text"] = std::move(text->text);
  }
  return out;
}

}  // namespace corvala
