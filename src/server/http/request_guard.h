#pragma once

// The request guard that every request passes (request slot, Host and peer
// allow-lists, cross-site refusal, deadline, security headers).

#include <boost/asio/awaitable.hpp>
#include <array>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "server/http/host_check.h"
#include "server/http/http_helpers.h"
#include "server/http/http_types.h"

namespace corvala {

// The policy, with the hash of the index page's inline flag script admitted.
const std::string& content_security_policy();

// The six headers set on every answer, in this order.
const std::array<std::pair<std::string_view, std::string_view>, 6>& security_headers();

// Sets the six headers, replacing any earlier value of those names.
void stamp_security_headers(HttpResponse& response);

// The answer to a request its handler did not finish within the deadline.
inline constexpr std::string_view REQUEST_TIMEOUT_TEXT = "请求超时";

using RouteHandler = std::function<boost::asio::awaitable<HttpReply>(RequestContext&)>;

// Admits a request and runs `next` under the deadline, or refuses it; stamps the
// security headers on whatever it answers.
boost::asio::awaitable<HttpReply> security_middleware(RequestContext& context, const RouteHandler& next);

}  // namespace corvala
