// The Host check against a second reading of its rule built on the C library's
// address parser: "localhost:PORT" in any case, a dotted quad without leading
// zeros, or "[IPv6%zone]:PORT" with a numeric 32-bit zone; a decimal port (leading
// zeros allowed) naming exactly the server's port; the address loopback, or in
// the LAN ranges when the LAN is on. Turning the LAN on never refuses more.
#include <arpa/inet.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "server/http/header_text.h"
#include "server/http/host_check.h"

namespace {

using boost::asio::ip::address;
using boost::asio::ip::address_v4;
using boost::asio::ip::address_v6;

constexpr std::uint16_t PORT = 8787;

std::string_view without_leading_zeros(std::string_view digits) {
  while (digits.size() > 1 && digits.front() == '0') digits.remove_prefix(1);
  return digits;
}

bool digits_only(std::string_view text) {
  return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
}

bool names_port(std::string_view text, std::uint16_t port) {
  return digits_only(text) && without_leading_zeros(text) == std::to_string(port);
}

bool zone_ok(std::string_view zone) {
  if (!digits_only(zone)) return false;
  const auto digits = without_leading_zeros(zone);
  return digits.size() < 10 || (digits.size() == 10 && digits <= "4294967295");
}

bool allowed(const address& a, bool lan) {
  const bool loopback = a.is_v4() ? a.to_v4().to_bytes()[0] == 127 : a.to_v6() == address_v6::loopback();
  return loopback || (lan && corvala::is_lan_address(a));
}

bool reference_ok(std::string_view host, std::uint16_t port, bool lan) {
  if (!corvala::is_header_text(host)) return false;
  if (corvala::ascii_lower(host) == "localhost:" + std::to_string(port)) return true;
  const auto colon = host.rfind(':');
  if (colon == std::string_view::npos || !names_port(host.substr(colon + 1), port)) return false;
  std::string_view name = host.substr(0, colon);
  if (name.size() >= 2 && name.front() == '[' && name.back() == ']') {
    name = name.substr(1, name.size() - 2);
    if (const auto percent = name.find('%'); percent != std::string_view::npos) {
      if (!zone_ok(name.substr(percent + 1))) return false;
      name = name.substr(0, percent);
    }
    address_v6::bytes_type bytes;
    if (inet_pton(AF_INET6, std::string(name).c_str(), bytes.data()) != 1) return false;
    return allowed(address(address_v6(bytes)), lan);
  }
  address_v4::bytes_type bytes;
  if (inet_pton(AF_INET, std::string(name).c_str(), bytes.data()) != 1) return false;
  return allowed(address(address_v4(bytes)), lan);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using corvala::host_ok;
  const std::string_view host(reinterpret_cast<const char*>(data), size);
  for (const bool lan : {false, true}) {
    const bool ok = host_ok(host, PORT, lan);
    if (ok != reference_ok(host, PORT, lan)) std::abort();
    // One port only.
    if (ok && (host_ok(host, PORT + 1, lan) || host_ok(host, 80, lan))) std::abort();
  }
  if (host_ok(host, PORT, false) && !host_ok(host, PORT, true)) std::abort();
  return 0;
}
