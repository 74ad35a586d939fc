/*
 * Runs a real server and client in one process and checks what the client sees when a fault is
 * scripted onto a chunk, a path or a prefix. The tests add faults to server.faults(), request the
 * target over HTTP and compare transport code, status and body with bytes read straight from the
 * release. A request uses up the fault it meets, so the order of adding and requesting matters,
 * and the table-driven tests clear the script before each row. Some tests also read the request
 * log or the applied count for the server's side of the story.
 */
#include <gtest/gtest.h>

#include <optional>
#include <thread>

#include "devserver/sample_release.hpp"
#include "devserver/server.hpp"
#include "helpers.hpp"
#include "support/waiting.hpp"

namespace cvx::devserver {
namespace {

using namespace std::chrono_literals;
using testing::HttpClient;

// gtest builds a new fixture for each test, so faults, log entries and pace left by one test
// cannot reach the next.
class FaultTest : public ::testing::Test {
protected:
    using HttpReply = testing::HttpReply;
    void SetUp() override {
        server.set_release(make_sample_release({}));
        // The file is 10 MiB and a chunk holds 4 MiB, so both digests exist; at() throws if the
        // sample ever shrinks below two chunks.
        digest = server.release()->files.at(sample::kMultiChunk).chunks.at(0);
        other = server.release()->files.at(sample::kMultiChunk).chunks.at(1);
        // The reference bytes come from the release itself, not over HTTP, so no fault can alter
        // them.
        bytes = *server.release()->chunk(digest);
    }
    // Sends the launcher key, without which the download host answers 403 and the fault is not
    // taken.
    HttpReply get_chunk(const std::string& d, long timeout_ms = 30000) {
        return http.get(server.chunk_base() + "/" + d, {testing::launcher_key_header(server)}, timeout_ms);
    }

