#pragma once
// A scripted peer for tests and the peer benchmark: a WebSocket client that
// speaks the peer protocol message by message, from a chosen local address
// (127.0.0.2 is another address on loopback), and raw TCP sockets for the
// clients that do not play by the rules.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace cvx::test {

struct WireMessage {
    enum class Kind { Text, Binary, Closed, Error, TimedOut };
    Kind kind = Kind::Error;
    std::string data;   // the payload, or the error's text
    bool is_text() const { return kind == Kind::Text; }
    bool is_binary() const { return kind == Kind::Binary; }
};

class PeerWireClient {
public:
    // TCP connect and WebSocket handshake, each within `timeout`.
    // `receive_buffer` > 0 shrinks the receive buffer (as RawSocket's), so
    // that a server sending to a client that does not read stalls soon.
    static Result<std::unique_ptr<PeerWireClient>> connect(const std::string& host, std::uint16_t port,
                                                           const std::string& local_address = "127.0.0.1",
                                                           std::chrono::milliseconds timeout = std::chrono::seconds(5),
                                                           int receive_buffer = 0);
    ~PeerWireClient();
    PeerWireClient(const PeerWireClient&) = delete;
    PeerWireClient& operator=(const PeerWireClient&) = delete;

    Status send_text(std::string_view text, std::chrono::milliseconds timeout = std::chrono::seconds(10));
    Status send_binary(std::string_view bytes, std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // A WebSocket-level ping frame.
    Status send_ping(std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // A close frame.
    Status close(std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // The next text or binary message (control frames are handled underneath).
    WireMessage read(std::chrono::milliseconds timeout = std::chrono::seconds(10));

    // The peer client's conversation for one chunk: request, then a
    // ChunkData for `digest` within `reply_timeout` and its bytes within
    // `data_timeout`. The bytes, or what went wrong.
    Result<std::string> fetch_chunk(const std::string& file, const std::string& digest,
                                    std::chrono::milliseconds reply_timeout = std::chrono::seconds(3),
                                    std::chrono::milliseconds data_timeout = std::chrono::seconds(30));

private:
    struct Impl;
    explicit PeerWireClient(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// The most a TCP socket's send buffer may come to on this machine, whether
// the kernel tunes it or a program sets it: what a server may have written
// that a client that does not read has not taken.
std::uint64_t largest_send_buffer();
// The same of a receive buffer.
std::uint64_t largest_receive_buffer();

// A plain TCP socket (blocking, with timeouts) for hostile clients.
class RawSocket {
public:
    // `receive_buffer` > 0 shrinks the receive buffer, so a peer that sends
    // to it stalls soon.
    static Result<RawSocket> connect(const std::string& host, std::uint16_t port,
                                     const std::string& local_address = "127.0.0.1", int receive_buffer = 0);
    RawSocket(RawSocket&& other) noexcept;
    RawSocket& operator=(RawSocket&& other) noexcept;
    ~RawSocket();

    Status write(std::string_view bytes);
    // Reads what is there within the time: the bytes, "" at the peer's end of
    // stream, or an error ("timed out" when nothing came).
    Result<std::string> read_some(std::chrono::milliseconds timeout);
    // Waits until the peer closes the connection, discarding what it sends.
    bool wait_closed(std::chrono::milliseconds timeout);
    // true when the peer has closed (or reset) the connection by now,
    // without waiting.
    bool closed_by_peer();
    int fd() const { return fd_; }

private:
    explicit RawSocket(int fd) : fd_(fd) {}
    int fd_ = -1;
};

// The opening of a client's WebSocket handshake, and a client frame header
// (masked) announcing `length` payload bytes.
std::string websocket_upgrade_request(const std::string& host);
std::string masked_frame_header(std::uint8_t opcode, std::uint64_t length, bool fin = true);
// Payload bytes masked with the key masked_frame_header uses.
std::string masked_payload(std::string_view payload, std::uint64_t offset = 0);

}  // namespace cvx::test
