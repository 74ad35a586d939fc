/*
 * Decides which connections hold a slot and tells watchers how many do. A newcomer passes its
 * address's share first, then the room check, and only a full table makes take() look for a holder
 * to displace. The holder list itself has no lock and belongs to one thread; publish() copies its
 * size under the mutex, and watchers read only that copy.
 */
#include "services/p2p/peer_slots.hpp"

#include <algorithm>
#include <map>
#include <string>

#include "services/p2p/address_key.hpp"

namespace cvx::p2p {

std::optional<std::size_t> slot_to_free(const std::vector<SlotState>& held, const boost::asio::ip::address& newcomer) {
    std::vector<std::string> keys;
    keys.reserve(held.size());
    std::map<std::string, std::size_t> per_address;
    for (const auto& s : held) ++per_address[keys.emplace_back(address_key(s.address))];
    if (per_address.contains(address_key(newcomer))) return std::nullopt;
    std::optional<std::size_t> victim;
    for (std::size_t i = 0; i < held.size(); ++i) {
        const SlotState& s = held[i];
        // With addresses A, A, B held, only A's slots qualify, and of those the one with the
        // oldest progress; a tie keeps the earlier index.
        if (per_address[keys[i]] < 2 || s.in_flight) continue;
        if (!victim || s.last_progress < held[*victim].last_progress) victim = i;
    }
    return victim;
}

PeerSlots::Taken PeerSlots::take(const std::shared_ptr<SlotHolder>& holder) {
    Taken out;
    const std::string address = address_key(holder->slot_state().address);
    std::size_t same = 0;
    for (const auto& h : holders_) same += address_key(h->slot_state().address) == address ? 1 : 0;
    if (same >= per_address()) return out;
    if (holders_.size() >= count_) {
        std::vector<SlotState> held;
        held.reserve(holders_.size());
        for (const auto& h : holders_) held.push_back(h->slot_state());
        auto victim = slot_to_free(held, holder->slot_state().address);
        if (!victim) return out;
        out.displaced = holders_[*victim];
        // The slot is freed before close(), so a later release() of the displaced holder finds
        // nothing and cannot free the newcomer's slot.
        holders_.erase(holders_.begin() + static_cast<std::ptrdiff_t>(*victim));
        out.displaced->close();
    }
    holders_.push_back(holder);
    out.taken = true;
    publish();
    return out;
}

void PeerSlots::release(const SlotHolder* holder) {
    auto it = std::find_if(holders_.begin(), holders_.end(), [&](const auto& h) { return h.get() == holder; });
    if (it == holders_.end()) return;
    holders_.erase(it);
    publish();
}

void PeerSlots::close_all() {
    // The list is emptied first, so a release() made during a close() cannot disturb this loop.
    auto holders = std::move(holders_);
    holders_.clear();
    for (auto& h : holders) h->close();
    publish();
}

std::size_t PeerSlots::held() const {
    std::lock_guard lock(mu_);
    return published_;
}

bool PeerSlots::wait_for_at_most(std::size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return published_ <= count; });
}

void PeerSlots::publish() {
    {
        std::lock_guard lock(mu_);
        published_ = holders_.size();
    }
    cv_.notify_all();
}

}  // namespace cvx::p2p
