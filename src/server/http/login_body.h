#pragma once

// The JSON body reader of "/api/login": the content type, the size limit and
// the Login object {"password": text}, with the plain-text refusals a browser
// gets for a body it cannot read.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "common/secret_string.h"

namespace corvala {

struct BodyRefusal {
  unsigned status = 400;
  std::string text;
};

inline constexpr std::string_view CONTENT_TYPE_REFUSAL = "Expected request with `Content-Type: application/json`";
inline constexpr std::string_view BODY_TOO_LARGE_REFUSAL = "Failed to buffer the request body: length limit exceeded";

// application/json or application/...+json, parameters allowed.
bool is_json_content_type(std::optional<std::string_view> content_type);

// "Failed to buffer the request body: " + description.
BodyRefusal body_read_refusal(std::string_view description);

// Decodes the body as a Login: exactly one member "password" holding a string.
// Not JSON, or anything after the value: 400; JSON of another shape: 422.
std::expected<SecretString, BodyRefusal> decode_login(std::string_view body);

}  // namespace corvala
