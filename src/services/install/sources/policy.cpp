/*
 * Weighs the pace of peers against that of the download host, and turns outcomes, strikes and
 * tallies into choices. The free functions keep nothing between calls: rates, times and counts
 * come in as arguments, and a missing host rate is a case that the pace checks each settle in
 * their own way. The result of slowness has the same two marks, slow and retest, by which arrange
 * drops a candidate or puts it behind the others. QuietPeriod alone holds state, which note
 * changes as chunks end.
 */
#include "services/install/sources/policy.hpp"

#include <algorithm>

namespace cvx::services::install::sources {

Effect effect_of(p2p::PeerOutcome outcome, bool chosen_stop) {
    using O = p2p::PeerOutcome;
    switch (outcome) {
        case O::Delivered: return Effect::Proof;
        case O::NoChunk:
        case O::Busy: return Effect::Nothing;
        case O::WrongChunk: return Effect::Ban;
        case O::Cancelled: return chosen_stop ? Effect::PaceOnly : Effect::Nothing;
        case O::TimedOut:
        case O::Unreachable:
        case O::Failed: return Effect::Rest;
    }
    return Effect::Rest;
}

bool host_wanted(const PeerProgress& peer, std::optional<double> host_rate, Clock::time_point now) {
    if (!peer.active) return false;
    const std::chrono::duration<double> elapsed = now - peer.since;
    if (elapsed < peer.budget) return false;
    // From here on size is greater than bytes, so the unsigned subtraction below cannot wrap.
    if (peer.bytes >= peer.size) return false;  // the last bytes are being checked
    if (peer.bytes == 0 || !host_rate) return true;
    if (*host_rate <= 0.0) return false;
    const double left = static_cast<double>(peer.size - peer.bytes);
    // With 1 MiB of 4 received after 2 s, the other 3 need 6 s; a host at 1 MiB/s would send all 4
    // in 4 s, so it is asked.
    const double peer_left = elapsed.count() * left / static_cast<double>(peer.bytes);
    const double host_takes = static_cast<double>(peer.own_size ? peer.own_size : peer.size) / *host_rate;
    return peer_left > host_takes;
}

bool link_behind(bool slow, std::uint64_t bytes, std::chrono::nanoseconds elapsed, std::optional<double> host_rate,
                 std::chrono::milliseconds budget) {
    if (slow) return true;
    if (elapsed < budget) return false;
    if (!host_rate) return true;
    const double seconds = std::chrono::duration<double>(elapsed).count();
    return static_cast<double>(bytes) / seconds < *host_rate;
}

bool fast_enough(std::optional<double> peer_rate, std::optional<double> host_rate, std::chrono::milliseconds budget) {
    if (!peer_rate) return false;
    // The minimum of a millisecond keeps a zero budget from dividing by zero. Without a host rate
    // the floor is 4 MiB over the budget, so 2 MiB/s for a budget of 2 s.
    const double seconds = std::max(1e-3, std::chrono::duration<double>(budget).count());
    const double floor = host_rate ? *host_rate : static_cast<double>(4 * 1024 * 1024) / seconds;
    return *peer_rate >= floor;
}

Slowness slowness(double pace, Clock::time_point measured, std::optional<double> host_rate, Clock::time_point now,
                  std::chrono::milliseconds retest_after) {
    Slowness s;
    s.slow = host_rate && pace < *host_rate;
    s.retest = s.slow && now - measured >= retest_after;
    return s;
}

Arranged arrange(std::vector<Candidate> all, const std::set<std::string>& retesting,
                 const std::unordered_map<std::string, unsigned>& tried,
                 const std::unordered_map<std::string, std::uint64_t>& rank) {
    Arranged out;
    for (auto& c : all) {
        // A slow candidate stays only when it is due and its key is not in `retesting`, so that a
        // measurement under way is not doubled.
        if (c.slow && (!c.retest || retesting.count(c.key))) continue;
        (c.proven ? out.first : out.strangers).push_back(std::move(c));
    }
    std::stable_sort(out.first.begin(), out.first.end(), [](const Candidate& a, const Candidate& b) {
        if (a.retest != b.retest) return !a.retest;
        return a.pace > b.pace;
    });
    auto count = [&](const std::string& name) {
        auto it = tried.find(name);
        return it == tried.end() ? 0u : it->second;
    };
    auto ranked = [&](const std::string& name) {
        auto it = rank.find(name);
        return it == rank.end() ? std::uint64_t{0} : it->second;
    };
    // Addresses (and ids at an address) tried less often in this run first,
    // so that every chunk does not ask the same ones, which may lack the
    // chunks, while another at their address goes unasked.
    std::sort(out.strangers.begin(), out.strangers.end(), [&](const Candidate& a, const Candidate& b) {
        if (a.address_strikes != b.address_strikes) return a.address_strikes < b.address_strikes;
        if (a.address != b.address) {
            if (count(a.address) != count(b.address)) return count(a.address) < count(b.address);
            return ranked(a.address) < ranked(b.address);
        }
        // Only ids at the same address get this far, so their own strikes and tries decide.
        if (a.strikes != b.strikes) return a.strikes < b.strikes;
        if (count(a.key) != count(b.key)) return count(a.key) < count(b.key);
        return ranked(a.key) < ranked(b.key);
    });
    return out;
}

std::optional<std::chrono::milliseconds> QuietPeriod::note(bool delivered, Clock::time_point now) {
    if (delivered) {
        fruitless_ = 0;
        until_ = {};
        backoff_.reset();
        return std::nullopt;
    }
    // With after_ at 3, the third fruitless chunk in a row starts a period and the count begins
    // again at zero, so the next period takes three more.
    if (++fruitless_ < after_) return std::nullopt;
    fruitless_ = 0;
    const auto period = backoff_.next();
    until_ = now + period;
    return period;
}

}  // namespace cvx::services::install::sources
