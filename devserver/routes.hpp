#pragma once
// The service's routes, one registration function per group. A new group
// gets its own routes_<group>.cpp and a line in register_routes.
#include <optional>
#include <string>

#include "devserver/faults.hpp"
#include "devserver/message.hpp"
#include "devserver/signer.hpp"

namespace cvx::devserver {

class Server;

void register_routes(Server& server);

// GET /api/v1/manifest/latest, GET /api/v1/status, GET /chunks/<digest>
void register_game_routes(Server& server);

// /api/v1: auth (login, refresh, me, logout), news, discord/info, characters
void register_account_routes(Server& server);

// POST /api/v1/peers/register, heartbeat, unregister; GET /api/v1/peers/query
void register_peer_routes(Server& server);

// {"manifestJson": text, "signature": base64 of the Ed25519 signature over
// the text's bytes}, with the signature faults of `fault` applied.
Response signed_envelope(const Signer& signer, std::string manifest_text, const std::optional<Fault>& fault);

}  // namespace cvx::devserver
