#include "services/p2p/peer_session.hpp"

#include <algorithm>
#include <string>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <fmt/format.h>

#include "core/log.hpp"
#include "services/p2p/chunk_reader.hpp"
#include "services/p2p/peer_message.hpp"
#include "services/p2p/upload_pacer.hpp"

namespace cvx::p2p {

namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;

constexpr auto kTuple = net::as_tuple(net::use_awaitable);
constexpr const char* kTarget = "app_lib::services::p2p::peer_server";

}  // namespace

std::string endpoint_text(const tcp::endpoint& ep) {
    if (ep.address().is_v6()) return fmt::format("[{}]:{}", ep.address().to_string(), ep.port());
    return fmt::format("{}:{}", ep.address().to_string(), ep.port());
}

struct PeerSession::Conversation {
    Conversation(tcp::socket socket, const tcp::endpoint& peer, Shared parts)
        : ws(std::move(socket)), remote(peer), shared(parts), pacing(ws.get_executor()),
          last_progress(Clock::now().time_since_epoch().count()) {}

    websocket::stream<beast::tcp_stream> ws;
    const tcp::endpoint& remote;
    Shared shared;
    net::steady_timer pacing;
    // Read by the slot rule.
    std::atomic<Clock::rep> last_progress;
    std::atomic<bool> in_flight{false};
    bool closed = false;

    const PeerServerLimits& limits() const { return shared.limits; }

    void touch() { last_progress = Clock::now().time_since_epoch().count(); }

    // Marks the session as sending a chunk for as long as it lives.
    struct InFlight {
        explicit InFlight(Conversation& c) : conversation(c) { conversation.in_flight = true; }
        ~InFlight() { conversation.in_flight = false; }
        Conversation& conversation;
    };

    net::awaitable<Status> run() {
        auto& stream = beast::get_lowest_layer(ws);
        ws.read_message_max(limits().max_message_bytes);
        ws.auto_fragment(false);

        stream.expires_after(limits().handshake_timeout);
        auto [accept_ec] = co_await ws.async_accept(kTuple);
        if (closed) co_return Status{};
        if (accept_ec) co_return err(fmt::format("WebSocket accept failed: {}", accept_ec.message()));
        touch();

        beast::flat_buffer buffer;
        for (;;) {
            // The whole message must arrive within the idle timeout: a peer
            // that trickles bytes gains nothing.
            stream.expires_after(limits().idle_timeout);
            buffer.clear();
            auto [ec, n] = co_await ws.async_read(buffer, kTuple);
            if (closed) co_return Status{};
            if (ec == websocket::error::closed || ec == net::error::eof) co_return Status{};
            if (ec) co_return err(fmt::format("WebSocket error: {}", ec.message()));
            touch();
            if (!ws.got_text()) continue;

            const auto data = buffer.cdata();
            auto message = deserialize_peer_message(std::string_view(static_cast<const char*>(data.data()), data.size()));
            if (!message) {
                log::debug(kTarget, "Invalid message from peer: {}", message.error());
                continue;
            }
            if (std::holds_alternative<Ping>(*message)) {
                const std::string pong = serialize_peer_message(Pong{});
                co_await send_text(pong);
            } else if (auto* request = std::get_if<RequestChunks>(&*message)) {
                const bool open = co_await serve(*request);
                if (!open) co_return Status{};
            }
            if (closed) co_return Status{};
        }
    }

