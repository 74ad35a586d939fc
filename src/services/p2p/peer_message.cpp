/*
 * Turns peer messages into JSON text and back. Reading goes from the parsed value to its tag, from
 * the tag to an index into one shared table, and from that index to the code that reads the
 * variant's fields. Writing uses the same table the other way round, by the variant's own index.
 * Read errors travel as exceptions inside and become an error result at the public boundary.
 */
#include "services/p2p/peer_message.hpp"

#include <array>

#include <fmt/format.h>

#include "core/json.hpp"

namespace cvx::p2p {

namespace {

// The order must match the alternatives of PeerMessage and the cases in read_variant: writing
// picks a tag by message.index(), reading picks a case by position here. "noChunk" is 2 in all
// three places.
constexpr std::array<std::string_view, 5> kTags{"requestChunks", "chunkData", "noChunk", "ping", "pong"};
constexpr const char* kEnumName = "internally tagged enum PeerMessage";

// Merges several lambdas into one callable, so std::visit picks the branch by the message's type
// and an alternative without a branch fails to compile.
template <class... F>
struct Overload : F... {
    using F::operator()...;
};
template <class... F>
Overload(F...) -> Overload<F...>;

std::size_t tag_index(const json::Json& tag) {
    if (!tag.is_string()) throw json::ReadError(json::invalid_type(tag, "variant identifier"));
    const auto& name = tag.get_ref<const std::string&>();
    for (std::size_t i = 0; i < kTags.size(); ++i)
        if (name == kTags[i]) return i;
    throw json::ReadError(fmt::format("unknown variant `{}`, expected one of `requestChunks`, `chunkData`, "
                                      "`noChunk`, `ping`, `pong`",
                                      name));
}

// The variant's fields, read from the object itself or from the array's
// elements after the tag.
PeerMessage read_variant(std::size_t index, const json::Json& fields) {
    switch (index) {
        case 0: {
            json::RecordReader r(fields, "variant PeerMessage::RequestChunks", 2);
            RequestChunks m;
            m.file = r.required<std::string>("file");
            m.chunks = r.required<std::vector<std::string>>("chunks");
            r.finish();
            return m;
        }
        case 1: {
            json::RecordReader r(fields, "variant PeerMessage::ChunkData", 2);
            ChunkData m;
            m.hash = r.required<std::string>("hash");
            m.size = r.required<std::uint32_t>("size");
            r.finish();
            return m;
        }
        case 2: {
            json::RecordReader r(fields, "variant PeerMessage::NoChunk", 1);
            NoChunk m;
            m.hash = r.required<std::string>("hash");
            r.finish();
            return m;
        }
        case 3:
        case 4:
            // A tag-only message may carry no array elements after its tag. The tag was taken off
            // before, so one is added back for the error: ["ping", 1] reports length 2. Extra
            // members of an object pass.
            if (fields.is_array() && !fields.empty())
                throw json::ReadError(fmt::format("invalid length {}, expected unit variant PeerMessage::{}",
                                                  fields.size() + 1, index == 3 ? "Ping" : "Pong"));
            if (index == 3) return Ping{};
            return Pong{};
    }
    throw json::ReadError("unreachable variant");
}

PeerMessage read_message(const json::Json& v) {
    if (v.is_object()) {
        auto tag = v.find("type");
        if (tag == v.end()) throw json::ReadError("missing field `type`");
        return read_variant(tag_index(*tag), v);
    }
    if (v.is_array()) {
        if (v.empty()) throw json::ReadError(fmt::format("invalid length 0, expected {}", kEnumName));
        std::size_t index = tag_index(v.front());
        // Copies all but the tag, so the fields start at position 0: ["chunkData", h, 5] leaves
        // [h, 5].
        json::Json rest = json::Json::array();
        for (std::size_t i = 1; i < v.size(); ++i) rest.push_back(v[i]);
        return read_variant(index, rest);
    }
    throw json::ReadError(json::invalid_type(v, kEnumName));
}

}  // namespace

std::string serialize_peer_message(const PeerMessage& message) {
    json::Json j = json::Json::object();
    j["type"] = std::string(kTags[message.index()]);
    std::visit(Overload{[&](const RequestChunks& m) {
                            j["file"] = m.file;
                            j["chunks"] = m.chunks;
                        },
                        [&](const ChunkData& m) {
                            j["hash"] = m.hash;
                            j["size"] = m.size;
                        },
                        [&](const NoChunk& m) { j["hash"] = m.hash; }, [](const Ping&) {}, [](const Pong&) {}},
               message);
    return json::dump_compact(j);
}

Result<PeerMessage> deserialize_peer_message(std::string_view text) {
    try {
        return read_message(json::parse_or_throw(text));
    } catch (const json::ReadError& e) {
        // Only ReadError becomes an error result; another exception type would reach the caller.
        return err(e.what());
    }
}

}  // namespace cvx::p2p
