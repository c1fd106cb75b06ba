#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>

#include <nlohmann/json.hpp>

namespace corvala {

// The picture format of a session, named on the wire by stream_format_name.
enum class StreamFormat : std::uint8_t {
  Jpeg = 0,
  HevcFmp4 = 1,
};

// "jpeg" or "hevc-fmp4".
std::string_view stream_format_name(StreamFormat format);

// The kinds of browser message. Each kind says, in one place, its wire "type"
// (TYPE), whether it is input for the desktop (INPUT), and its members with
// their wire names (members()); the reader and the writer follow from those.
// A kind with value checks has check(), the first failing check's text.
namespace client {

// One member of a kind: its wire name and the field that holds it.
template <class Kind, class Value>
struct Member {
  std::string_view name;
  Value Kind::*field;
};

template <class Kind, class Value>
constexpr Member<Kind, Value> member(std::string_view name, Value Kind::*field) {
  return {name, field};
}

using CheckResult = std::expected<void, std::string>;

struct Frame {
  static constexpr std::string_view TYPE = "frame";
  static constexpr bool INPUT = false;
  static constexpr auto members() { return std::tuple{}; }
  bool operator==(const Frame&) const = default;
};

struct Stream {
  StreamFormat format = StreamFormat::Jpeg;

  static constexpr std::string_view TYPE = "stream";
  static constexpr bool INPUT = false;
  static constexpr auto members() { return std::tuple{member("format", &Stream::format)}; }
  bool operator==(const Stream&) const = default;
};

struct VideoReady {
  std::uint32_t generation = 0;

  static constexpr std::string_view TYPE = "video_ready";
  static constexpr bool INPUT = false;
  static constexpr auto members() { return std::tuple{member("generation", &VideoReady::generation)}; }
  bool operator==(const VideoReady&) const = default;
};

struct Ping {
  std::optional<std::uint64_t> client_time;

  static constexpr std::string_view TYPE = "ping";
  static constexpr bool INPUT = false;
  static constexpr auto members() { return std::tuple{member("clientTime", &Ping::client_time)}; }
  CheckResult check() const;
  bool operator==(const Ping&) const = default;
};

struct Control {
  bool enabled = false;
  std::optional<std::uint32_t> request_id;
  std::optional<std::uint32_t> generation;

  static constexpr std::string_view TYPE = "control";
  static constexpr bool INPUT = false;
  static constexpr auto members() {
    return std::tuple{member("enabled", &Control::enabled), member("requestId", &Control::request_id),
                      member("generation", &Control::generation)};
  }
  CheckResult check() const;
  bool operator==(const Control&) const = default;
};

struct Release {
  static constexpr std::string_view TYPE = "release";
  static constexpr bool INPUT = false;
  static constexpr auto members() { return std::tuple{}; }
  bool operator==(const Release&) const = default;
};

struct Pointer {
  double x = 0;
  double y = 0;

  static constexpr std::string_view TYPE = "pointer";
  static constexpr bool INPUT = true;
  static constexpr auto members() { return std::tuple{member("x", &Pointer::x), member("y", &Pointer::y)}; }
  CheckResult check() const;
  bool operator==(const Pointer&) const = default;
};

struct Button {
  double x = 0;
  double y = 0;
  std::uint8_t button = 0;
  bool down = false;
  std::uint8_t clicks = 0;

  static constexpr std::string_view TYPE = "button";
  static constexpr bool INPUT = true;
  static constexpr auto members() {
    return std::tuple{member("x", &Button::x), member("y", &Button::y), member("button", &Button::button),
                      member("down", &Button::down), member("clicks", &Button::clicks)};
  }
  CheckResult check() const;
  bool operator==(const Button&) const = default;
};

struct Scroll {
  double dx = 0;
  double dy = 0;

  static constexpr std::string_view TYPE = "scroll";
  static constexpr bool INPUT = true;
  static constexpr auto members() { return std::tuple{member("dx", &Scroll::dx), member("dy", &Scroll::dy)}; }
  CheckResult check() const;
  bool operator==(const Scroll&) const = default;
};

struct Key {
  std::string code;
  bool down = false;
  bool repeat = false;

  static constexpr std::string_view TYPE = "key";
  static constexpr bool INPUT = true;
  static constexpr auto members() {
    return std::tuple{member("code", &Key::code), member("down", &Key::down), member("repeat", &Key::repeat)};
  }
  CheckResult check() const;
  bool operator==(const Key&) const = default;
};

struct Text {
  std::string text;

  static constexpr std::string_view TYPE = "text";
  static constexpr bool INPUT = true;
  static constexpr auto members() { return std::tuple{member("text", &Text::text)}; }
  CheckResult check() const;
  bool operator==(const Text&) const = default;
};

// The kinds the desktop receives as input requests.
template <class Kind>
concept InputKind = Kind::INPUT;

}  // namespace client

// One browser message.
using ClientMessage =
    std::variant<client::Frame, client::Stream, client::VideoReady, client::Ping, client::Control,
                 client::Release, client::Pointer, client::Button, client::Scroll, client::Key,
                 client::Text>;

// The one text every refused message ends a session with.
inline constexpr std::string_view INVALID_MESSAGE_TEXT = "控制消息无效";
inline constexpr std::string_view INPUT_SERIALIZE_FAILED_TEXT = "输入序列化失败";

// A text message holds at most this many UTF-8 bytes and characters.
inline constexpr std::size_t TEXT_LIMIT_BYTES = 6000;
inline constexpr std::size_t TEXT_LIMIT_CHARS = 2000;

// Reads one message text strictly: one JSON object (white space around it) with
// one known "type" and only that kind's members, each at most once and every
// required one present; integers without fraction, exponent or minus sign and
// within their width; null only for an optional member. Every refusal is
// INVALID_MESSAGE_TEXT.
std::expected<ClientMessage, std::string> parse_client_message(std::string_view text);

// The value checks; the first that fails gives its text.
std::expected<void, std::string> check_client_message(const ClientMessage& message);

// Pointer, button, scroll, key and text.
bool is_input(const ClientMessage& message);

// The desktop request of an input message: "type" plus every member under its
// wire name. A media/session message fails with INPUT_SERIALIZE_FAILED_TEXT.
std::expected<nlohmann::json, std::string> client_message_to_value(const ClientMessage& message);

}  // namespace corvala