    Server server;
    HttpClient http;
    std::string digest, other, bytes;
};

TEST_F(FaultTest, StatusFaultsLastTheirCount) {
    struct Case {
        Fault fault;
        int times;
        // Expected status of each request in turn; the length also sets how many requests are
        // made.
        std::vector<long> statuses;
    };
    // A count of 2 gives 500, 500, then 200: two requests use the fault up and the third gets the
    // real chunk. kAlways outlasts its row's three requests.
    const Case cases[] = {
        {Fault::respond(503), 1, {503, 200, 200}},
        {Fault::respond(500), 2, {500, 500, 200}},
        {Fault::respond(404), FaultScript::kAlways, {404, 404, 404}},
    };
    for (const auto& c : cases) {
        server.faults().clear();
        server.faults().on_chunk(digest, c.fault, c.times);
        std::vector<long> seen;
        for (std::size_t i = 0; i < c.statuses.size(); ++i) {
            auto reply = get_chunk(digest);
            seen.push_back(reply.status);
            if (reply.status == 200) {
                EXPECT_EQ(reply.body, bytes);
            }
        }
        EXPECT_EQ(seen, c.statuses) << c.fault.describe();
        // In the last row the kAlways fault is still in force here, so the 200 shows that the rule
        // matches by digest and not by route.
        EXPECT_EQ(get_chunk(other).status, 200) << "a fault on one digest leaves the others alone";
    }
}

TEST_F(FaultTest, BodyFaults) {
    struct Case {
        Fault fault;
        // A flipped byte or extra bytes still end as CURLE_OK, so for those rows only the body
        // check can tell a bad answer from a good one.
        CURLcode code;
        std::function<void(const std::string&)> check;
    };
    // cut(0) and drop() both leave an empty body but differ on the wire: after cut(0) curl has a
    // response whose body falls short, after drop() it received no response at all.
    const Case cases[] = {
        {Fault::cut(1000), CURLE_PARTIAL_FILE,
         [&](const std::string& b) { EXPECT_EQ(b, bytes.substr(0, 1000)); }},
        {Fault::cut(0), CURLE_PARTIAL_FILE, [&](const std::string& b) { EXPECT_TRUE(b.empty()); }},
        {Fault::drop(), CURLE_GOT_NOTHING, [&](const std::string& b) { EXPECT_TRUE(b.empty()); }},
        {Fault::flip_byte(5), CURLE_OK,
         [&](const std::string& b) {
             // A failed ASSERT returns from this lambda only, before the indexing below; the row
             // loop goes on.
             ASSERT_EQ(b.size(), bytes.size());
             EXPECT_NE(sha256_hex(b), digest);
             std::string fixed = b;
             // Xor with 0xff inverts byte 5 again, so equality proves the fault inverted that one
             // byte and touched no other.
             fixed[5] ^= '\xff';
             EXPECT_EQ(fixed, bytes);
         }},
        {Fault::flip_byte(1ull << 40), CURLE_OK,
         [&](const std::string& b) {
             ASSERT_EQ(b.size(), bytes.size());
             // An offset of 2^40 lies far past the end of a 4 MiB chunk; the change is expected in
             // the last byte instead, with the size kept.
             EXPECT_NE(b.back(), bytes.back());
         }},
        {Fault::extra_bytes(10), CURLE_OK,
         [&](const std::string& b) {
             ASSERT_EQ(b.size(), bytes.size() + 10);
             EXPECT_EQ(b.substr(0, bytes.size()), bytes);
         }},
        {Fault::stall(50ms), CURLE_OK, [&](const std::string& b) { EXPECT_EQ(b, bytes); }},
        {Fault::stall_mid_body(1000, 50ms), CURLE_OK, [&](const std::string& b) { EXPECT_EQ(b, bytes); }},
    };
    for (const auto& c : cases) {
        server.faults().clear();
        // The count is left at its default, and the follow-up request below relies on that being
        // one.
        server.faults().on_chunk(digest, c.fault);
        HttpClient fresh;  // a cut or dropped connection is not reused
        auto reply = fresh.get(server.chunk_base() + "/" + digest, {testing::launcher_key_header(server)});
        EXPECT_EQ(reply.code, c.code) << c.fault.describe();
        c.check(reply.body);
        // The fault is used up: the next answer is whole again.
        EXPECT_EQ(fresh.get(server.chunk_base() + "/" + digest, {testing::launcher_key_header(server)}).body, bytes)
            << c.fault.describe();
    }
}

// What a benchmark counts of the download host's upload: how much of each
// body went out and whether all of it did, however the answer ended.
TEST_F(FaultTest, TheLogTellsHowMuchOfEachBodyWentOut) {
    struct Case {
        const char* name;
        std::optional<Fault> fault;
        std::uint64_t pace;  // bytes per second; 0: at once
        // Counted on the server's side: surplus bytes are included, and a cut stops the count at
        // the cut.
        std::uint64_t sent;
        bool complete;
    };
    const std::uint64_t size = bytes.size();
    // At 64 MiB per second a 4 MiB chunk takes about 62 ms, so the paced row stays quick.
    const Case cases[] = {
        {"whole", std::nullopt, 0, size, true},
        {"paced", std::nullopt, 64ull << 20, size, true},
        {"cut", Fault::cut(1000), 0, 1000, false},
        {"dropped", Fault::drop(), 0, 0, false},
        {"stalled mid-body", Fault::stall_mid_body(1000, 20ms), 0, size, true},
        {"with extra bytes", Fault::extra_bytes(10), 0, size + 10, true},
    };
    for (const auto& c : cases) {
        server.faults().clear();
        // The pace belongs to the server and outlives a request, so without this the paced row
        // would slow the rows after it.
        server.pace().reset();
        if (c.pace) server.pace().set_rate(c.pace);
        if (c.fault) server.faults().on_chunk(digest, *c.fault);
        HttpClient fresh;
        // The reply is dropped because this test judges only the log; the cut and dropped rows end
        // in a curl error anyway.
        fresh.get(server.chunk_base() + "/" + digest, {testing::launcher_key_header(server)});
        // The answer's end is recorded before it stops counting as in flight.
        ASSERT_TRUE(cvx::testing_support::eventually([&] { return server.log().in_flight(HostKind::Download) == 0; }))
            << c.name;
        // Entries pile up over the rows, so the last one belongs to this row's request.
        const auto entries = server.log().entries();
        ASSERT_FALSE(entries.empty());
        EXPECT_EQ(entries.back().body_sent, c.sent) << c.name;
        EXPECT_EQ(entries.back().body_complete, c.complete) << c.name;
    }
    server.pace().reset();
    EXPECT_FALSE(server.pace().enabled());
}

TEST_F(FaultTest, LongStallsOutlastTheClientAndEndWithTheServer) {
    {
        // A server of its own, so that it can be destroyed inside the test. The fixture's digests
        // fit it too, since equal options give an equal release.
        Server stalling;
        stalling.set_release(make_sample_release({}));
        stalling.faults().on_chunk(digest, Fault::stall(60s));
        stalling.faults().on_chunk(other, Fault::stall_mid_body(1000, 60s));
        HttpClient a, b;
        // The client gives up after 300 ms. A plain stall lets no body byte out before that, while
        // the mid-body stall below lets exactly 1000 through.
        auto before = a.get(stalling.chunk_base() + "/" + digest, {testing::launcher_key_header(stalling)}, 300);
        EXPECT_EQ(before.code, CURLE_OPERATION_TIMEDOUT);
        EXPECT_TRUE(before.body.empty());
        auto mid = b.get(stalling.chunk_base() + "/" + other, {testing::launcher_key_header(stalling)}, 300);
        EXPECT_EQ(mid.code, CURLE_OPERATION_TIMEDOUT);
        EXPECT_EQ(mid.body.size(), 1000u);
        // Leaving the scope stops the server with both stalls still pending.
    }
    // stall() cuts an hour down to kMaxStall when the fault is built, before any request meets it.
    EXPECT_EQ(Fault::stall(std::chrono::hours(1)).delay, kMaxStall);
}

// A test holds an answer for as long as it needs: the stalls of the answers
// already asked for end when it says so (whether or not they have reached
// their stall yet) and the answers go on whole; a stall asked for after that
// waits as asked.
TEST_F(FaultTest, StallsUnderWayEndWhenTheTestEndsThem) {
    server.faults().on_chunk(digest, Fault::stall(kMaxStall));
    server.faults().on_chunk(other, Fault::stall_mid_body(1000, kMaxStall));
    // Each thread fills its own reply and both are read only after the joins, so no lock is
    // needed.
    HttpReply before, mid;
    std::thread first([&] { before = HttpClient().get(server.chunk_base() + "/" + digest, {testing::launcher_key_header(server)}); });
    std::thread second([&] { mid = HttpClient().get(server.chunk_base() + "/" + other, {testing::launcher_key_header(server)}); });
    // Both faults must be taken before end_stalls(), which does not reach stalls asked for later.
    // Called too early, it would leave a request waiting for up to kMaxStall.
    ASSERT_TRUE(cvx::testing_support::eventually([&] { return server.faults().applied() == 2; }));
    server.faults().end_stalls();
    first.join();
    second.join();
    EXPECT_EQ(before.code, CURLE_OK);
    EXPECT_EQ(before.body, bytes);
    EXPECT_EQ(mid.code, CURLE_OK);
    EXPECT_EQ(sha256_hex(mid.body), other);

    server.faults().on_chunk(digest, Fault::stall(kMaxStall));
    // The short limit turns a stall that still works into a timeout, which shows that end_stalls()
    // left no lasting switch behind.
    auto later = HttpClient().get(server.chunk_base() + "/" + digest, {testing::launcher_key_header(server)}, 300);
    EXPECT_EQ(later.code, CURLE_OPERATION_TIMEDOUT);
}

TEST_F(FaultTest, SignatureFaults) {
    const std::string url = server.api_base() + "/manifest/latest";
    auto good = testing::envelope_of(http.get(url).body);
    ASSERT_TRUE(testing::envelope_verifies(server, good));

    // Rules match the full request path, /api/v1 included, which api_base() already carries in the
    // url above.
    server.faults().on_path("/api/v1/manifest/latest", Fault::bad_signature());
    auto bad = testing::envelope_of(http.get(url).body);
    EXPECT_EQ(bad.manifest_json, good.manifest_json);
    // An Ed25519 signature is 64 bytes. With the length right, the check below fails on the
    // signature itself and not on the size test in envelope_verifies.
    ASSERT_EQ(testing::base64_decode(bad.signature).value_or("").size(), 64u);
    EXPECT_FALSE(testing::envelope_verifies(server, bad));

    server.faults().on_path("/api/v1/manifest/latest", Fault::tampered_manifest());
    auto tampered = testing::envelope_of(http.get(url).body);
    // The altered text keeps its length, still parses as JSON and carries the old signature, so
    // only verification can expose it.
    EXPECT_NE(tampered.manifest_json, good.manifest_json);
    EXPECT_EQ(tampered.manifest_json.size(), good.manifest_json.size());
    EXPECT_TRUE(nlohmann::json::accept(tampered.manifest_json));
    EXPECT_EQ(tampered.signature, good.signature);
    EXPECT_FALSE(testing::envelope_verifies(server, tampered));

    server.faults().on_path("/api/v1/manifest/latest", Fault::signature_text("not base64!\n"));
    EXPECT_EQ(testing::envelope_of(http.get(url).body).signature, "not base64!\n");

    // The three faults before were good for one request each, so the fourth answer verifies again.
    EXPECT_TRUE(testing::envelope_verifies(server, testing::envelope_of(http.get(url).body)));
}

TEST_F(FaultTest, ResponseFaultReplacesTheBody) {
    // The normal answer also holds playerCount, so the shorter text shows that the fault's own
    // body was sent although the status is 200.
    server.faults().on_path("/api/v1/status", Fault::respond(200, R"({"online":true})"));
    auto reply = http.get(server.api_base() + "/status");
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.content_type, "application/json");
    EXPECT_EQ(reply.body, R"({"online":true})");
}

TEST_F(FaultTest, RulesApplyInOrderAndAreLogged) {
    // Both rules match the first request, but a request takes just one, in the order of adding:
    // 502, then 503, then the real 200.
    server.faults().on_prefix("/chunks/", Fault::respond(502), 1);
    server.faults().on_chunk(digest, Fault::respond(503), 1);
    EXPECT_EQ(server.faults().pending(), 2u);
    EXPECT_EQ(get_chunk(digest).status, 502);
    EXPECT_EQ(get_chunk(digest).status, 503);
    EXPECT_EQ(get_chunk(digest).status, 200);
    EXPECT_EQ(server.faults().applied(), 2u);
    EXPECT_EQ(server.faults().pending(), 0u);

    auto entries = server.log().entries();
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[0].fault, "status 502");
    EXPECT_EQ(entries[1].fault, "status 503");
    EXPECT_EQ(entries[2].fault, "");
    EXPECT_EQ(entries[2].status, 200);

    // A request the key check refuses takes no fault.
    server.faults().on_chunk(digest, Fault::respond(500));
    // Had this request used the fault up, the next one would get 200 instead of 500.
    EXPECT_EQ(http.get(server.chunk_base() + "/" + digest).status, 403);
    EXPECT_EQ(get_chunk(digest).status, 500);
}

}  // namespace
}  // namespace cvx::devserver
