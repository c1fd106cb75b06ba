#include "server/server.h"

#include "server/ws/ws_connection.h"

namespace corvala {

std::expected<ServerHandle, std::string> start_server(ServerConfig config, std::shared_ptr<DesktopBackend> backend,
                                                       ServerOptions options) {
  return start_http_server(std::move(config), std::move(backend), handle_ws_upgrade, std::move(options));
}

}  // namespace corvala
