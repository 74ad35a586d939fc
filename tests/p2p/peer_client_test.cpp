// The peer client against scripted peers: every reply a peer can give, the
// deadline of each phase, the shutdown signal, the reply size cap, and the
// relay road through the stand-in's relay with its TLS.
#include <gtest/gtest.h>

#include <cctype>
#include <future>
#include <thread>

#include <fmt/format.h>

#include "core/crypto.hpp"
#include "core/runtime.hpp"
#include "devserver/server.hpp"
#include "p2p/p2p_env.hpp"
#include "p2p/scripted_peer.hpp"
#include "services/p2p/coordinator.hpp"
#include "services/p2p/peer_client.hpp"
#include "services/p2p/peer_message.hpp"
#include "support/test_certificates.hpp"
#include "support/waiting.hpp"

namespace cvx::p2p_test {
namespace {

using namespace std::chrono_literals;
using p2p::PhaseDeadlines;

// Named in the requests and the registrations. The peers' bytes come from patterns, not from this
// path, so the digest alone ties a request to its data.
constexpr const char* kFile = "Game/SquareEnix/FINAL FANTASY XI/ROM/1/10.DAT";
// Generous enough never to pass on a loaded machine; the phase under test
// gets a short one.
constexpr PhaseDeadlines kPatient{30s, 30s, 30s};

// The 1000 bytes that most of the peers here hand out. They are built on the first call and kept,
// so callers may hold the reference.
const std::string& chunk() {
    static const std::string bytes = pattern_bytes(1000, 7);
    return bytes;
}
// Lower-case hex of chunk(). Calling chunk() on first use means the two values cannot be built in
// the wrong order.
const std::string& digest() {
    static const std::string d = crypto::sha256_hex(chunk());
    return d;
}

// std::toupper is undefined for negative values other than EOF, and plain char may be signed,
// hence the step through unsigned char.
std::string upper(std::string text) {
    for (auto& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

// Builds the expected request with the program's own serializer, so comparing against it checks
// which file and digest were asked for, not the wire format itself.
std::string request_for(const std::string& asked) {
    return p2p::serialize_peer_message(p2p::RequestChunks{kFile, {asked}});
}

// The chunk when `expected` is "", else that error text.
void expect_outcome(const Result<std::string>& got, const std::string& expected) {
    // ASSERT macros need a void function and leave just that function. After a failure here the
    // calling test goes on, so a loop over cases still runs its remaining rows.
    if (expected.empty()) {
        ASSERT_TRUE(got) << got.error();
        EXPECT_EQ(*got, chunk());
    } else {
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error(), expected);
    }
}

// The signal is local and nobody raises it, so the result depends on the peer's script and the
// deadlines alone.
Result<std::string> fetch(const ScriptedPeer& peer, const std::string& asked = digest(),
                          PhaseDeadlines deadlines = kPatient) {
    CancellationSignal shutdown;
    return p2p::fetch_chunk_from_peer(peer.address(), asked, kFile, deadlines, shutdown);
}

// A bare IPv6 address needs brackets because its own colons would otherwise run into the port's,
// while one that has them already must not get a second pair. In the relay address the ids are
// escaped: the & of "peer 1&source=x" becomes %26, so it stays inside target instead of starting a
// second source.
TEST(PeerAddresses, DirectAddressesBracketIPv6AndRelayValuesAreEscaped) {
    EXPECT_EQ(p2p::direct_peer_address("203.0.113.5", 27600), "ws://203.0.113.5:27600");
    EXPECT_EQ(p2p::direct_peer_address("2001:db8::5", 27600), "ws://[2001:db8::5]:27600");
    EXPECT_EQ(p2p::direct_peer_address("[2001:db8::5]", 27600), "ws://[2001:db8::5]:27600");
    EXPECT_EQ(p2p::relay_peer_address("wss://api.example/api/v1/p2p/relay", "peer 1&source=x", "me/?#="),
              "wss://api.example/api/v1/p2p/relay?target=peer%201%26source%3Dx&source=me%2F%3F%23%3D");
}

TEST(PeerAddresses, AReportedAddressCannotCarryAPathAPortOrAnotherHost) {
    // A coordinator's ip that would change where or what the client asks is
    // refused before any connection is made.
    ScriptedPeer peer(serving({{digest(), chunk()}}));
    CancellationSignal shutdown;
    // If "1]:80/[" were simply wrapped in brackets like an IPv6 address, it would read as host 1,
    // port 80 and a path. The last entry is an empty host.
    for (std::string ip : {"127.0.0.1/evil?x=", "127.0.0.1:80", "1]:80/[", "[::1]:80/x", "user@127.0.0.1",
                           "127.0.0.1#", "127.0.0.1 ", "exa mple", "a%2Fb", ""}) {
        SCOPED_TRACE(ip);
        // The ip goes through direct_peer_address first, as a real one would. That call returns
        // plain text, and the refusal shows up in the fetch's result.
        auto got = p2p::fetch_chunk_from_peer(p2p::direct_peer_address(ip, peer.port()), digest(), kFile, kPatient,
                                              shutdown);
        ASSERT_FALSE(got);
        EXPECT_TRUE(got.error().starts_with("WebSocket connect error: invalid WebSocket address")) << got.error();
    }
    EXPECT_EQ(peer.connections(), 0u);
}

// One scripted reply and the outcome it must give. `asked` comes last so that a row can leave it
// out and ask for digest(); the upper-case row is the one that sets it.
struct ReplyCase {
    const char* name;
    std::vector<PeerStep> steps;
    std::string expected;  // the error text, or "" for the chunk
    std::string asked = digest();
};

// The client reads two frames, a text header and then the binary chunk. A frame of the wrong kind
// is "Unexpected message type" in the first place and "Expected binary frame" in the second, so
// the error text also tells how far the client got. The header's digest is checked before the data
// is awaited, the hash of the data after it has come.
TEST(PeerClient, EachReplyGivesItsOutcome) {
    const std::string other = crypto::sha256_hex("other bytes");
    // As long as the real chunk, so the hash is the one thing that can tell them apart.
    const std::string wrong = pattern_bytes(1000, 8);
    // With `bytes` below, this is the complete good reply. Many of the rows change, drop or
    // precede one of the two.
    const auto announce = PeerStep::text(chunk_data(digest(), chunk().size()));
    const auto bytes = PeerStep::binary(chunk());
    // Two rows need a second look. The announced size is not enforced: a header saying 7 followed
    // by 1000 bytes still delivers. In the upper-case row the header repeats the digest exactly as
    // it was asked for, so it passes. The hash computed from the bytes is lower-case, the
    // comparison is exact, and a correct chunk therefore ends as a mismatch.
    const std::vector<ReplyCase> cases = {
        {"the chunk", {announce, bytes}, ""},
        {"a size that is not the payload's", {PeerStep::text(chunk_data(digest(), 7)), bytes}, ""},
        {"noChunk", {PeerStep::text(no_chunk(digest()))}, "Peer does not have chunk " + digest()},
        {"judged by the first of two replies",
         {PeerStep::text(no_chunk(digest())), announce, bytes},
         "Peer does not have chunk " + digest()},
        {"the header of another chunk",
         {PeerStep::text(chunk_data(other, 1000)), bytes},
         "Peer sent wrong chunk header: expected " + digest() + " got " + other},
        {"bytes of another chunk",
         {announce, PeerStep::binary(wrong)},
         "Hash mismatch: expected " + digest() + " got " + crypto::sha256_hex(wrong)},
        {"an upper-case digest is never met",
         {PeerStep::text(chunk_data(upper(digest()), 1000)), bytes},
         "Hash mismatch: expected " + upper(digest()) + " got " + digest(),
         upper(digest())},
        {"a ping message", {PeerStep::text(R"({"type":"ping"})")}, "Unexpected response message type"},
        {"a pong message", {PeerStep::text(R"({"type":"pong"})")}, "Unexpected response message type"},
        {"a request", {PeerStep::text(request_for(digest()))}, "Unexpected response message type"},
        {"a ping frame before the reply", {PeerStep::ping(), announce, bytes}, "Unexpected message type"},
        {"a pong frame before the reply", {PeerStep::pong(), announce, bytes}, "Unexpected message type"},
        {"a close frame before the reply", {PeerStep::close()}, "Unexpected message type"},
        {"bytes before the reply", {bytes}, "Unexpected message type"},
        {"a ping frame before the data", {announce, PeerStep::ping(), bytes}, "Expected binary frame"},
        {"a close frame before the data", {announce, PeerStep::close()}, "Expected binary frame"},
        {"text before the data", {announce, PeerStep::text(no_chunk(digest()))}, "Expected binary frame"},
        {"end of stream before the reply", {PeerStep::end_stream()}, "Connection closed"},
        {"end of stream after chunkData", {announce, PeerStep::end_stream()}, "Connection closed before data"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh peer for each row, so the connection and request counts below start from zero.
        ScriptedPeer peer(replying(c.steps));
        expect_outcome(fetch(peer, c.asked), c.expected);
        // One connection, one request for the one digest.
        EXPECT_EQ(peer.connections(), 1u);
        // This holds for the failing rows too: a direct fetch does not ask again by itself after a
        // bad reply.
        EXPECT_EQ(peer.requests(), std::vector<std::string>{request_for(c.asked)});
    }
}

// The reply is well-formed JSON of a known type, but its fields do not hold. Just the prefix is
// compared, since the rest is the reader's own wording.
TEST(PeerClient, AnUnreadableReplyNamesTheReadersError) {
    ScriptedPeer peer(replying({PeerStep::text(R"({"type":"chunkData","hash":"x","size":-1})")}));
    auto got = fetch(peer);
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().starts_with("Invalid response: ")) << got.error();
}

// Places the cap somewhere from 4 MiB up to below 16 MiB without fixing the exact value. A lower
// cap would refuse whole chunks.
TEST(PeerClient, AWholeChunkPassesTheCapAndSixteenMebibytesDoNot) {
    const std::string whole = pattern_bytes(4 * kMiB, 9);
    const std::string whole_digest = crypto::sha256_hex(whole);
    ScriptedPeer full(serving({{whole_digest, whole}}));
    auto got = fetch(full, whole_digest);
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(*got, whole);

    // A hostile peer announces the chunk and sends 16 MiB: the client stops
    // reading at the cap instead of holding it all.
    const std::string huge(16 * kMiB, 'h');
    // The header names the right digest and the true size, so nothing is wrong until the data
    // itself is read.
    ScriptedPeer flood(replying({PeerStep::text(chunk_data(digest(), huge.size())), PeerStep::binary(huge)}));
    got = fetch(flood);
    ASSERT_FALSE(got);
    // Had all 16 MiB been taken in and hashed, the text would be "Hash mismatch". A WebSocket
    // error shows that the read was stopped earlier.
    EXPECT_TRUE(got.error().starts_with("WebSocket error: ")) << got.error();
}

// One phase per row gets 300 ms and the other two 30 s. Because each phase has its own error text,
// a deadline applied to the wrong phase shows up as another message or a long wait.
TEST(PeerClient, EachPhaseEndsAtItsOwnDeadline) {
    struct StallCase {
        const char* name;
        PeerScript script;
        PhaseDeadlines deadlines;
        std::string expected;
    };
    // Deadlines are listed as connect, reply, data. An empty replying() finishes the handshake and
    // then sends no frame, which is what moves the stall on to the reply.
    const std::vector<StallCase> cases = {
        {"no answer to the upgrade", silent_handshake(), {300ms, 30s, 30s}, "Connection timed out"},
        {"no reply", replying({}), {30s, 300ms, 30s}, "Response timed out"},
        {"no data", replying({PeerStep::text(chunk_data(digest(), 1000))}), {30s, 30s, 300ms}, "Data transfer timed out"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedPeer peer(c.script);
        auto got = fetch(peer, digest(), c.deadlines);
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error(), c.expected);
    }
}

TEST(PeerClient, ARequestThePeerNeverReadsEndsAtTheReplysDeadline) {
    // The request is far larger than the two sides' socket buffers, so its
    // write waits on a peer that never reads.
    auto peer = std::make_unique<ScriptedPeer>(never_reading());
    // The file's path travels inside the request, so a 64 MiB path makes a 64 MiB write.
    const std::string huge_file(64 * kMiB, 'f');
    CancellationSignal shutdown;
    auto pending = std::async(std::launch::async, [&] {
        return p2p::fetch_chunk_from_peer(peer->address(), digest(), huge_file, {30s, 300ms, 30s}, shutdown);
    });
    // 20 s lies well above the 300 ms under test and below the 30 s of the other two phases, so a
    // result within this time cannot come from one of those.
    const auto ended = pending.wait_for(20s);
    // This must come before the assertion. A failed ASSERT returns from the test, and the
    // destructor of a std::async future blocks until its task ends, so a write still stuck on a
    // living peer would hang the whole run.
    if (ended != std::future_status::ready) peer.reset();  // lets a write without a deadline fail
    ASSERT_EQ(ended, std::future_status::ready);
    auto got = pending.get();
    ASSERT_FALSE(got);
    // The write is bounded by the reply's deadline but has an error text of its own, distinct from
    // "Response timed out".
    EXPECT_EQ(got.error(), "Send error: timed out");
}

TEST(PeerClient, ANameLookupStaysWithinTheConnectDeadline) {
    ScriptedPeer peer(serving({{digest(), chunk()}}));
    // No public DNS answers for this name, so a connection to it succeeds just when the lookup
    // passed to the resolver supplies the address.
    const std::string named = fmt::format("ws://peer.test:{}", peer.port());
    CancellationSignal shutdown;
    struct Case {
        const char* name;
        p2p::NameLookup lookup;
        std::string expected;  // "" : the chunk
        std::chrono::milliseconds connect;
    };
    // Shared with the lookup's lambda by value, so the signal lives as long as the function that
    // waits on it.
    auto slow = std::make_shared<CancellationSignal>();
    const std::vector<std::string> loopback{"127.0.0.1"};
    // Where the connect must get through, its deadline is only a hang
    // guard; where it must end at its deadline, that deadline is short.
    const std::vector<Case> cases = {
        {"the system's", {}, "", kPatient.connect},
        {"found", [loopback](const std::string&) { return Result<std::vector<std::string>>(loopback); }, "",
         kPatient.connect},
        {"not found", [](const std::string&) { return Result<std::vector<std::string>>(err("no such host")); },
         "WebSocket connect error: no such host", kPatient.connect},
        // Slower than every deadline of the test: released at its end.
        {"never answers",
         [slow, loopback](const std::string&) {
             // The raise() at the end of the row releases this wait. The five minutes are the
             // upper bound if an assertion leaves the test before that.
             slow->wait_for(std::chrono::minutes(5));
             return Result<std::vector<std::string>>(loopback);
         },
         "Connection timed out", 300ms},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The resolver owns the lookup's thread: the one that never answers
        // is joined when its resolver goes, once released.
        p2p::NameResolver names(c.lookup);
        // Declared after `names`, so it is destroyed first: the task uses &names and has to be
        // finished before the resolver goes.
        auto pending = std::async(std::launch::async, [&] {
            // The system knows localhost; peer.test is only known to the tests' lookups.
            const std::string address = c.lookup ? named : fmt::format("ws://localhost:{}", peer.port());
            return p2p::fetch_chunk_from_peer(address, digest(), kFile, {c.connect, 30s, 30s}, shutdown, {}, &names);
        });
        // A hang guard shorter than the lookup's five minutes, so a connect that sat through the
        // whole lookup would fail here.
        ASSERT_EQ(pending.wait_for(std::chrono::minutes(2)), std::future_status::ready);
        expect_outcome(pending.get(), c.expected);
        // Picks out the row that never answers, the one whose lookup is still running after its
        // connect has timed out.
        if (c.lookup && c.expected == "Connection timed out") {
            // Shutdown ends the wait for a lookup too; the lookup is still
            // under way, and a second connect waits for the same one.
            CancellationSignal raised;
            // The patient deadlines rule out a time-out, so the signal must be what ends this
            // connect. It has a signal of its own, which leaves the shared `shutdown` unraised.
            auto waiting = std::async(std::launch::async, [&] {
                return p2p::fetch_chunk_from_peer(named, digest(), kFile, kPatient, raised, {}, &names);
            });
            // Gives the second connect time to reach its wait for the lookup. If the thread starts
            // later than that, the raised signal still yields the same text.
            std::this_thread::sleep_for(100ms);
            raised.raise();
            ASSERT_EQ(waiting.wait_for(std::chrono::minutes(2)), std::future_status::ready);
            EXPECT_EQ(waiting.get().error(), "Shutdown");
            // Must happen before `names` leaves scope at the end of this pass, because its
            // destructor joins the thread that is waiting on this signal.
            slow->raise();
        }
    }
}

// The answer lives in the resolver, so all three connects have to share one. They run one after
// another, and each must deliver the chunk, which shows that the kept address is really used.
TEST(PeerClient, ALookupsAnswerIsKeptForTheNextConnect) {
    ScriptedPeer peer(serving({{digest(), chunk()}}));
    const std::string named = fmt::format("ws://peer.test:{}", peer.port());
    // Atomic because the lookup runs on a thread of the resolver's while the test reads the count.
    // Declared before `names`, whose lambda refers to it.
    std::atomic<int> lookups{0};
    p2p::NameResolver names([&](const std::string&) {
        ++lookups;
        return Result<std::vector<std::string>>(std::vector<std::string>{"127.0.0.1"});
    });
    CancellationSignal shutdown;
    for (int i = 0; i < 3; ++i)
        expect_outcome(p2p::fetch_chunk_from_peer(named, digest(), kFile, kPatient, shutdown, {}, &names), "");
    EXPECT_EQ(lookups.load(), 1);
}

TEST(PeerClient, ShutdownEndsEveryWait) {
    // Already raised: no connection is made.
    {
        // This peer would deliver the chunk, so the failure can come from nothing but the signal.
        ScriptedPeer peer(serving({{digest(), chunk()}}));
        CancellationSignal shutdown;
        shutdown.raise();
        auto got = p2p::fetch_chunk_from_peer(peer.address(), digest(), kFile, kPatient, shutdown);
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error(), "Shutdown");
        EXPECT_EQ(peer.connections(), 0u);
    }
    // Raised while the client waits for the reply, and for the data.
    const std::vector<std::pair<const char*, std::vector<PeerStep>>> waits = {
        {"reply", {PeerStep::hold()}},
        {"data", {PeerStep::text(chunk_data(digest(), 1000)), PeerStep::hold()}},
    };
    for (const auto& [phase, steps] : waits) {
        SCOPED_TRACE(phase);
        ScriptedPeer peer(replying(steps));
        CancellationSignal shutdown;
        auto pending = std::async(std::launch::async, [&] {
            return p2p::fetch_chunk_from_peer(peer.address(), digest(), kFile, kPatient, shutdown);
        });
        // Once the request has arrived, the handshake is over, so the signal meets a client past
        // its connect phase. In the "data" row the header may or may not have been read by then;
        // both waits must end with the same text.
        ASSERT_TRUE(peer.wait_for_requests(1));
        shutdown.raise();
        auto got = pending.get();
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error(), "Shutdown");
        peer.release();
    }
}

TEST(PeerClient, APeerServerWithoutASlotForTheAddressIsBusyNotBroken) {
    // A server of two slots gives one address one of them; the second
    // connection from that address is closed before its upgrade is answered.
    ServerEnv env;
    auto digests = env.add_file("Game/a.DAT", pattern_bytes(1000, 3));
    p2p::PeerServerLimits limits;
    limits.max_connections = 2;
    env.start(limits);
    auto holder = env.client();
    ASSERT_TRUE(holder) << holder.error();
    // The client can finish its handshake before the server has counted the connection. Without
    // this wait the next attempt could take the slot meant for the holder.
    ASSERT_TRUE(testing_support::eventually([&] { return env.server->connection_count() == 1; }));
    CancellationSignal shutdown;
    auto got = p2p::attempt_chunk_from_peer(p2p::direct_peer_address("127.0.0.1", env.port()), digests[0],
                                            "Game/a.DAT", kPatient, shutdown);
    // The text has the same prefix as that of a refused port, so callers must go by the outcome to
    // tell a busy peer from an unreachable one.
    EXPECT_EQ(got.outcome, p2p::PeerOutcome::Busy) << got.error;
    EXPECT_TRUE(got.error.starts_with("WebSocket connect error: ")) << got.error;
    // Once the address's slot is free again, it is served.
    (*holder).reset();
    // Closing the client's end does not free the slot at once. The server has to notice it first,
    // and an attempt made earlier could be turned away again.
    ASSERT_TRUE(env.server->wait_for_connections_at_most(0, 30s));
    got = p2p::attempt_chunk_from_peer(p2p::direct_peer_address("127.0.0.1", env.port()), digests[0], "Game/a.DAT",
                                       kPatient, shutdown);
    EXPECT_EQ(got.outcome, p2p::PeerOutcome::Delivered) << got.error;
}

TEST(PeerClient, TheChunksBytesCanBeWatchedAsTheyComeIn) {
    const std::string big = pattern_bytes(512 * 1024, 9);
    const std::string d = crypto::sha256_hex(big);
    // A peer that sends a first part of the chunk and then holds the rest:
    // the progress shows the part while the data phase still waits.
    ScriptedPeer partial(replying({PeerStep::text(chunk_data(d, big.size())), PeerStep::trickle(big, 64 * 1024, 1h)}));
    // The attempt writes through a pointer to this while the test reads it. It is declared before
    // `pending`, so it outlives the task even if the test ends early.
    p2p::TransferProgress progress;
    CancellationSignal shutdown;
    p2p::AttemptOptions options;
    options.progress = &progress;
    auto pending = std::async(std::launch::async, [&] {
        return p2p::attempt_chunk_from_peer(partial.address(), d, kFile, kPatient, shutdown, options);
    });
    // Polls with a 30 s limit instead of sleeping a fixed time. The next part is an hour away, so
    // the count must then stand at exactly 65536: payload bytes, with no frame overhead.
    const auto until = std::chrono::steady_clock::now() + 30s;
    while (progress.bytes() < 64 * 1024 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(progress.bytes(), 64u * 1024);
    shutdown.raise();
    auto got = pending.get();
    // A signal raised in the middle of the data gives Cancelled, not TimedOut or Failed, so
    // stopping the launcher is not mistaken for a fault of the peer.
    EXPECT_EQ(got.outcome, p2p::PeerOutcome::Cancelled);
    EXPECT_EQ(got.error, "Shutdown");
}

// Unlike the phase deadlines, which are durations, the leash is a point in time fixed before the
// attempt, so it spans the phases. The phase deadlines are all 30 s here, hence a TimedOut can
// come from the 300 ms leash alone, and it borrows the text of the phase it cut short.
TEST(PeerClient, AStrangersFirstBytesAreDueByItsLeash) {
    // The leash ends whichever phase is under way when it runs out.
    struct Case {
        const char* name;
        PeerScript script;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"no answer to the upgrade", silent_handshake(), "Connection timed out"},
        {"no reply", replying({}), "Response timed out"},
        {"no data", replying({PeerStep::text(chunk_data(digest(), 1000))}), "Data transfer timed out"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedPeer peer(c.script);
        CancellationSignal shutdown;
        p2p::AttemptOptions options;
        options.first_bytes_by = std::chrono::steady_clock::now() + 300ms;
        auto got = p2p::attempt_chunk_from_peer(peer.address(), digest(), kFile, kPatient, shutdown, options);
        EXPECT_EQ(got.outcome, p2p::PeerOutcome::TimedOut);
        EXPECT_EQ(got.error, c.expected);
    }
    // Once the bytes have begun, the data's own deadline holds.
    ScriptedPeer slow(replying({PeerStep::text(chunk_data(digest(), chunk().size())),
                                PeerStep::trickle(chunk(), 100, 700ms)}));
    CancellationSignal shutdown;
    p2p::AttemptOptions options;
    // The 1000 bytes come in ten parts of 100 with 700 ms between them, at least 9 x 0.7 = 6.3 s
    // in all. That outlasts this 5 s leash but not the 30 s data deadline, so delivery proves that
    // the leash stops counting once the first bytes are in.
    options.first_bytes_by = std::chrono::steady_clock::now() + 5s;
    auto got = p2p::attempt_chunk_from_peer(slow.address(), digest(), kFile, kPatient, shutdown, options);
    EXPECT_EQ(got.outcome, p2p::PeerOutcome::Delivered) << got.error;
}

// Just the prefix is checked, because the rest is the system's wording and differs between
// platforms.
TEST(PeerClient, ARefusedConnectionIsAConnectError) {
    RefusingPort closed;
    CancellationSignal shutdown;
    auto got = p2p::fetch_chunk_from_peer(p2p::direct_peer_address("127.0.0.1", closed.port()), digest(), kFile,
                                          kPatient, shutdown);
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().starts_with("WebSocket connect error: ")) << got.error();
}

TEST(PeerClient, AnIPv6PeerIsReachedInBrackets) {
    // Held by pointer so that it can be built inside the try and still be used after it.
    std::unique_ptr<ScriptedPeer> peer;
    // A machine without IPv6 cannot bind ::1 and the peer's constructor throws. That says nothing
    // about the client, so the test is skipped instead of failing.
    try {
        peer = std::make_unique<ScriptedPeer>(serving({{digest(), chunk()}}), "::1");
    } catch (const std::exception& e) {
        GTEST_SKIP() << "no IPv6 loopback here: " << e.what();
    }
    CancellationSignal shutdown;
    auto got = p2p::fetch_chunk_from_peer(p2p::direct_peer_address("::1", peer->port()), digest(), kFile, kPatient,
                                          shutdown);
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(*got, chunk());
}

// The relay road: the stand-in's relay over TLS, the peers registered with
// its coordinator.
class RelayRoad : public ::testing::Test {
protected:
    // The default argument lets gtest build the fixture without arguments.
    explicit RelayRoad(devserver::ServerConfig config = {}) : server(std::move(config)) {}

