#pragma once
// The peer server's connection slots. One address (an IPv6 one counted by
// its /64 network) holds at most half of them, so that no address, however
// many connections it opens, locks the others out; a connection beyond its
// address's share, or beyond the slots, is closed before it is answered. The
// one exception: when every slot is held, a newcomer from an address that
// holds none takes the longest-idle slot of an address that holds two or
// more, never one with a chunk in flight. A transfer is thus never cut for a
// newcomer, and peers that each hold one slot are never displaced.
//
// The table is used from the server's network thread; the number of slots
// taken may be watched from any thread.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <boost/asio/ip/address.hpp>

namespace cvx::p2p {

struct SlotState {
    boost::asio::ip::address address;
    std::chrono::steady_clock::time_point last_progress;
    bool in_flight = false;
};

// The slot a newcomer from `newcomer` may take when every slot is held (an
// index into `held`), or none. Addresses compare by address_key().
std::optional<std::size_t> slot_to_free(const std::vector<SlotState>& held, const boost::asio::ip::address& newcomer);

// What holds a slot: a connection.
class SlotHolder {
public:
    virtual ~SlotHolder() = default;
    virtual SlotState slot_state() const = 0;
    // Ends the connection; its slot is already free.
    virtual void close() = 0;
};

class PeerSlots {
public:
    explicit PeerSlots(std::size_t count) : count_(count) {}

    // The most slots one address holds at once: half of them (at least one).
    std::size_t per_address() const { return std::max<std::size_t>(1, count_ / 2); }

    struct Taken {
        bool taken = false;
        // The holder whose slot the newcomer took, closed.
        std::shared_ptr<SlotHolder> displaced;
    };
    // A slot for a newcomer, unless its address holds its share already.
    Taken take(const std::shared_ptr<SlotHolder>& holder);
    // Frees the holder's slot, when it still has one.
    void release(const SlotHolder* holder);
    // Closes every holder and frees their slots.
    void close_all();

    std::size_t held() const;
    // Waits until at most `count` slots are held; false when the time ran out first.
    bool wait_for_at_most(std::size_t count, std::chrono::milliseconds timeout) const;

private:
    void publish();

    std::size_t count_;
    std::vector<std::shared_ptr<SlotHolder>> holders_;
    mutable std::mutex mu_;
    mutable std::condition_variable cv_;
    std::size_t published_ = 0;
};

}  // namespace cvx::p2p
