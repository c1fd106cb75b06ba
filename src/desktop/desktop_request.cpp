#include "desktop/desktop_request.h"

#include <array>

#include <nlohmann/json.hpp>

#include "protocol/strict_json.h"

namespace corvala {
namespace {

using json = nlohmann::json;

double number_member(const json& object, const char* name) {
  auto it = object.find(name);
  return it != object.end() && it->is_number() ? it->get<double>() : 0.0;
}

bool true_member(const json& object, const char* name) {
  auto it = object.find(name);
  return it != object.end() && it->is_boolean() && it->get<bool>();
}

std::optional<std::string> string_member(const json& object, const char* name) {
  auto it = object.find(name);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::uint8_t button_index(const json& object) {
  auto it = object.find("button");
  if (it == object.end()) return 0;
  if (it->is_number_unsigned()) return static_cast<std::uint8_t>(it->get<std::uint64_t>() % 256);
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0) {
    return static_cast<std::uint8_t>(it->get<std::int64_t>() % 256);
  }
  return 0;
}

DesktopRequest start_stream(const json& object, bool begin) {
  StartStreamRequest request;
  const std::string format = string_member(object, "format").value_or("jpeg");
  if (format == "jpeg") request.format = StreamFormat::Jpeg;
  if (format == "hevc-fmp4") request.format = StreamFormat::HevcFmp4;
  request.from_browser = begin && !object.contains("format");
  return request;
}

const struct {
  std::string_view type;
  DesktopRequest (*read)(const json&);
} READERS[] = {
    {"begin", [](const json& o) { return start_stream(o, true); }},
    {"stream", [](const json& o) { return start_stream(o, false); }},
    {"end", [](const json&) -> DesktopRequest { return EndRequest{}; }},
    {"status", [](const json&) -> DesktopRequest { return StatusRequest{}; }},
    {"frame", [](const json&) -> DesktopRequest { return FrameRequest{}; }},
    {"video_packet", [](const json&) -> DesktopRequest { return VideoPacketRequest{}; }},
    {"control",
     [](const json& o) -> DesktopRequest { return ControlRequest{true_member(o, "enabled")}; }},
    {"release", [](const json&) -> DesktopRequest { return ReleaseRequest{}; }},
    {"pointer",
     [](const json& o) -> DesktopRequest {
       return InputRequest{PointerRequest{number_member(o, "x"), number_member(o, "y")}};
     }},
    {"button",
     [](const json& o) -> DesktopRequest {
       return InputRequest{ButtonRequest{number_member(o, "x"), number_member(o, "y"),
                                         button_index(o), true_member(o, "down")}};
     }},
    {"scroll",
     [](const json& o) -> DesktopRequest {
       return InputRequest{ScrollRequest{number_member(o, "dx"), number_member(o, "dy")}};
     }},
    {"key",
     [](const json& o) -> DesktopRequest {
       return InputRequest{KeyRequest{string_member(o, "code"), true_member(o, "down"),
                                      true_member(o, "repeat")}};
     }},
    {"text",
     [](const json& o) -> DesktopRequest {
       return InputRequest{TextRequest{string_member(o, "text")}};
     }},
};

}  // namespace

std::expected<DesktopRequest, std::string> read_desktop_request(std::string_view text) {
  if (hides_bytes_from_json_reader(text)) {
    return std::unexpected(std::string("NUL byte or leading byte-order mark: not a JSON text"));
  }
  json object;
  try {
    object = json::parse(text);
  } catch (const json::exception& error) {
    return std::unexpected(std::string(error.what()));
  }
  if (!object.is_object()) return UnknownRequest{};
  auto type = object.find("type");
  if (type == object.end() || !type->is_string()) return UnknownRequest{};
  const std::string& name = type->get_ref<const std::string&>();
  for (const auto& reader : READERS) {
    if (reader.type == name) return reader.read(object);
  }
  return UnknownRequest{};
}

}  // namespace corvala
