// The same-origin check of login, logout and the WebSocket upgrade. The input is
// the Host value, a newline, then the Origin value (no newline: no Origin).
// Same origin means the Origin is "http://" + Host byte for byte; a Host the
// request guard admits is always same-origin with the page it serves; the origin
// with anything added, or another scheme, is not.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "server/http/host_check.h"
#include "server/http/session_headers.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using corvala::is_same_origin;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto newline = input.find('\n');
  const std::string_view host = input.substr(0, newline);
  const std::optional<std::string_view> origin =
      newline == std::string_view::npos ? std::nullopt : std::optional(input.substr(newline + 1));

  const bool same = is_same_origin(host, origin);
  if (!origin && same) std::abort();
  if (is_same_origin(std::nullopt, origin) || is_same_origin(std::nullopt, std::nullopt)) std::abort();
  if (same && *origin != "http://" + std::string(host)) std::abort();
  if (same) {
    const std::string page(*origin);
    if (is_same_origin(host, page + "/") || is_same_origin(host, "https" + page.substr(4))) std::abort();
  }

  for (const bool lan : {false, true}) {
    if (corvala::host_ok(host, 8787, lan) && !is_same_origin(host, "http://" + std::string(host))) std::abort();
  }
  return 0;
}
