// The peer protocol's reader and writer.
#include <gtest/gtest.h>

#include "services/p2p/peer_message.hpp"

namespace cvx::p2p {
namespace {

// Each row is checked in both directions: the message must serialize to exactly this text, with no
// spaces and with characters such as & + # left as they are, and the text must read back as an
// equal message.
TEST(PeerMessage, WriterPutsTheTagFirstAndTheFieldsInOrder) {
    const std::string d(64, 'a');
    struct Case {
        PeerMessage message;
        std::string text;
    } cases[] = {
        {RequestChunks{"Game/x y&z+#.DAT", {d}}, R"({"type":"requestChunks","file":"Game/x y&z+#.DAT","chunks":[")" + d + "\"]}"},
        {ChunkData{d, 1000}, R"({"type":"chunkData","hash":")" + d + R"(","size":1000})"},
        {NoChunk{d}, R"({"type":"noChunk","hash":")" + d + "\"}"},
        {Ping{}, R"({"type":"ping"})"},
        {Pong{}, R"({"type":"pong"})"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(serialize_peer_message(c.message), c.text);
        auto back = deserialize_peer_message(c.text);
        // The assertion ends the whole test at the first unreadable row, because the next check
        // dereferences the result. The error is only evaluated when the check fails.
        ASSERT_TRUE(back) << back.error();
        EXPECT_EQ(*back, c.message);
    }
}

// These texts are only read, never written back, since several differ from what the writer
// produces: the tag may come late, unknown fields are skipped, and an array may stand for the
// object, with the tag first and the fields after it in order. 4294967295 is the largest size that
// fits 32 bits.
TEST(PeerMessage, ReaderAcceptsWhatTheProtocolAllows) {
    struct Case {
        const char* text;
        PeerMessage expected;
    } cases[] = {
        {R"({"type":"ping","id":7})", Ping{}},
        {R"({"chunks":["a"],"type":"requestChunks","file":"x"})", RequestChunks{"x", {"a"}}},
        {R"({"type":"requestChunks","file":"x","chunks":[]})", RequestChunks{"x", {}}},
        {R"({"type":"chunkData","hash":"x","size":0})", ChunkData{"x", 0}},
        {R"({"type":"chunkData","hash":"x","size":4294967295})", ChunkData{"x", 4294967295u}},
        {"{\"type\":\"pong\"}\n", Pong{}},
        {R"(["ping"])", Ping{}},
        {R"(["noChunk","d"])", NoChunk{"d"}},
        {R"(["requestChunks","f",["a","b"]])", RequestChunks{"f", {"a", "b"}}},
        {R"({"type":"pong","extra":{"nested":[1,2]}})", Pong{}},
    };
    for (const auto& c : cases) {
        auto m = deserialize_peer_message(c.text);
        ASSERT_TRUE(m) << c.text << ": " << m.error();
        EXPECT_EQ(*m, c.expected) << c.text;
    }
}

// The near misses of the accepted forms: a tag in the wrong case, a size one past the 32-bit
// maximum, a repeated field, an array with too few or too many elements.
TEST(PeerMessage, ReaderRefusesWhatTheProtocolDoesNot) {
    struct Case {
        const char* text;
        // A fragment that must occur somewhere in the error, not the whole message.
        const char* says;
    } cases[] = {
        {R"({"type":"Ping"})", "unknown variant `Ping`, expected one of `requestChunks`, `chunkData`, `noChunk`, `ping`, `pong`"},
        {R"({"kind":"ping"})", "missing field `type`"},
        {R"({"type":1})", "expected variant identifier"},
        {R"({"type":"chunkData","hash":"x","size":4294967296})", "u32"},
        {R"({"type":"chunkData","hash":"x","size":-1})", "u32"},
        {R"({"type":"chunkData","hash":"x","size":1.5})", "u32"},
        {R"({"type":"noChunk"})", "missing field `hash`"},
        {R"({"type":"noChunk","hash":"a","hash":"b"})", "duplicate field `hash`"},
        {R"({"type":"ping","type":"pong"})", "duplicate field `type`"},
        {R"({"type":"pong"} x)", ""},
        {R"({"type":"requestChunks","file":"x","chunks":"a"})", "a sequence"},
        {R"({"type":"requestChunks","file":"x","chunks":[1]})", "a string"},
        {R"("ping")", "internally tagged enum PeerMessage"},
        {"null", "internally tagged enum PeerMessage"},
        {"[]", "internally tagged enum PeerMessage"},
        {R"(["noChunk"])", "struct variant PeerMessage::NoChunk"},
        {R"(["noChunk","a","b"])", "struct variant PeerMessage::NoChunk"},
        {R"(["ping",1])", "PeerMessage::Ping"},
        {"", ""},
    };
    for (const auto& c : cases) {
        auto m = deserialize_peer_message(c.text);
        // Must stop here if the text was accepted, as there would be no error to search below.
        ASSERT_FALSE(m) << c.text;
        EXPECT_NE(m.error().find(c.says), std::string::npos) << c.text << " -> " << m.error();
    }
}

}  // namespace
}  // namespace cvx::p2p
