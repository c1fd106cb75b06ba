// The desktop request reader. A text with a NUL byte or a leading byte-order mark
// is refused; any other text is refused exactly when it is not JSON. A JSON text
// names the request of its "type" (anything else is the unknown request). What
// the host sends it, an input message the browser's strict reader accepted and
// wrote out again, reads as the same request with the same values, and so does
// the browser's text itself.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include <nlohmann/json.hpp>

#include "desktop/desktop_request.h"
#include "protocol/client_message.h"
#include "protocol/strict_json.h"

namespace {

using namespace corvala;

// The alternative a "type" names, as its index in DesktopRequest.
std::size_t named_alternative(const nlohmann::json& value) {
  constexpr std::size_t UNKNOWN = std::variant_size_v<DesktopRequest> - 1;
  if (!value.is_object() || !value.contains("type") || !value["type"].is_string()) return UNKNOWN;
  const auto& type = value["type"].get_ref<const std::string&>();
  if (type == "begin" || type == "stream") return 0;
  const std::string_view plain[] = {"end", "status", "frame", "video_packet", "control", "release"};
  for (std::size_t i = 0; i < std::size(plain); ++i) {
    if (type == plain[i]) return i + 1;
  }
  for (const std::string_view input : {"pointer", "button", "scroll", "key", "text"}) {
    if (type == input) return 7;
  }
  return UNKNOWN;
}

bool same_input(const client::Pointer& m, const InputRequest& r) {
  const auto* p = std::get_if<PointerRequest>(&r);
  return p && p->x == m.x && p->y == m.y;
}
bool same_input(const client::Button& m, const InputRequest& r) {
  const auto* b = std::get_if<ButtonRequest>(&r);
  return b && b->x == m.x && b->y == m.y && b->button == m.button && b->down == m.down;
}
bool same_input(const client::Scroll& m, const InputRequest& r) {
  const auto* s = std::get_if<ScrollRequest>(&r);
  return s && s->dx == m.dx && s->dy == m.dy;
}
bool same_input(const client::Key& m, const InputRequest& r) {
  const auto* k = std::get_if<KeyRequest>(&r);
  return k && k->code == m.code && k->down == m.down && k->repeat == m.repeat;
}
bool same_input(const client::Text& m, const InputRequest& r) {
  const auto* t = std::get_if<TextRequest>(&r);
  return t && t->text == m.text;
}

// Whether `text` reads as the input request of the browser's `message`.
bool reads_as(std::string_view text, const ClientMessage& message) {
  const auto request = read_desktop_request(text);
  if (!request) return false;
  const auto* input = std::get_if<InputRequest>(&*request);
  if (!input) return false;
  return std::visit(
      [&](const auto& kind) {
        if constexpr (client::InputKind<std::decay_t<decltype(kind)>>) {
          return same_input(kind, *input);
        } else {
          return false;
        }
      },
      message);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto request = read_desktop_request(text);
  if (text.find('\0') != std::string_view::npos || text.starts_with("\xEF\xBB\xBF")) {
    if (request) std::abort();
    return 0;
  }
  if (request.has_value() != nlohmann::json::accept(text)) std::abort();
  if (!request) {
    if (request.error().empty()) std::abort();
    return 0;
  }
  if (request->index() != named_alternative(nlohmann::json::parse(text))) std::abort();

  const auto message = parse_client_message(text);
  if (!message || !is_input(*message) || !check_client_message(*message)) return 0;
  const auto sent = client_message_to_value(*message);
  if (!sent || !reads_as(sent->dump(), *message) || !reads_as(text, *message)) std::abort();
  return 0;
}