    p2p::PeerClientSettings settings(PhaseDeadlines direct = kPatient) const {
        p2p::PeerClientSettings s;
        s.relay_address = server.relay_base();
        s.ca_file = devserver::stand_in_ca_file().string();
        s.timeouts.direct = direct;
        s.timeouts.relay = kPatient;
        return s;
    }
    // The peer as the coordinator names it to this launcher.
    p2p::PeerQueryResult listed(const ScriptedPeer& peer, std::uint16_t port = 0) {
        // The coordinator is told the peer's real port even when the caller passes another one. A
        // closed `port` therefore breaks the direct road alone, and the relay can still find the
        // peer. 0 stands for the real port.
        std::string id = register_with_coordinator(server, peer.port(), {kFile});
        return {id, "127.0.0.1", port ? port : peer.port(), {kFile}, 10};
    }
    // Drops the outcome and keeps the bytes or the error. Tests that check the outcome call the
    // client directly. Inside the fixture this hides the free fetch() above.
    Result<std::string> fetch(const p2p::PeerQueryResult& peer, const p2p::PeerClientSettings& s) {
        return p2p::fetch_chunk_with_relay_fallback(peer, own_id, kFile, digest(), shutdown, s).bytes;
    }

    // Must stay above own_id: members are initialised in the order of their declaration, and
    // own_id registers with this server.
    devserver::Server server;
    // The launcher's own registration, with no files to offer. Its id is what the relay sees as
    // the source.
    std::string own_id = register_with_coordinator(server, 1, {});
    CancellationSignal shutdown;
    LogCapture logs;
};

TEST_F(RelayRoad, APeerThatAnswersDirectlyIsNotAskedAgainThroughTheRelay) {
    ScriptedPeer peer(replying({PeerStep::text(no_chunk(digest()))}));
    auto p = listed(peer);
    auto got = p2p::fetch_chunk_with_relay_fallback(p, own_id, kFile, digest(), shutdown, settings());
    ASSERT_FALSE(got.bytes);
    EXPECT_EQ(got.outcome, p2p::PeerOutcome::NoChunk);
    EXPECT_EQ(got.bytes.error(), "Peer " + p.peer_id + " answered: Peer does not have chunk " + digest());
    EXPECT_EQ(peer.requests(), std::vector<std::string>{request_for(digest())});
    // "No chunk" is an answer, and the relay would only lead to the same peer, so the client stops
    // here. The missing log line below confirms that the direct road did not count as failed.
    EXPECT_TRUE(server.relay().sessions().empty());
    EXPECT_TRUE(logs.matching("Direct connection to").empty());
}

TEST_F(RelayRoad, APeerThatCannotBeReachedDirectlyIsAskedThroughTheRelay) {
    ScriptedPeer peer(replying({PeerStep::text(no_chunk(digest()))}));
    RefusingPort closed;
    auto p = listed(peer, closed.port());
    auto got = p2p::fetch_chunk_with_relay_fallback(p, own_id, kFile, digest(), shutdown, settings());
    ASSERT_FALSE(got.bytes);
    EXPECT_EQ(got.outcome, p2p::PeerOutcome::NoChunk);
    // The message carries the relay road's error. The reason the direct road failed goes to the
    // debug log, which is checked below.
    EXPECT_EQ(got.bytes.error(), "Both direct and relay failed for peer " + p.peer_id + ": Peer does not have chunk " + digest());
    EXPECT_EQ(peer.requests(), std::vector<std::string>{request_for(digest())});
    auto sessions = server.relay().sessions();
    ASSERT_EQ(sessions.size(), 1u);
    EXPECT_EQ(sessions[0].target, p.peer_id);
    EXPECT_EQ(sessions[0].source, own_id);
    // 101 is HTTP's Switching Protocols, so the relay accepted the upgrade and the noChunk reply
    // really came through it.
    EXPECT_EQ(sessions[0].status, 101);
    auto debug = logs.matching("Direct connection to ws://127.0.0.1:");
    ASSERT_EQ(debug.size(), 1u);
    EXPECT_NE(debug[0].message.find("failed: WebSocket connect error: "), std::string::npos) << debug[0].message;
    EXPECT_TRUE(debug[0].message.ends_with(" -- trying relay"));
    EXPECT_EQ(debug[0].target, "app_lib::services::p2p::peer_client");
    EXPECT_EQ(debug[0].level, log::Level::Debug);
}

TEST_F(RelayRoad, ThePeerIsReachedThroughTheRelayWhenItsPortIsClosedOrSilent) {
    ScriptedPeer peer(serving({{digest(), chunk()}}));
    RefusingPort closed;
    auto got = fetch(listed(peer, closed.port()), settings());
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(*got, chunk());

    // A direct road that never answers ends at its own (short) deadline;
    // the relay's are the relay's.
    ScriptedPeer silent_first([&](std::size_t n) { return n == 0 ? silent_handshake() : serving({{digest(), chunk()}}); });
    // The script is chosen by connection number: the first, made directly, gets no handshake, and
    // the second, coming through the relay, is served. One peer thus plays both roads.
    got = fetch(listed(silent_first), settings({300ms, 300ms, 300ms}));
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(*got, chunk());
    EXPECT_EQ(silent_first.connections(), 2u);
    // The sessions add up over the server's life: one from the closed port above and one from the
    // silent peer.
    EXPECT_EQ(server.relay().sessions().size(), 2u);
}

TEST_F(RelayRoad, AWrongChunkIsNotAskedForAgainThroughTheRelay) {
    ScriptedPeer peer(corrupting({{digest(), chunk()}}));
    auto p = listed(peer);
    auto got = p2p::fetch_chunk_with_relay_fallback(p, own_id, kFile, digest(), shutdown, settings());
    ASSERT_FALSE(got.bytes);
    EXPECT_TRUE(got.bytes.error().starts_with("Peer " + p.peer_id + " sent a wrong chunk: Hash mismatch: expected " +
                                              digest() + " got "))
        << got.bytes.error();
    EXPECT_EQ(got.outcome, p2p::PeerOutcome::WrongChunk);
    // The bytes came from the peer itself, so another road would not improve them. One connection
    // and no relay session show that the client gave up at once.
    EXPECT_EQ(peer.connections(), 1u);
    EXPECT_TRUE(server.relay().sessions().empty());
}

// Each peer fails one way on both roads. Only the phase in which it stalls
// has a short deadline; every phase the conversation must get through has
// a patient one.
TEST_F(RelayRoad, EachWayAPeerFailsHasItsOwnOutcome) {
    struct Case {
        const char* name;
        PeerScript script;
        p2p::PeerOutcome outcome;
        PhaseDeadlines deadlines;
    };
    using O = p2p::PeerOutcome;
    const std::vector<Case> cases = {
        {"takes the request and never answers", replying({}), O::TimedOut, {30s, 300ms, 30s}},
        {"never finishes the handshake", silent_handshake(), O::TimedOut, {300ms, 30s, 30s}},
        {"announces the chunk and sends nothing", replying({PeerStep::text(chunk_data(digest(), 1000))}), O::TimedOut,
         {30s, 30s, 300ms}},
        {"lacks the chunk", replying({PeerStep::text(no_chunk(digest()))}), O::NoChunk, kPatient},
        {"closes the connection", replying({PeerStep::end_stream()}), O::Failed, kPatient},
        {"sends another chunk", corrupting({{digest(), chunk()}}), O::WrongChunk, kPatient},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedPeer peer(c.script);
        auto s = settings(c.deadlines);
        // The relay gets the same deadlines as the direct road, so a peer that stalls there as
        // well runs into the short one again. With the fixture's patient values such a row would
        // last 30 s.
        s.timeouts.relay = c.deadlines;
        auto got = p2p::fetch_chunk_with_relay_fallback(listed(peer), own_id, kFile, digest(), shutdown, s);
        ASSERT_FALSE(got.bytes);
        EXPECT_EQ(got.outcome, c.outcome) << got.bytes.error();
    }
}

TEST_F(RelayRoad, TheIdsReachTheRelayAsTheyAre) {
    RefusingPort closed;
    // Unescaped, this id would reach the relay as target "peer 7" plus an extra source parameter.
    // Finding it whole in the session below shows that it was escaped once and decoded once.
    const std::string odd = "peer 7&source=" + own_id;
    auto got = fetch({odd, "127.0.0.1", closed.port(), {kFile}, 10}, settings());
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().starts_with("Both direct and relay failed for peer " + odd + ": WebSocket connect error: "))
        << got.error();
    auto sessions = server.relay().sessions();
    ASSERT_EQ(sessions.size(), 1u);
    EXPECT_EQ(sessions[0].target, odd);
    EXPECT_EQ(sessions[0].source, own_id);
    // The id was never registered, so the relay refuses the upgrade with 404. The session is
    // recorded all the same, which lets the test read the ids.
    EXPECT_EQ(sessions[0].status, 404);
}

