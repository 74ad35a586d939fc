// The coordinator's paths; the directory itself is Coordinator.
#include "devserver/routes.hpp"
#include "devserver/server.hpp"

namespace cvx::devserver {

// Each handler holds a reference to the server's own coordinator, so no copy is made and all four
// paths work on the same peer state. The reference stays valid because ~Server ends the network
// threads before its members are destroyed.
void register_peer_routes(Server& server) {
    Coordinator& c = server.coordinator();
    server.api().add("POST", "/api/v1/peers/register", [&c](const Request& req) { return c.handle_register(req); });
    server.api().add("POST", "/api/v1/peers/heartbeat", [&c](const Request& req) { return c.handle_heartbeat(req); });
    server.api().add("POST", "/api/v1/peers/unregister",
                     [&c](const Request& req) { return c.handle_unregister(req); });
    server.api().add("GET", "/api/v1/peers/query", [&c](const Request& req) { return c.handle_query(req); });
}

}  // namespace cvx::devserver
