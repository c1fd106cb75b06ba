#pragma once

// The routes, the method rules (HEAD on GET routes, 405 with allow) and the
// not-found fallback, behind the request guard.

#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string_view>

#include "server/http/http_types.h"

namespace corvala {

// The path of a request target: everything before the first '?'.
std::string_view request_path(std::string_view target);

// 404 {"error":"未找到"}.
HttpResponse not_found();

// The HTTP layer's checks of a WebSocket upgrade request, in order; the
// plain-text refusal (405, 400 or 426) of the first that fails, or none.
std::optional<HttpResponse> check_websocket_upgrade(const HttpRequest& request);

// Routes one request that the guard has admitted.
boost::asio::awaitable<HttpReply> route_request(RequestContext& context);

// Every request: the guard around the routes.
boost::asio::awaitable<HttpReply> handle_http_request(RequestContext& context);

}  // namespace corvala
