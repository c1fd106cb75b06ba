#pragma once

// The Host and peer allow-lists of the request guard, as plain string and
// address code (no HTTP library), so that the fuzz build compiles them alone.

#include <boost/asio/ip/address.hpp>
#include <cstdint>
#include <optional>
#include <string_view>

namespace corvala {

// Private, link-local, shared-address and loopback ranges (IPv4), ::1, fc00::/7
// and fe80::/10 (IPv6). An IPv4 address written inside IPv6 counts as IPv6.
bool is_lan_address(const boost::asio::ip::address& address);

// Whether a Host header value names this server on `port`.
bool host_ok(std::optional<std::string_view> host, std::uint16_t port, bool lan);

// Whether a peer address may use the server.
bool peer_ok(const boost::asio::ip::address& peer, bool lan);

}  // namespace corvala
