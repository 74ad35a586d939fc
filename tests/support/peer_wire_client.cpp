/*
 * Gives tests two ways to talk to a server: a WebSocket client whose asynchronous operations are
 * each run to their end under a time limit, and a bare blocking TCP socket for hand-made bytes.
 * The client's io_context turns only inside Impl::run, so between calls nothing is read and no
 * ping is answered. fetch_chunk is built on send_text and two reads, the header before the bytes.
 * On the raw side, the upgrade request goes through RawSocket::write first, then frame headers and
 * payloads, which share one masking key.
 */
#include "support/peer_wire_client.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <arpa/inet.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <optional>
#include <utility>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <fmt/format.h>

#include "core/crypto.hpp"
#include "services/p2p/peer_message.hpp"

namespace cvx::test {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;

// The context stands before the stream, which is built on it and so must be destroyed first.
struct PeerWireClient::Impl {
    net::io_context ioc{1};
    websocket::stream<beast::tcp_stream> ws{ioc};

    // Runs one asynchronous operation to its end.
    template <class Start>
    boost::system::error_code run(std::chrono::milliseconds timeout, Start start) {
        // The limit covers only operations started after this call. When it passes, the TCP stream
        // closes its socket, so a timed-out client cannot be used again.
        beast::get_lowest_layer(ws).expires_after(timeout);
        std::optional<boost::system::error_code> result;
        start([&result](boost::system::error_code ec, auto&&...) { result = ec; });
        // A context that ran out of work stays stopped, and run_one would return 0 at once without
        // this.
        ioc.restart();
        // Handlers run one at a time until the operation's own has set the result; anything still
        // queued waits for the next run.
        while (!result && ioc.run_one() > 0) {
        }
        return result.value_or(net::error::operation_aborted);
    }
};

PeerWireClient::PeerWireClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Closes the TCP connection without a close frame; a test that wants the closing handshake calls
// close() first.
PeerWireClient::~PeerWireClient() {
    boost::system::error_code ignored;
    beast::get_lowest_layer(impl_->ws).socket().close(ignored);
}

Result<std::unique_ptr<PeerWireClient>> PeerWireClient::connect(const std::string& host, std::uint16_t port,
                                                                const std::string& local_address,
                                                                std::chrono::milliseconds timeout,
                                                                int receive_buffer) {
    auto impl = std::make_unique<Impl>();
    boost::system::error_code ec;
    auto& socket = beast::get_lowest_layer(impl->ws).socket();
    // Opened by hand, since the buffer size and the local address must be in place before
    // connecting: the TCP handshake settles the window scaling from the buffer.
    socket.open(tcp::v4(), ec);
    if (!ec && receive_buffer > 0) socket.set_option(net::socket_base::receive_buffer_size(receive_buffer), ec);
    // Port 0 lets the kernel choose one. Both addresses must be numeric, as make_address resolves
    // no names and throws on them.
    if (!ec) socket.bind(tcp::endpoint(net::ip::make_address(local_address), 0), ec);
    if (ec) return err(fmt::format("bind {}: {}", local_address, ec.message()));
    tcp::endpoint target(net::ip::make_address(host), port);
    ec = impl->run(timeout, [&](auto handler) { beast::get_lowest_layer(impl->ws).async_connect(target, handler); });
    if (ec) return err(fmt::format("connect: {}", ec.message()));
    socket.set_option(tcp::no_delay(true), ec);
    ec = impl->run(timeout, [&](auto handler) { impl->ws.async_handshake(fmt::format("{}:{}", host, port), "/", handler); });
    if (ec) return err(fmt::format("handshake: {}", ec.message()));
    // A message above 64 * 1024 * 1024 = 67,108,864 bytes makes read() report Error.
    impl->ws.read_message_max(64ull * 1024 * 1024);
    // The constructor is private, out of make_unique's reach.
    return std::unique_ptr<PeerWireClient>(new PeerWireClient(std::move(impl)));
}

Status PeerWireClient::send_text(std::string_view text, std::chrono::milliseconds timeout) {
    // The choice of text or binary stays on the stream, so each send sets it anew.
    impl_->ws.text(true);
    auto ec = impl_->run(timeout, [&](auto h) { impl_->ws.async_write(net::buffer(text.data(), text.size()), h); });
    if (ec) return err(ec.message());
    return {};
}

Status PeerWireClient::send_binary(std::string_view bytes, std::chrono::milliseconds timeout) {
    impl_->ws.binary(true);
    auto ec = impl_->run(timeout, [&](auto h) { impl_->ws.async_write(net::buffer(bytes.data(), bytes.size()), h); });
    if (ec) return err(ec.message());
    return {};
}

// Done once the frame is written; it does not wait for the pong, which is handled during a later
// read.
Status PeerWireClient::send_ping(std::chrono::milliseconds timeout) {
    auto ec = impl_->run(timeout, [&](auto h) { impl_->ws.async_ping({}, h); });
    if (ec) return err(ec.message());
    return {};
}

// Sends the close frame and waits for the peer's, dropping messages that arrive in between.
Status PeerWireClient::close(std::chrono::milliseconds timeout) {
    auto ec = impl_->run(timeout, [&](auto h) { impl_->ws.async_close(websocket::close_code::normal, h); });
    if (ec) return err(ec.message());
    return {};
}

WireMessage PeerWireClient::read(std::chrono::milliseconds timeout) {
    // Read straight into the string handed back: one allocation of the
    // message's size, and no copy of it.
    WireMessage m;
    auto into = net::dynamic_buffer(m.data);
    auto ec = impl_->run(timeout, [&](auto h) { impl_->ws.async_read(into, h); });
    if (ec == beast::error::timeout) {
        m.kind = WireMessage::Kind::TimedOut;
        // Part of a message may have arrived before the limit; it is not handed back.
        m.data.clear();
    } else if (ec == websocket::error::closed || ec == net::error::eof || ec == net::error::connection_reset) {
        // A closing handshake, a bare end of stream and a reset all count as closed; the data then
        // holds the error's text in place of any partial payload.
        m.kind = WireMessage::Kind::Closed;
        m.data = ec.message();
    } else if (ec) {
        m.kind = WireMessage::Kind::Error;
        m.data = ec.message();
    } else {
        m.kind = impl_->ws.got_text() ? WireMessage::Kind::Text : WireMessage::Kind::Binary;
    }
    return m;
}

Result<std::string> PeerWireClient::fetch_chunk(const std::string& file, const std::string& digest,
                                                std::chrono::milliseconds reply_timeout,
                                                std::chrono::milliseconds data_timeout) {
    // One digest is asked for, so one text header and one binary message are expected back.
    if (auto sent = send_text(p2p::serialize_peer_message(p2p::RequestChunks{file, {digest}})); !sent)
        return err("Send error: " + sent.error());
    WireMessage reply = read(reply_timeout);
    if (reply.kind == WireMessage::Kind::TimedOut) return err("Response timed out");
    if (!reply.is_text()) return err("no reply: " + reply.data);
    auto message = p2p::deserialize_peer_message(reply.data);
    if (!message) return err("Invalid response: " + message.error());
    if (auto* none = std::get_if<p2p::NoChunk>(&*message)) return err("Peer does not have chunk " + none->hash);
    auto* data = std::get_if<p2p::ChunkData>(&*message);
    if (!data) return err("Unexpected response: " + reply.data);
    // Checked before the second read, so that another chunk's bytes are not waited for.
    if (data->hash != digest) return err("wrong chunk header " + data->hash);
    WireMessage bytes = read(data_timeout);
    if (bytes.kind == WireMessage::Kind::TimedOut) return err("Data transfer timed out");
    if (!bytes.is_binary()) return err("Expected binary frame: " + bytes.data);
    std::string got = crypto::sha256_hex(bytes.data);
    // Compared as text: the digest must be spelled the way sha256_hex spells it.
    if (got != digest) return err("Hash mismatch: got " + got);
    // The member of a local is not moved by itself; without std::move the whole chunk would be
    // copied.
    return std::move(bytes.data);
}

namespace {

// The largest of the last of the three values of `tcp_file` (the kernel's
// own tuning) and twice the value of `core_file` (what a program may set,
// which the kernel doubles), at least 8 MiB where neither can be read.
std::uint64_t largest_buffer(const char* tcp_file, const char* core_file) {
    // A file that cannot be opened leaves its values at 0, and the maximum below passes over them.
    std::uint64_t low = 0, initial = 0, most = 0, core = 0;
    std::ifstream(tcp_file) >> low >> initial >> most;
    std::ifstream(core_file) >> core;
    // The floor holds even when both files were read: a most of 4,194,304 and a core of 212,992
    // give 8,388,608, while a most of 16,777,216 is returned as it is.
    return std::max<std::uint64_t>({most, 2 * core, 8 * 1024 * 1024});
}

}  // namespace

std::uint64_t largest_send_buffer() {
    return largest_buffer("/proc/sys/net/ipv4/tcp_wmem", "/proc/sys/net/core/wmem_max");
}

std::uint64_t largest_receive_buffer() {
    return largest_buffer("/proc/sys/net/ipv4/tcp_rmem", "/proc/sys/net/core/rmem_max");
}

Result<RawSocket> RawSocket::connect(const std::string& host, std::uint16_t port, const std::string& local_address,
                                     int receive_buffer) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return err(std::strerror(errno));
    // Owns the descriptor from here on, so every early return below closes it.
    RawSocket s(fd);
    if (receive_buffer > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    ::inet_pton(AF_INET, local_address.c_str(), &local.sin_addr);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) return err(std::strerror(errno));
    sockaddr_in remote{};
    remote.sin_family = AF_INET;
    remote.sin_port = htons(port);
    ::inet_pton(AF_INET, host.c_str(), &remote.sin_addr);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0) return err(std::strerror(errno));
    return s;
}

