/*
 * Puts the game, account and peer route groups on one server.
 */
#include "devserver/routes.hpp"

namespace cvx::devserver {

void register_routes(Server& server) {
    register_game_routes(server);
    register_account_routes(server);
    register_peer_routes(server);
}

}  // namespace cvx::devserver