TEST_F(RelayRoad, ShutdownEndsBothRoads) {
    ScriptedPeer peer(serving({{digest(), chunk()}}));
    auto p = listed(peer);
    shutdown.raise();
    auto got = fetch(p, settings());
    ASSERT_FALSE(got);
    // The message speaks of both roads although neither was opened: the signal was up before the
    // call, and the two counts below stay at zero.
    EXPECT_EQ(got.error(), "Both direct and relay failed for peer " + p.peer_id + ": Shutdown");
    EXPECT_EQ(peer.connections(), 0u);
    EXPECT_TRUE(server.relay().sessions().empty());
}

// A relay whose certificate the launcher must refuse: one from an authority
// it does not trust, and one from its own authority made out to another host.
struct UntrustedCase {
    const char* name;
    // What the relay presents, whereas ca_file is what the client checks it against. The rows vary
    // these two independently.
    devserver::RelayTls tls;
    std::string ca_file;  // "" : the system's store
};

TEST(RelayTls, ARelayCertificateThatDoesNotHoldIsRefused) {
    const auto foreign = test::TestCertificates::make();
    const std::string ours = devserver::stand_in_ca_file().string();
    // The first two rows fail on the issuer, which neither the given file nor the system's store
    // knows. The third has a trusted issuer, so it is refused just because the client also
    // compares the host name.
    const std::vector<UntrustedCase> cases = {
        {"an unknown authority", {foreign.server_cert_pem, foreign.server_key_pem}, ours},
        {"an unknown authority, system store", {foreign.server_cert_pem, foreign.server_key_pem}, ""},
        {"another host's certificate", devserver::stand_in_other_host_tls(), ours},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        devserver::ServerConfig config;
        config.relay_tls = c.tls;
        devserver::Server server(config);
        const std::string own = register_with_coordinator(server, 1, {});
        ScriptedPeer peer(serving({{digest(), chunk()}}));
        // A closed direct port sends the client to the relay at once, with no deadline to wait
        // for.
        RefusingPort closed;
        const std::string id = register_with_coordinator(server, peer.port(), {kFile});
        p2p::PeerClientSettings s;
        s.relay_address = server.relay_base();
        s.ca_file = c.ca_file;
        s.timeouts.relay = kPatient;
        CancellationSignal shutdown;
        auto got = p2p::fetch_chunk_with_relay_fallback({id, "127.0.0.1", closed.port(), {kFile}, 10}, own, kFile,
                                                        digest(), shutdown, s)
                       .bytes;
        ASSERT_FALSE(got);
        EXPECT_TRUE(got.error().starts_with("Both direct and relay failed for peer " + id + ": WebSocket connect error: "))
            << got.error();
        EXPECT_NE(got.error().find("certificate verify failed"), std::string::npos) << got.error();
        // The certificate is checked before the upgrade request is sent, so the relay has no
        // session to record, unlike the 404 case above, and the peer is not contacted.
        EXPECT_TRUE(server.relay().sessions().empty());
        EXPECT_EQ(peer.connections(), 0u);
    }
}

}  // namespace
}  // namespace cvx::p2p_test
