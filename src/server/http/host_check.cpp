#include "server/http/host_check.h"

#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/address_v6.hpp>
#include <string>

#include "server/http/header_text.h"

namespace corvala {

namespace asio = boost::asio;

bool is_lan_address(const asio::ip::address& address) {
  if (address.is_v4()) {
    const auto b = address.to_v4().to_bytes();
    return b[0] == 10 || b[0] == 127 || (b[0] == 172 && (b[1] & 0xF0) == 16) || (b[0] == 192 && b[1] == 168) ||
           (b[0] == 169 && b[1] == 254) || (b[0] == 100 && (b[1] & 0xC0) == 64);
  }
  const auto v6 = address.to_v6();
  const auto b = v6.to_bytes();
  return v6.is_loopback() || (b[0] & 0xFE) == 0xFC || (b[0] == 0xFE && (b[1] & 0xC0) == 0x80);
}

namespace {

bool all_digits(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// One or more digits whose value fits `max`; leading zeros allowed.
std::optional<std::uint64_t> decimal(std::string_view text, std::uint64_t max) {
  if (!all_digits(text)) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    value = value * 10 + static_cast<unsigned>(c - '0');
    if (value > max) return std::nullopt;
  }
  return value;
}

// a.b.c.d with octets of one to three digits, no leading zero but a lone 0.
std::optional<asio::ip::address_v4> strict_ipv4(std::string_view text) {
  asio::ip::address_v4::bytes_type bytes{};
  for (int i = 0; i < 4; ++i) {
    const auto dot = text.find('.');
    const bool last = i == 3;
    if (last != (dot == std::string_view::npos)) return std::nullopt;
    const auto octet = text.substr(0, last ? text.size() : dot);
    if (octet.empty() || octet.size() > 3 || (octet.size() > 1 && octet[0] == '0')) return std::nullopt;
    const auto value = decimal(octet, 255);
    if (!value) return std::nullopt;
    bytes[static_cast<std::size_t>(i)] = static_cast<unsigned char>(*value);
    if (!last) text.remove_prefix(dot + 1);
  }
  return asio::ip::address_v4(bytes);
}

bool address_allowed(const asio::ip::address& address, bool lan) {
  const bool loopback = address.is_v4() ? address.to_v4().to_bytes()[0] == 127 : address.to_v6().is_loopback();
  return loopback || (lan && is_lan_address(address));
}

// "[address%zone]:port" with the zone optional and numeric.
bool ipv6_host_ok(std::string_view value, std::uint16_t port, bool lan) {
  const auto close = value.find(']');
  if (close == std::string_view::npos || value.substr(close + 1, 1) != ":") return false;
  const auto given_port = decimal(value.substr(close + 2), 65535);
  if (!given_port || *given_port != port) return false;
  auto inside = value.substr(1, close - 1);
  if (const auto percent = inside.find('%'); percent != std::string_view::npos) {
    if (!decimal(inside.substr(percent + 1), 0xFFFFFFFFu)) return false;
    inside = inside.substr(0, percent);
  }
  if (inside.find_first_not_of("0123456789abcdefABCDEF:.") != std::string_view::npos) return false;
  boost::system::error_code error;
  const auto address = asio::ip::make_address_v6(std::string(inside), error);
  if (error) return false;
  // The dotted tail of a mixed form follows the strict octet rule as well.
  if (const auto dot = inside.find('.'); dot != std::string_view::npos) {
    if (!strict_ipv4(inside.substr(inside.rfind(':') + 1))) return false;
  }
  return address_allowed(asio::ip::address(address), lan);
}

}  // namespace

bool host_ok(std::optional<std::string_view> host, std::uint16_t port, bool lan) {
  if (!host || !is_header_text(*host)) return false;
  const std::string_view value = *host;
  const std::string localhost = "localhost:" + std::to_string(port);
  if (ascii_lower(value) == localhost) return true;
  if (value.starts_with('[')) return ipv6_host_ok(value, port, lan);
  const auto colon = value.find(':');
  if (colon == std::string_view::npos) return false;
  const auto address = strict_ipv4(value.substr(0, colon));
  const auto given_port = decimal(value.substr(colon + 1), 65535);
  if (!address || !given_port || *given_port != port) return false;
  return address_allowed(asio::ip::address(*address), lan);
}

bool peer_ok(const asio::ip::address& peer, bool lan) { return address_allowed(peer, lan); }

}  // namespace corvala