// The source is left with -1, which its destructor does not close.
RawSocket::RawSocket(RawSocket&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
RawSocket& RawSocket::operator=(RawSocket&& other) noexcept {
    // Without this test, moving a socket onto itself would close the descriptor it keeps.
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}
RawSocket::~RawSocket() {
    if (fd_ >= 0) ::close(fd_);
}

Status RawSocket::write(std::string_view bytes) {
    while (!bytes.empty()) {
        // May take only part: of 10 bytes it may accept 6, and the loop sends the other 4. It
        // blocks while the peer's window is full. MSG_NOSIGNAL turns a broken connection into an
        // error instead of a SIGPIPE that ends the process.
        ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            return err(std::strerror(errno));
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

Result<std::string> RawSocket::read_some(std::chrono::milliseconds timeout) {
    pollfd p{fd_, POLLIN, 0};
    int ready = ::poll(&p, 1, static_cast<int>(timeout.count()));
    // wait_closed compares this exact text to tell a timeout from other errors.
    if (ready == 0) return err("timed out");
    if (ready < 0) return err(std::strerror(errno));
    char buf[65536];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n < 0) {
        // A reset is reported like an end of stream, as an empty string.
        if (errno == ECONNRESET) return std::string();
        return err(std::strerror(errno));
    }
    return std::string(buf, static_cast<std::size_t>(n));
}

bool RawSocket::wait_closed(std::chrono::milliseconds timeout) {
    // One deadline for the whole wait, so a peer that keeps sending cannot prolong it.
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        // The cast cuts fractions, so less than a millisecond left counts as none.
        if (left.count() <= 0) return false;
        auto got = read_some(left);
        if (!got) {
            if (got.error() == "timed out") return false;
            return true;
        }
        if (got->empty()) return true;
    }
}

bool RawSocket::closed_by_peer() {
    pollfd p{fd_, POLLIN | POLLRDHUP, 0};
    if (::poll(&p, 1, 0) <= 0) return false;
    // POLLRDHUP shows the peer's shutdown even while bytes it sent before are still unread.
    if (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) return true;
    char c;
    // Peeking leaves the byte for a later read_some; 0 means end of stream, and EAGAIN an open
    // connection with nothing to read.
    ssize_t n = ::recv(fd_, &c, 1, MSG_PEEK | MSG_DONTWAIT);
    return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
}

std::string websocket_upgrade_request(const std::string& host) {
    return fmt::format(
        "GET / HTTP/1.1\r\nHost: {}\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n",
        host);
}

namespace {
// Header and payload must use the same key, or the server unmasks to other bytes.
constexpr unsigned char kMask[4] = {0x12, 0x34, 0x56, 0x78};
}

// Builds only the header, so a test may announce more than it sends. With fin, opcode 2 gives a
// first byte of 0x82, without it 0x02.
std::string masked_frame_header(std::uint8_t opcode, std::uint64_t length, bool fin) {
    std::string h;
    h += static_cast<char>((fin ? 0x80 : 0x00) | (opcode & 0x0F));
    // The shortest form that fits is used, with the mask bit 0x80 set in the second byte: 5 gives
    // 0x85, 300 gives 0xFE 0x01 0x2C, and 65,536 gives 0xFF and eight bytes, the highest first.
    if (length < 126) {
        h += static_cast<char>(0x80 | length);
    } else if (length <= 0xFFFF) {
        h += static_cast<char>(0x80 | 126);
        h += static_cast<char>(length >> 8);
        h += static_cast<char>(length & 0xFF);
    } else {
        h += static_cast<char>(0x80 | 127);
        for (int i = 7; i >= 0; --i) h += static_cast<char>((length >> (8 * i)) & 0xFF);
    }
    for (unsigned char m : kMask) h += static_cast<char>(m);
    return h;
}

// The offset is where this piece starts in the frame's payload, so a payload can be masked in
// parts: at offset 6 the first byte takes kMask[2]. Masking twice gives the input back.
std::string masked_payload(std::string_view payload, std::uint64_t offset) {
    std::string out(payload);
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<char>(out[i] ^ kMask[(offset + i) % 4]);
    return out;
}

}  // namespace cvx::test
