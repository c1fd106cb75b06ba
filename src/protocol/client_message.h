#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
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

// The alternatives of a browser message; the variant index is the message kind.
namespace client {

struct Frame {
  bool operator==(const Frame&) const = default;
};
struct Stream {
  StreamFormat format = StreamFormat::Jpeg;
  bool operator==(const Stream&) const = default;
};
struct VideoReady {
  std::uint32_t generation = 0;
  bool operator==(const VideoReady&) const = default;
};
struct Ping {
  std::optional<std::uint64_t> client_time;
  bool operator==(const Ping&) const = default;
};
struct Control {
  bool enabled = false;
  std::optional<std::uint32_t> request_id;
  std::optional<std::uint32_t> generation;
  bool operator==(const Control&) const = default;
};
struct Release {
  bool operator==(const Release&) const = default;
};
struct Pointer {
  double x = 0;
  double y = 0;
  bool operator==(const Pointer&) const = default;
};
struct Button {
  double x = 0;
  double y = 0;
  std::uint8_t button = 0;
  bool down = false;
  std::uint8_t clicks = 0;
  bool operator==(const Button&) const = default;
};
struct Scroll {
  double dx = 0;
  double dy = 0;
  bool operator==(const Scroll&) const = default;
};
struct Key {
  std::string code;
  bool down = false;
  bool repeat = false;
  bool operator==(const Key&) const = default;
};
struct Text {
  std::string text;
  bool operator==(const Text&) const = default;
};

}  // namespace client

// One browser message: indices 0..5 are media/session requests, 6..10 input.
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
// one known "type" and only that alternative's members, each at most once and
// every required one present; integers without fraction, exponent or minus sign
// and within their width; null only for an optional member. Every refusal is
// INVALID_MESSAGE_TEXT.
std::expected<ClientMessage, std::string> parse_client_message(std::string_view text);

// The value checks; the first that fails gives its text.
std::expected<void, std::string> check_client_message(const ClientMessage& message);

// Pointer, button, scroll, key and text.
bool is_input(const ClientMessage& message);

// The desktop request of an input message: "type" plus every member under its
// wire name. A media/session message fails with INPUT_SERIALIZE_FAILED_TEXT.
std::expected<nlohmann::json, std::string> client_message_to_value(ClientMessage&& message);

}  // namespace corvala
