#pragma once

// Starting the host's server: the HTTP server with the WebSocket endpoint on
// "/ws". Hosts include this; stopping and the handle are the HTTP server's.

#include <expected>
#include <memory>
#include <string>

#include "desktop/desktop_backend.h"
#include "server/http/server.h"

namespace corvala {

// start_http_server with the WebSocket layer's upgrade handler.
std::expected<ServerHandle, std::string> start_server(ServerConfig config,
                                                       std::shared_ptr<DesktopBackend> backend,
                                                       ServerOptions options = {});

}  // namespace corvala
