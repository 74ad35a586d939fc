/*
 * Hands out chunks by their position in a growing list: begin marks a slot, claim passes over
 * marked and claimed slots and records an owner by digest, and release or release_all frees claims
 * so that a later claim can pick them again.
 */
#include "services/install/sources/ahead_plan.hpp"

#include <iterator>

namespace cvx::services::install::sources {

void AheadPlan::add(const std::vector<ChunkTask>& tasks) {
    // The size before the push is the slot the task gets; a repeated digest keeps its first slot.
    for (const auto& t : tasks)
        if (position_.emplace(t.hash, plan_.size()).second) {
            plan_.push_back(t);
            started_.push_back(0);
        }
}

void AheadPlan::begin(const std::string& hash) {
    if (auto pos = position_.find(hash); pos != position_.end()) started_[pos->second] = 1;
}

bool AheadPlan::begun(const std::string& hash) const {
    auto pos = position_.find(hash);
    return pos != position_.end() && started_[pos->second];
}

std::vector<ChunkTask> AheadPlan::claim(Owner owner, std::size_t room,
                                        const std::function<bool(const ChunkTask&)>& holds) {
    std::vector<ChunkTask> out;
    while (frontier_ < started_.size() && started_[frontier_]) ++frontier_;
    // The window counts slots, not results: with the frontier at 3 and a look-ahead of 64, slots 3
    // to 66 are looked at, claimed ones included.
    for (std::size_t pos = frontier_; out.size() < room && pos < plan_.size() && pos < frontier_ + look_ahead_;
         ++pos) {
        if (started_[pos]) continue;
        const auto& task = plan_[pos];
        if (claims_.count(task.hash) || !holds(task)) continue;
        claims_.emplace(task.hash, owner);
        out.push_back(task);
    }
    return out;
}

std::optional<AheadPlan::Owner> AheadPlan::claimant(const std::string& hash) const {
    auto it = claims_.find(hash);
    if (it == claims_.end()) return std::nullopt;
    return it->second;
}

bool AheadPlan::release(const std::string& hash, std::optional<Owner> owner) {
    auto it = claims_.find(hash);
    // A given owner cannot drop a claim that another holds.
    if (it == claims_.end() || (owner && it->second != *owner)) return false;
    claims_.erase(it);
    return true;
}

void AheadPlan::release_all(Owner owner) {
    std::erase_if(claims_, [owner](const auto& c) { return c.second == owner; });
}

}  // namespace cvx::services::install::sources
