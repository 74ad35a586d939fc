#pragma once
// Clients from 127.0.0.1 that do everything a peer server must survive, on
// threads of their own until stopped: a flood of 1,000 connection attempts,
// a dozen idle sockets that reconnect as soon as they are dropped, a
// handshake that never finishes, oversized and malformed messages, a 64 MiB
// frame trickled in, a request for 100,000 digests, and a peer that asks for
// chunks and never reads.
#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace cvx::p2p_test {

class HostileCrowd {
public:
    // `file` and `digests`: a served file and its chunks, for the requests.
    HostileCrowd(std::uint16_t port, std::string file, std::vector<std::string> digests);
    ~HostileCrowd();  // stops every client

    // Connection attempts made so far by the flood.
    int flood_attempts() const { return flood_attempts_.load(); }
    bool flood_done() const { return flood_attempts_.load() >= 1000; }

private:
    void flood();
    void idle_dozen();
    void half_handshake();
    void bad_messages();
    void trickled_frame();
    void never_reads();

    std::uint16_t port_;
    std::string file_;
    std::vector<std::string> digests_;
    std::atomic<bool> stop_{false};
    std::atomic<int> flood_attempts_{0};
    std::vector<std::thread> threads_;
};

}  // namespace cvx::p2p_test
