#pragma once

// A desktop request text read once into the typed request it names. The reader
// is lenient where the browser's messages are not: members it does not name are
// ignored, a number member that is absent or not a number counts as 0, a boolean
// counts as true only when it is the JSON value true, and an unknown or missing
// type is a request of its own ("未知桌面请求" when carried out).

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "protocol/client_message.h"

namespace corvala {

// "begin" and "stream": the same start sequence.
struct StartStreamRequest {
  // None for a format the host does not serve; an absent or non-string
  // "format" counts as "jpeg".
  std::optional<StreamFormat> format;
  // "begin" without any "format" member: the browser session's first request.
  bool from_browser = false;
};

struct EndRequest {};
struct StatusRequest {};
struct FrameRequest {};
struct VideoPacketRequest {};
struct ReleaseRequest {};

struct ControlRequest {
  bool enabled = false;
};

// Positions are 0..1 of the screen.
struct PointerRequest {
  double x = 0;
  double y = 0;
};

struct ButtonRequest {
  double x = 0;
  double y = 0;
  // A non-negative JSON integer modulo 256; anything else counts as 0.
  std::uint8_t button = 0;
  bool down = false;
};

struct ScrollRequest {
  double dx = 0;
  double dy = 0;
};

struct KeyRequest {
  std::optional<std::string> code;  // none when absent or not a string
  bool down = false;
  bool repeat = false;
};

struct TextRequest {
  std::optional<std::string> text;  // none when absent or not a string
};

struct UnknownRequest {};

// The requests that inject input, carried out only while control is on.
using InputRequest =
    std::variant<PointerRequest, ButtonRequest, ScrollRequest, KeyRequest, TextRequest>;

using DesktopRequest =
    std::variant<StartStreamRequest, EndRequest, StatusRequest, FrameRequest, VideoPacketRequest,
                 ControlRequest, ReleaseRequest, InputRequest, UnknownRequest>;

// The typed request, or the JSON reader's message when the text is not JSON
// (a text with bytes the JSON reader would not see is not JSON either).
std::expected<DesktopRequest, std::string> read_desktop_request(std::string_view text);

}  // namespace corvala
