#pragma once

// The request guard that every request passes (request slot, Host and peer
// allow-lists, cross-site refusal, deadline, security headers).

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "server/http/http_helpers.h"
#include "server/http/http_types.h"

namespace corvala {

// The policy, with the hash of the index page's inline flag script admitted.
const std::string& content_security_policy();

// The six headers set on every answer, in this order.
const std::array<std::pair<std::string_view, std::string_view>, 6>& security_headers();

// Sets the six headers, replacing any earlier value of those names.
void stamp_security_headers(HttpResponse& response);

// Private, link-local, shared-address and loopback ranges (IPv4), ::1, fc00::/7
// and fe80::/10 (IPv6). An IPv4 address written inside IPv6 counts as IPv6.
bool is_lan_address(const boost::asio::ip::address& address);

// Whether a Host header value names this server on `port`.
bool host_ok(std::optional<std::string_view> host, std::uint16_t port, bool lan);

// Whether a peer address may use the server.
bool peer_ok(const boost::asio::ip::address& peer, bool lan);

using RouteHandler = std::function<boost::asio::awaitable<HttpReply>(RequestContext&)>;

// Admits a request and runs `next` under the deadline, or refuses it; stamps the
// security headers on whatever it answers.
boost::asio::awaitable<HttpReply> security_middleware(RequestContext& context, const RouteHandler& next);

}  // namespace corvala
