// What other launchers and the coordinator send: the peer message reader
// (the text messages a peer server reads from anyone who connects), the
// coordinator's three replies, and the WebSocket addresses made from what a
// reply names (a peer's ip, the peer ids in a relay address). The first byte
// picks the reader.
#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_input.hpp"
#include "services/p2p/coordinator.hpp"
#include "services/p2p/peer_client.hpp"
#include "services/p2p/peer_message.hpp"

namespace {

using cvx::fuzz::check;
namespace p2p = cvx::p2p;
namespace json = cvx::json;

// A message read and written reads back as itself, and the writer puts
// "type" first.
void peer_message(std::string_view text) {
    auto message = p2p::deserialize_peer_message(text);
    if (!message) {
        check(!message.error().empty(), "a refused message says why");
        return;
    }
    std::string written = p2p::serialize_peer_message(*message);
    check(written.starts_with("{\"type\":\""), "the writer opens with the tag");
    auto again = p2p::deserialize_peer_message(written);
    check(again.ok() && *again == *message, "a message survives its own text");
}

template <class T>
void reply_round_trip(std::string_view text, cvx::Result<T> (*parse)(std::string_view)) {
    auto reply = parse(text);
    if (!reply) return;
    auto again = parse(json::dump_compact(p2p::to_json(*reply)));
    check(again.ok() && *again == *reply, "a reply survives its own JSON");
}

void query_reply(std::string_view text) {
    auto reply = p2p::parse_query_reply(text);
    if (!reply) return;
    json::Json array = json::Json::array();
    for (const auto& peer : *reply) array.push_back(p2p::to_json(peer));
    auto again = p2p::parse_query_reply(json::dump_compact(array));
    check(again.ok() && *again == *reply, "a query reply survives its own JSON");
}

// Whatever ip a coordinator reports, the address made of it either names that
// host at the port given, with no path, or is refused.
void direct_address(std::string_view ip) {
    auto parsed = p2p::parse_ws_address(p2p::direct_peer_address(ip, 27600));
    if (!parsed) return;
    check(!parsed->tls && parsed->port == 27600 && parsed->target == "/", "a reported ip adds no port or path");
    std::string_view bare = ip;
    if (bare.size() >= 2 && bare.front() == '[' && bare.back() == ']') bare = bare.substr(1, bare.size() - 2);
    check(parsed->host == bare, "a reported ip is the host");
}

// Whatever the two ids hold, the relay address keeps them inside their values.
void relay_address(std::string_view text) {
    auto [target, source] = cvx::fuzz::split<2>(text);
    auto parsed = p2p::parse_ws_address(
        p2p::relay_peer_address("wss://api.example:8443/api/v1/p2p/relay", target, source));
    check(parsed.ok() && parsed->tls && parsed->host == "api.example" && parsed->port == 8443,
          "the ids leave the relay's host alone");
    const std::string& t = parsed->target;
    check(t.starts_with("/api/v1/p2p/relay?target=") && std::count(t.begin(), t.end(), '&') == 1 &&
              std::count(t.begin(), t.end(), '=') == 2 && t.find('#') == std::string::npos,
          "the ids stay inside their query values");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto input = cvx::fuzz::take_selector(data, size);
    switch (input.selector % 6) {
        case 0: peer_message(input.rest); break;
        case 1: reply_round_trip(input.rest, p2p::parse_registration_reply); break;
        case 2: reply_round_trip(input.rest, p2p::parse_heartbeat_reply); break;
        case 3: query_reply(input.rest); break;
        case 4: direct_address(input.rest); break;
        case 5: relay_address(input.rest); break;
    }
    return 0;
}
