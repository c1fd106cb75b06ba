// The login body reader. The input is a Content-Type value, a newline, then the
// body. The content type answer ignores letter case and a charset parameter. The
// body gives a password exactly when it is one JSON text holding an object whose
// one member is "password" with a string (the strict reader, which refuses
// duplicate members and bytes the JSON reader would not see, is the reference);
// that password, written again, reads back the same. Every refusal is 400 for a
// body that is not JSON, or 422 with its line and column.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "protocol/strict_json.h"
#include "server/http/header_text.h"
#include "server/http/login_body.h"

namespace {

std::string ascii_upper(std::string_view text) {
  std::string upper(text);
  for (auto& c : upper) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return upper;
}

void check_content_type(std::string_view value) {
  using corvala::is_json_content_type;
  const bool json = is_json_content_type(value);
  if (json && !corvala::is_header_text(value)) std::abort();
  if (is_json_content_type(ascii_upper(value)) != json) std::abort();
  if (value.find(';') == std::string_view::npos &&
      is_json_content_type(std::string(value) + "; charset=utf-8") != json) {
    std::abort();
  }
}

// The password of a body that is exactly {"password": string}, by the strict reader.
std::optional<std::string> reference_password(std::string_view body) {
  const auto value = corvala::read_strict_json(body);
  if (!value || !value->is_object() || value->size() != 1) return std::nullopt;
  const auto password = value->find("password");
  if (password == value->end() || !password->is_string()) return std::nullopt;
  return password->get<std::string>();
}

bool ends_with_position(std::string_view text, std::size_t body_size) {
  const auto at = text.rfind(" at line ");
  const auto column = text.rfind(" column ");
  if (at == std::string_view::npos || column == std::string_view::npos || column < at) return false;
  const auto line_digits = text.substr(at + 9, column - at - 9);
  const auto column_digits = text.substr(column + 8);
  const auto digits = [](std::string_view t) {
    return !t.empty() && t.size() < 12 && t.find_first_not_of("0123456789") == std::string_view::npos;
  };
  return digits(line_digits) && digits(column_digits) && std::stoull(std::string(line_digits)) >= 1 &&
         std::stoull(std::string(column_digits)) <= body_size;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto newline = input.find('\n');
  check_content_type(input.substr(0, newline));
  if (newline == std::string_view::npos) return 0;
  const std::string_view body = input.substr(newline + 1);

  const auto decoded = corvala::decode_login(body);
  const auto expected = reference_password(body);
  if (decoded.has_value() != expected.has_value()) std::abort();
  if (decoded) {
    if (decoded->view() != *expected) std::abort();
    const auto again = corvala::decode_login(nlohmann::json{{"password", *expected}}.dump());
    if (!again || again->view() != *expected) std::abort();
    return 0;
  }
  const auto& refusal = decoded.error();
  if (refusal.status == 400) {
    if (!refusal.text.starts_with("Failed to parse the request body as JSON: ")) std::abort();
    // A JSON text is never called unreadable.
    if (corvala::read_strict_json(body)) std::abort();
  } else if (refusal.status == 422) {
    if (!refusal.text.starts_with("Failed to deserialize the JSON body into the target type: ")) std::abort();
    if (!ends_with_position(refusal.text, body.size())) std::abort();
  } else {
    std::abort();
  }
  return 0;
}
