#pragma once

// The "/ws" endpoint: admits one logged-in browser at a time and runs its
// WebSocket connection from the hand-over to the last byte.

#include <boost/asio/awaitable.hpp>

#include "server/http/http_types.h"

namespace corvala {

struct ServerState;

// Handler of GET "/ws" once the HTTP layer's upgrade checks have passed: the
// origin, the login and the browser slot, then 101 and the connection task.
boost::asio::awaitable<HttpReply> handle_ws_upgrade(RequestContext& context);

// Tells the backend that the browser has gone ({"type":"end"}, on the calling
// thread) and clears the connected flag. A failed "end" is reported on stderr.
void release_connection(ServerState& state);

}  // namespace corvala
