#pragma once

#include <memory>

#include "server/http/listener.h"
#include "server/http/stop_signal.h"

namespace corvala {

struct ServerState;
class ServerRuntime;

// The serving loop of the server thread: accepts and serves HTTP/1 connections
// until the stop signal turns true, lets them finish for at most DRAIN_LIMIT,
// tells the WebSocket session to stop and waits at most SHUTDOWN_GRACE for the
// browser slot. Connections run on the runtime's workers.
void serve(const std::shared_ptr<ServerState>& state, ListeningSocket listener, StopReceiver stop,
           ServerRuntime& runtime);

}  // namespace corvala
