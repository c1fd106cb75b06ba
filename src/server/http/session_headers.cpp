#include "server/http/session_headers.h"

#include <algorithm>

#include "server/http/header_text.h"

namespace corvala {

bool is_same_origin(std::optional<std::string_view> host, std::optional<std::string_view> origin) {
  if (!host || !origin || !is_header_text(*host) || !is_header_text(*origin)) return false;
  return origin->size() == host->size() + 7 && origin->starts_with("http://") && origin->substr(7) == *host;
}

std::optional<std::string> read_session_cookie(std::span<const std::string_view> cookie_values) {
  std::optional<std::string> token;
  for (const std::string_view value : cookie_values) {
    if (!is_header_text(value)) return std::nullopt;
    std::size_t start = 0;
    while (start <= value.size()) {
      const auto end = std::min(value.find(';', start), value.size());
      std::string_view piece = value.substr(start, end - start);
      start = end + 1;
      while (!piece.empty() && (piece.front() == ' ' || piece.front() == '\t')) piece.remove_prefix(1);
      while (!piece.empty() && (piece.back() == ' ' || piece.back() == '\t')) piece.remove_suffix(1);
      const auto equals = piece.find('=');
      if (equals == std::string_view::npos || piece.substr(0, equals) != SESSION_COOKIE) continue;
      const auto candidate = piece.substr(equals + 1);
      const bool hex = candidate.size() == 64 &&
                       candidate.find_first_not_of("0123456789abcdefABCDEF") == std::string_view::npos;
      if (token || !hex) return std::nullopt;
      token = std::string(candidate);
    }
  }
  return token;
}

}  // namespace corvala
