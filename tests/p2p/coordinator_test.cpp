// The coordinator client against the stand-in's coordinator.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>

#include "devserver/server.hpp"
#include "p2p/p2p_env.hpp"
#include "services/p2p/coordinator.hpp"
#include "support/http_test_server.hpp"
#include "support/peer_wire_client.hpp"

namespace cvx::p2p_test {
namespace {

using devserver::Fault;
using p2p::CoordinatorClient;

// The server is declared before the client because the client's initialiser asks it for its base
// address. The log capture comes first of all, so it is in place before either of them is built
// and outlives both.
class CoordinatorTest : public ::testing::Test {
protected:
    LogCapture logs;
    devserver::Server server;
    CoordinatorClient client{server.api_base() + "/peers"};

    // The empty string goes out as manifestVersion, 27600 as listenPort and 10 as
    // estimatedSpeedMbps. The exact body and the peer result expected in the first test depend on
    // these values.
    p2p::PeerRegistrationRequest registration(std::vector<std::string> files = {"Game/a.DAT"}) {
        return {"", std::move(files), 27600, 10};
    }
};

// One peer's life in order: each step uses the peer id that registering returned, and the checks
// of the latest request hold only while no other request has been made in between.
TEST_F(CoordinatorTest, RegisterHeartbeatQueryUnregister) {
    auto reg = client.register_peer(registration({"Game/a.DAT", "Game/b.DAT"}));
    ASSERT_TRUE(reg) << reg.error();
    EXPECT_TRUE(reg->enabled);
    EXPECT_EQ(reg->heartbeat_interval, 30u);
    EXPECT_TRUE(logs.contains(fmt::format("Registered with coordinator: peer_id={}, enabled=true", reg->peer_id)));

    auto requests = server.coordinator().requests("register");
    ASSERT_EQ(requests.size(), 1u);
    // Compared as raw text, so the order of the fields, their spelling and the lack of spaces are
    // all part of what is checked.
    EXPECT_EQ(requests[0].raw_body,
              R"({"manifestVersion":"","files":["Game/a.DAT","Game/b.DAT"],"listenPort":27600,"estimatedSpeedMbps":10})");
    auto logged = server.log().entries().back();
    EXPECT_EQ(logged.path, "/api/v1/peers/register");
    EXPECT_EQ(logged.header("content-type"), "application/json");
    // Registering must carry no key and no authorization header.
    for (const char* h : {"x-api-key", "x-launcher-key", "authorization"}) EXPECT_FALSE(logged.header(h)) << h;

    auto beat = client.send_heartbeat({reg->peer_id, 1234});
    ASSERT_TRUE(beat) << beat.error();
    EXPECT_EQ(*beat, (p2p::HeartbeatResult{true, true}));
    EXPECT_EQ(server.coordinator().peer(reg->peer_id)->uploaded, 1234u);
    EXPECT_TRUE(logs.contains("Heartbeat ok=true, enabled=true"));

    // A second peer does the asking. The first one registered both a.DAT and b.DAT, yet the answer
    // names only a.DAT: a peer is listed with those of its files that were asked for.
    auto other = client.register_peer(registration({"Game/b.DAT"}));
    ASSERT_TRUE(other);
    auto peers = client.query_peers({"Game/a.DAT"}, other->peer_id);
    ASSERT_TRUE(peers) << peers.error();
    ASSERT_EQ(peers->size(), 1u);
    EXPECT_EQ((*peers)[0], (p2p::PeerQueryResult{reg->peer_id, "127.0.0.1", 27600, {"Game/a.DAT"}, 10}));
    EXPECT_TRUE(logs.contains("Coordinator returned 1 peers for query"));

    // Nothing is returned to check, so the outcome is read from the log and from the body the
    // server recorded. The field here is peer_id, while the query string uses peerId.
    client.unregister_peer(reg->peer_id);
    EXPECT_TRUE(logs.contains("Unregister response: 200 OK"));
    EXPECT_EQ(server.coordinator().requests("unregister").back().raw_body, "{\"peer_id\":\"" + reg->peer_id + "\"}");
    // The same query as before the unregistering: finding no peers is a success with an empty
    // list, not an error.
    auto none = client.query_peers({"Game/a.DAT"}, other->peer_id);
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());
    EXPECT_TRUE(logs.contains("Coordinator returned 0 peers for query"));
}

TEST_F(CoordinatorTest, QueryValuesArePercentEncoded) {
    const std::vector<std::string> paths = {"Game/FINAL FANTASY XI/a&b+c#d.DAT", "Game/x,y%z?.DAT"};
    // The comma between two paths stays bare while a comma inside a path becomes %2C, so the list
    // can be split again without breaking a name. A slash becomes %2F and a space %20, not a plus
    // sign.
    EXPECT_EQ(p2p::query_url("B", paths, "peer 1&x"),
              "B/query?files=Game%2FFINAL%20FANTASY%20XI%2Fa%26b%2Bc%23d.DAT,Game%2Fx%2Cy%25z%3F.DAT&peerId=peer%201%26x");
    auto reg = client.register_peer(registration(paths));
    ASSERT_TRUE(reg);
    auto peers = client.query_peers(paths, "peer 1&x");
    ASSERT_TRUE(peers) << peers.error();
    // The way back: what the server decoded must equal the paths and the id as they were before
    // encoding.
    auto q = server.coordinator().requests("query").back();
    EXPECT_EQ(q.files, paths);
    EXPECT_EQ(q.query["peerId"], "peer 1&x");
    ASSERT_EQ(peers->size(), 1u);
    EXPECT_EQ((*peers)[0].files, paths);
}

// Both slashes must go, not just one. The target the server logged shows that the request path is
// joined with a single slash.
TEST_F(CoordinatorTest, TrailingSlashesOfTheBaseAreDropped) {
    CoordinatorClient slashed(server.api_base() + "/peers//");
    EXPECT_EQ(slashed.base_url(), server.api_base() + "/peers");
    ASSERT_TRUE(slashed.register_peer(registration()));
    EXPECT_EQ(server.log().entries().back().target, "/api/v1/peers/register");
}

TEST_F(CoordinatorTest, EveryFailureIsOneText) {
    struct Case {
        const char* name;
        // Points into the path strings declared ahead of the table, which therefore have to
        // outlive it.
        const char* path;
        Fault fault;
        std::function<std::string(CoordinatorClient&)> call;  // the error text
        // Matched as a prefix, so an entry that ends in a colon and a space leaves the rest of the
        // text open.
        std::string expected;                                // its start
    };
    // Each of these helpers turns a result into one string, "ok" or the error text, so that calls
    // with different result types fit the same table.
    auto do_register = [this](CoordinatorClient& c) {
        auto r = c.register_peer(registration());
        return r ? std::string("ok") : r.error();
    };
    auto do_heartbeat = [](CoordinatorClient& c) {
        auto r = c.send_heartbeat({"p", 1});
        return r ? std::string("ok") : r.error();
    };
    auto do_query = [](CoordinatorClient& c) {
        auto r = c.query_peers({"Game/a.DAT"}, "p");
        return r ? std::string("ok") : r.error();
    };
    const std::string reg = "/api/v1/peers/register", beat = "/api/v1/peers/heartbeat", query = "/api/v1/peers/query";
    // A 500 fails even though its body would parse, so the status decides before the body. Port
    // 70000 is above 65535, the most a u16 holds, and that one bad entry fails the whole query
    // although the first peer is valid. A peer written as an array of values in field order is
    // accepted.
    std::vector<Case> cases = {
        {"500 with a body", reg.c_str(), Fault::respond(500, R"({"peerId":"p","heartbeatInterval":30,"enabled":true})"),
         do_register, "Coordinator register returned HTTP 500 Internal Server Error"},
        {"no interval", reg.c_str(), Fault::respond(200, R"({"peerId":"p","enabled":true})"), do_register,
         "Failed to parse register response: missing field `heartbeatInterval`"},
        {"text after", reg.c_str(), Fault::respond(200, R"({"peerId":"p","heartbeatInterval":30,"enabled":true} x)"),
         do_register, "Failed to parse register response: "},
        {"dropped", reg.c_str(), Fault::drop(), do_register, "Coordinator register failed: "},
        {"only ok", beat.c_str(), Fault::respond(200, R"({"ok":true})"), do_heartbeat,
         "Failed to parse heartbeat response: missing field `enabled`"},
        {"status 599", beat.c_str(), Fault::respond(599), do_heartbeat,
         "Coordinator heartbeat returned HTTP 599 <unknown status code>"},
        {"port too large", query.c_str(),
         Fault::respond(200, R"([{"peerId":"a","ip":"1.2.3.4","port":27600,"files":[],"speed":1},)"
                             R"({"peerId":"b","ip":"1.2.3.4","port":70000,"files":[],"speed":1}])"),
         do_query, "Failed to parse query response: invalid value: integer `70000`, expected u16"},
        {"array form", query.c_str(), Fault::respond(200, R"([["a","1.2.3.4",1,["f"],2]])"), do_query, "ok"},
        {"query 404", query.c_str(), Fault::respond(404), do_query, "Coordinator query returned HTTP 404 Not Found"},
    };
    for (auto& c : cases) {
        server.faults().on_path(c.path, c.fault, devserver::FaultScript::kAlways);
        std::string got = c.call(client);
        EXPECT_TRUE(got.starts_with(c.expected)) << c.name << ": " << got;
        // Several cases share a path, so the fault has to go before the next one sets its own.
        server.faults().clear();
    }

    // Relies on nothing listening on this loopback port. With no answer at all the text says
    // "failed", where a bad status says "returned HTTP".
    CoordinatorClient unreachable("http://127.0.0.1:9/api/v1/peers");
    EXPECT_TRUE(do_register(unreachable).starts_with("Coordinator register failed: "));
    EXPECT_TRUE(do_heartbeat(unreachable).starts_with("Coordinator heartbeat failed: "));
    EXPECT_TRUE(do_query(unreachable).starts_with("Coordinator query failed: "));
}

// A coordinator may answer without end, and fast: each reply is given up
// past its cap (a megabyte, and eight for a query, which names many files),
// long before its time limit. What shows it is how much of each answer the
// server got out before the client hung up: at most the cap, what the two
// ends' socket buffers hold, and a piece. (The peak of the process's memory
// would show it too, but only in a process of its own: the threads of other
// tests in the same process use memory meanwhile.)
TEST(CoordinatorReplies, AReplyWithoutEndIsGivenUpAtItsCap) {
    constexpr std::uint64_t kMiB = 1024 * 1024;
    // Bytes the server has handed over but the client has not read still count as sent, hence the
    // room for both buffers. The bound for a register is then 1 MiB plus this slack, and for a
    // query 8 MiB plus it.
    const std::uint64_t slack = test::largest_send_buffer() + test::largest_receive_buffer() + 2 * kMiB;
    // A JSON text that never closes, stopped far beyond what a reader with
    // a cap can have taken, so that one without a cap fails the bounds
    // below instead of filling the machine.
    const std::uint64_t endless = 8 * kMiB + slack + 64 * kMiB;
    const std::vector<std::string> paths = {"/peers/register", "/peers/heartbeat", "/peers/query", "/peers/unregister"};
    // Shared between this map and the handlers, so the counts can still be read once the server is
    // gone.
    std::map<std::string, std::shared_ptr<std::atomic<std::uint64_t>>> sent;
    auto server = std::make_unique<test::HttpTestServer>();
    for (const auto& path : paths) {
        auto counter = sent[path] = std::make_shared<std::atomic<std::uint64_t>>(0);
        server->on(path, [counter, endless](const test::HttpExchange&) {
            test::HttpReply r;
            r.produce = [counter, endless](std::string& piece) {
                if (*counter >= endless) return false;
                // Only the first piece opens the array; the padding is spaces, which JSON allows
                // there. A parser thus finds no error to stop at early, and only the cap can end
                // the reading.
                piece = *counter == 0 ? std::string("[") : std::string();
                piece.resize(kMiB, ' ');
                *counter += piece.size();
                return true;
            };
            return r;
        });
    }
    CoordinatorClient client(server->url("/peers"));
    LogCapture logs;
    auto reg = client.register_peer({"", {"Game/a.DAT"}, 27600, 10});
    auto beat = client.send_heartbeat({"p", 1});
    auto peers = client.query_peers({"Game/a.DAT"}, "p");
    client.unregister_peer("p");
    const std::vector<std::string> errors = {reg ? "ok" : reg.error(), beat ? "ok" : beat.error(),
                                             peers ? "ok" : peers.error()};
    const std::vector<std::string> expected = {
        "Failed to parse register response: the answer is larger than the 1 MiB allowed",
        "Failed to parse heartbeat response: the answer is larger than the 1 MiB allowed",
        "Failed to parse query response: the answer is larger than the 8 MiB allowed"};
    EXPECT_EQ(errors, expected);
    // The endless body does not matter here: the status alone is logged, and no error comes of it.
    EXPECT_TRUE(logs.contains("Unregister response: 200 OK"));
    // Must come before the counts are read, since a handler still producing would go on raising
    // them.
    server.reset();  // every answer has ended
    for (const auto& path : paths) {
        const std::uint64_t cap = path == "/peers/query" ? 8 * kMiB : kMiB;
        EXPECT_LE(sent[path]->load(), cap + slack) << path << ": " << sent[path]->load() / kMiB << " MiB sent";
    }
}

TEST_F(CoordinatorTest, UnregisterNeverFails) {
    // An id the coordinator does not know gets a 404, which is logged at debug level like any
    // other answer.
    client.unregister_peer("nobody");
    EXPECT_TRUE(logs.contains("Unregister response: 404 Not Found"));
    auto records = logs.matching("Unregister response: 404 Not Found");
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, log::Level::Debug);
    EXPECT_EQ(records[0].target, "app_lib::services::p2p::coordinator");

    CoordinatorClient unreachable("http://127.0.0.1:9/api/v1/peers");
    // Without an answer there is no status to log, so a single warning is written instead and the
    // call still returns normally.
    unreachable.unregister_peer("p");
    auto warned = logs.matching("Unregister failed (non-fatal): ");
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_EQ(warned[0].level, log::Level::Warn);
}

}  // namespace
}  // namespace cvx::p2p_test