    // false: the connection is over (a chunk could not be sent, or it was
    // closed meanwhile).
    net::awaitable<bool> serve(const RequestChunks& request) {
        const bool file_served = shared.tables.has_file(request.file);
        if (request.chunks.size() > limits().max_digests_per_request)
            log::debug(kTarget, "Request from {} for {} chunks; those beyond {} are answered as missing",
                       endpoint_text(remote), request.chunks.size(), limits().max_digests_per_request);
        for (std::size_t i = 0; i < request.chunks.size(); ++i) {
            if (closed) co_return false;
            const std::string& digest = request.chunks[i];
            std::optional<ChunkLocation> location;
            if (file_served && i < limits().max_digests_per_request) location = shared.tables.find_chunk(digest);
            const std::string no_chunk = serialize_peer_message(NoChunk{digest});
            if (!location) {
                co_await send_text(no_chunk);
                continue;
            }
            auto upload = shared.pacer.admit(location->size, Clock::now());
            if (!upload) {
                log::debug(kTarget, "Chunk {} for {} would not go out within the upload limit in time; answered as missing",
                           digest, endpoint_text(remote));
                co_await send_text(no_chunk);
                continue;
            }
            InFlight in_flight(*this);
            // Without a limit, reading and checking is much of what a client
            // waits for; under one, the limit is.
            ChunkRead read = co_await shared.reader.read(*location, digest, !shared.pacer.limited());
            if (closed) co_return false;
            if (!read.error.empty()) {
                log::debug(kTarget, "Failed to read chunk {}: {}", digest, read.error);
                co_await send_text(no_chunk);
                continue;
            }
            if (!read.digest_matches) {
                // Changed on disk since it was written (by the player or by
                // damage): never served as good.
                log::warn(kTarget, "Chunk {} of {} no longer matches its digest and is not served", digest,
                          location->path);
                shared.tables.forget_chunk(digest);
                co_await send_text(no_chunk);
                continue;
            }
            const std::string_view bytes = read.bytes.view();
            auto size = static_cast<std::uint32_t>(std::min<std::size_t>(bytes.size(), UINT32_MAX));
            // The announcement goes out at once; only the bytes are paced,
            // so a peer hears within its reply deadline what is coming.
            const std::string announcement = serialize_peer_message(ChunkData{digest, size});
            const bool announced = co_await send_text(announcement);
            if (!announced) co_return false;
            const bool sent = co_await send_chunk(bytes, *upload);
            if (!sent) co_return false;
            shared.stats.total_uploaded.fetch_add(bytes.size());
        }
        co_return true;
    }

    // true when the whole text went out. Counted against the upload limit
    // without a wait.
    net::awaitable<bool> send_text(const std::string& text) {
        if (closed) co_return false;
        shared.pacer.charge(text.size(), Clock::now());
        ws.text(true);
        beast::get_lowest_layer(ws).expires_after(limits().send_timeout);
        auto [ec, n] = co_await ws.async_write(net::buffer(text), kTuple);
        if (ec) co_return false;
        touch();
        co_return true;
    }

    // One binary message. Under a limit it goes out in pieces, each when
    // the limiter grants it. Without one it goes out as one frame: a client
    // reads that into one buffer of its size at once, where pieces make it
    // grow its buffer piece by piece, copying what it already holds. Either
    // way the send timeout covers the whole chunk, as the client's own data
    // deadline does: a client that takes each piece just in time would
    // otherwise hold its chunk, its slot and, past the chunk's deadline, the
    // room of every chunk the limit could take on for anyone.
    net::awaitable<bool> send_chunk(std::string_view bytes, UploadPacer::Upload& upload) {
        const bool limited = shared.pacer.limited();
        const std::size_t piece = limited ? std::max<std::size_t>(1, limits().paced_piece_bytes) : bytes.size();
        const auto deadline = Clock::now() + limits().send_timeout;
        beast::get_lowest_layer(ws).expires_at(deadline);
        ws.binary(true);
        std::size_t offset = 0;
        do {
            // A close that came while the last write's completion was on its
            // way cancelled nothing; the wait for the next piece, which may be
            // long, must not begin after it.
            if (closed) co_return false;
            std::size_t n = std::min(piece, bytes.size() - offset);
            if (limited) {
                auto now = Clock::now();
                auto when = upload.reserve(n, now);
                if (when >= deadline) co_return false;
                if (when > now) {
                    touch();
                    pacing.expires_at(when);
                    co_await pacing.async_wait(kTuple);
                    touch();
                }
            }
            if (closed) co_return false;
            bool last = offset + n == bytes.size();
            auto [ec, written] = co_await ws.async_write_some(last, net::buffer(bytes.data() + offset, n), kTuple);
            if (ec) co_return false;
            touch();
            offset += n;
        } while (offset < bytes.size());
        co_return true;
    }
};

PeerSession::PeerSession(tcp::socket socket, tcp::endpoint remote, Shared shared)
    : remote_(std::move(remote)), conversation_(std::make_unique<Conversation>(std::move(socket), remote_, shared)) {}

PeerSession::~PeerSession() = default;

net::awaitable<Status> PeerSession::run() { return conversation_->run(); }

SlotState PeerSession::slot_state() const {
    return SlotState{remote_.address(), Clock::time_point(Clock::duration(conversation_->last_progress.load())),
                     conversation_->in_flight.load()};
}

void PeerSession::close() {
    Conversation& c = *conversation_;
    if (c.closed) return;
    c.closed = true;
    c.pacing.cancel();
    beast::get_lowest_layer(c.ws).close();
}

}  // namespace cvx::p2p
