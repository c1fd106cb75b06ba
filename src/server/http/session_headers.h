#pragma once

// The login's header readers, the same-origin check and the session cookie, as
// plain string code (no HTTP library), so that the fuzz build compiles them alone.

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace corvala {

inline constexpr std::string_view SESSION_COOKIE = "pebbleton_session";

// Both "host" and "origin" present, visible ASCII, and origin == "http://" + host.
bool is_same_origin(std::optional<std::string_view> host, std::optional<std::string_view> origin);

// The token of the one pebbleton_session cookie among the Cookie header values,
// in the order they came, or none (bad bytes, a second cookie of that name, a
// value that is not 64 hex digits).
std::optional<std::string> read_session_cookie(std::span<const std::string_view> cookie_values);

}  // namespace corvala
