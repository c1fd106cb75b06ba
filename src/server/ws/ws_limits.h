#pragma once

// The limits of a WebSocket session and what the socket reader hands over.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

namespace corvala {

// Bounds every Text and Binary message to the browser.
inline constexpr std::chrono::seconds SEND_TIMEOUT{3};
// Bounds the Close frame that ends a connection.
inline constexpr std::chrono::seconds CLOSE_TIMEOUT{1};
inline constexpr std::chrono::seconds SESSION_TICK{1};
inline constexpr std::chrono::seconds ACTIVITY_TIMEOUT{15};
inline constexpr std::chrono::seconds RATE_WINDOW{1};
inline constexpr std::uint32_t RATE_LIMIT_MESSAGES = 480;
inline constexpr std::uint32_t RATE_LIMIT_INPUT = 240;
inline constexpr std::uint32_t RATE_LIMIT_MEDIA = 240;
inline constexpr std::chrono::seconds VIDEO_LEASE{3};
inline constexpr std::chrono::seconds FORMAT_SWITCH_WINDOW{10};
inline constexpr std::uint32_t FORMAT_SWITCH_LIMIT = 4;
inline constexpr std::chrono::milliseconds JPEG_MIN_INTERVAL{50};
inline constexpr std::chrono::milliseconds HEVC_REQUEST_GAP{4};
inline constexpr std::size_t MAX_JPEG_FRAME_BYTES = 16'777'216;
inline constexpr std::size_t WS_MAX_MESSAGE_BYTES = 8192;
inline constexpr std::size_t WS_READ_BUFFER_BYTES = 8192;

// One item of the browser's side of the socket, as the reader hands it over.
struct WsIncoming {
  enum class Kind { Text, Binary, Ping, Pong, Close, End };
  Kind kind = Kind::End;
  std::string payload;
};

}  // namespace corvala
