#pragma once
// The messages two launchers exchange over one WebSocket connection: the
// requester asks for chunks of one file by digest, the server answers each
// digest with the chunk (a `ChunkData` text message followed by one binary
// message) or with `NoChunk`. Both sides read and write them here.
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/result.hpp"

namespace cvx::p2p {

struct RequestChunks {
    std::string file;
    std::vector<std::string> chunks;
    friend bool operator==(const RequestChunks&, const RequestChunks&) = default;
};

struct ChunkData {
    std::string hash;
    std::uint32_t size = 0;
    friend bool operator==(const ChunkData&, const ChunkData&) = default;
};

struct NoChunk {
    std::string hash;
    friend bool operator==(const NoChunk&, const NoChunk&) = default;
};

struct Ping {
    friend bool operator==(const Ping&, const Ping&) = default;
};

struct Pong {
    friend bool operator==(const Pong&, const Pong&) = default;
};

using PeerMessage = std::variant<RequestChunks, ChunkData, NoChunk, Ping, Pong>;

// Compact JSON, "type" first, then the variant's fields in their order.
std::string serialize_peer_message(const PeerMessage& message);

// One message from the text of a WebSocket text message: an object tagged by
// "type" (members in any order, unknown ones ignored) or the array form
// [tag, fields...]. The error says what was wrong.
Result<PeerMessage> deserialize_peer_message(std::string_view text);

}  // namespace cvx::p2p
