#include "protocol/client_message.h"

#include <array>
#include <cmath>
#include <limits>
#include <type_traits>
#include <utility>

#include "common/utf8.h"
#include "protocol/strict_json.h"

namespace corvala {
namespace {

using nlohmann::json;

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

// ---- reading and writing --------------------------------------------------

std::optional<StreamFormat> parse_stream_format(std::string_view name) {
  if (name == "jpeg") return StreamFormat::Jpeg;
  if (name == "hevc-fmp4") return StreamFormat::HevcFmp4;
  return std::nullopt;
}

// One member read into its field, by the field's type.
void read_value(StrictObject& o, std::string_view name, double& out) { out = o.double_member(name); }
void read_value(StrictObject& o, std::string_view name, bool& out) { out = o.bool_member(name); }
void read_value(StrictObject& o, std::string_view name, std::string& out) { out = o.string_member(name); }
void read_value(StrictObject& o, std::string_view name, std::uint8_t& out) {
  out = static_cast<std::uint8_t>(o.unsigned_member(name, U8_MAX));
}
void read_value(StrictObject& o, std::string_view name, std::uint32_t& out) {
  out = static_cast<std::uint32_t>(o.unsigned_member(name, U32_MAX));
}
void read_value(StrictObject& o, std::string_view name, std::optional<std::uint32_t>& out) {
  const auto value = o.optional_unsigned_member(name, U32_MAX);
  out = value ? std::optional<std::uint32_t>(static_cast<std::uint32_t>(*value)) : std::nullopt;
}
void read_value(StrictObject& o, std::string_view name, std::optional<std::uint64_t>& out) {
  out = o.optional_unsigned_member(name, U64_MAX);
}
void read_value(StrictObject& o, std::string_view name, StreamFormat& out) {
  const auto format = parse_stream_format(o.string_member(name));
  if (!format) o.refuse();
  out = format.value_or(StreamFormat::Jpeg);
}

// One field written under its wire name; an absent optional is left out.
template <class Value>
void write_value(json& out, std::string_view name, const Value& value) {
  out[std::string(name)] = value;
}
template <class Value>
void write_value(json& out, std::string_view name, const std::optional<Value>& value) {
  if (value) out[std::string(name)] = *value;
}
// Only input reaches the desktop today, but the writer covers every kind.
[[maybe_unused]] void write_value(json& out, std::string_view name, StreamFormat value) {
  out[std::string(name)] = stream_format_name(value);
}

// The kind's members when `value` holds exactly those beside "type"; o.ok()
// tells whether they were acceptable.
template <class Kind>
std::optional<Kind> read_kind(const json& value) {
  auto object = std::apply(
      [&value](const auto&... members) {
        return StrictObject::open(value, {std::string_view("type"), members.name...});
      },
      Kind::members());
  if (!object) return std::nullopt;
  Kind kind;
  std::apply([&](const auto&... members) { (read_value(*object, members.name, kind.*members.field), ...); },
             Kind::members());
  if (!object->ok()) return std::nullopt;
  return kind;
}

template <class Kind>
json write_kind(const Kind& kind) {
  json out = json::object();
  out["type"] = Kind::TYPE;
  std::apply([&](const auto&... members) { (write_value(out, members.name, kind.*members.field), ...); },
             Kind::members());
  return out;
}

// Reads the kind whose TYPE is `type`, trying the alternatives in order.
template <std::size_t... I>
std::optional<ClientMessage> read_message(std::string_view type, const json& value, std::index_sequence<I...>) {
  std::optional<ClientMessage> message;
  const auto try_kind = [&]<std::size_t N>() {
    using Kind = std::variant_alternative_t<N, ClientMessage>;
    if (Kind::TYPE != type) return false;
    if (auto kind = read_kind<Kind>(value)) message.emplace(std::in_place_index<N>, std::move(*kind));
    return true;
  };
  (try_kind.template operator()<I>() || ...);
  return message;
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
  if (utf8_character_count(text) > TEXT_LIMIT_CHARS) return false;
  return text.find('\0') == std::string_view::npos;
}

}  // namespace

std::string_view stream_format_name(StreamFormat format) {
  return format == StreamFormat::HevcFmp4 ? "hevc-fmp4" : "jpeg";
}

namespace client {

CheckResult Ping::check() const {
  if (client_time && *client_time > MAX_SAFE_INTEGER) return fail(CLIENT_TIME_TEXT);
  return {};
}

CheckResult Control::check() const {
  if (request_id && *request_id == 0) return fail(REQUEST_ID_TEXT);
  if (generation && *generation == 0) return fail(GENERATION_TEXT);
  return {};
}

CheckResult Pointer::check() const {
  if (!is_fraction(x) || !is_fraction(y)) return fail(COORDINATE_TEXT);
  return {};
}

CheckResult Button::check() const {
  if (!is_fraction(x) || !is_fraction(y)) return fail(COORDINATE_TEXT);
  if (button > 2) return fail(BUTTON_TEXT);
  if (clicks < 1 || clicks > 3) return fail(BUTTON_TEXT);
  return {};
}

CheckResult Scroll::check() const {
  const bool ok = std::abs(dx) <= SCROLL_LIMIT && std::abs(dy) <= SCROLL_LIMIT;
  if (!ok) return fail(SCROLL_TEXT);
  return {};
}

CheckResult Key::check() const {
  if (!is_supported_key_code(code)) return fail(KEY_TEXT);
  return {};
}

CheckResult Text::check() const {
  if (!is_within_text_limit(text)) return fail(TEXT_LIMIT_TEXT);
  return {};
}

}  // namespace client

std::expected<ClientMessage, std::string> parse_client_message(std::string_view text) {
  const auto value = read_strict_json(text);
  if (!value || !value->is_object()) return refused();
  const auto type = value->find("type");
  if (type == value->end() || !type->is_string()) return refused();
  auto message = read_message(type->get_ref<const std::string&>(), *value,
                              std::make_index_sequence<std::variant_size_v<ClientMessage>>());
  if (!message) return refused();
  return std::move(*message);
}

std::expected<void, std::string> check_client_message(const ClientMessage& message) {
  return std::visit(
      [](const auto& kind) -> std::expected<void, std::string> {
        if constexpr (requires { kind.check(); }) {
          return kind.check();
        } else {
          return {};
        }
      },
      message);
}

bool is_input(const ClientMessage& message) {
  return std::visit([](const auto& kind) { return std::decay_t<decltype(kind)>::INPUT; }, message);
}

std::expected<nlohmann::json, std::string> client_message_to_value(const ClientMessage& message) {
  return std::visit(
      [](const auto& kind) -> std::expected<nlohmann::json, std::string> {
        if constexpr (client::InputKind<std::decay_t<decltype(kind)>>) {
          return write_kind(kind);
        } else {
          return fail(INPUT_SERIALIZE_FAILED_TEXT);
        }
      },
      message);
}

}  // namespace corvala
