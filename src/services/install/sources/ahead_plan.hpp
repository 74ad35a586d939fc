#pragma once
// The plan of chunks asked ahead: the run's chunks in the order the engine
// takes them (one per digest), which of them it has begun, and which kept
// connection has claimed which of the others to ask for before the engine
// needs them. Two rules hold whatever the order of events: a digest is
// claimed by one connection at most, and a chunk the engine has begun is
// never claimed (its own search asks for it). Not locked: its owner guards it.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "services/install/chunk_plan.hpp"

namespace cvx::services::install::sources {

class AheadPlan {
public:
    // Who claims: a kept connection, by a number of the run's.
    using Owner = std::uint64_t;

    explicit AheadPlan(std::size_t look_ahead) : look_ahead_(look_ahead) {}

    // Appends the tasks whose digests are new to the plan.
    void add(const std::vector<ChunkTask>& tasks);
    // The engine has begun the chunk: it is claimed no more from now on (a
    // claim it held stays until its owner lets it go or hands it over).
    void begin(const std::string& hash);
    bool begun(const std::string& hash) const;

    // Up to `room` chunks, the first ones past the first chunk the engine
    // has not begun (and within the look-ahead from it), neither begun nor
    // claimed, that `holds` says the owner can deliver; claimed for it.
    std::vector<ChunkTask> claim(Owner owner, std::size_t room, const std::function<bool(const ChunkTask&)>& holds);
    std::optional<Owner> claimant(const std::string& hash) const;
    // Drops the claim on the chunk (only when `owner` holds it, when given);
    // true when there was one.
    bool release(const std::string& hash, std::optional<Owner> owner = std::nullopt);
    void release_all(Owner owner);
    std::size_t claimed() const { return claims_.size(); }

private:
    std::size_t look_ahead_;
    std::vector<ChunkTask> plan_;
    std::unordered_map<std::string, std::size_t> position_;
    std::vector<char> started_;
    std::size_t frontier_ = 0;
    std::unordered_map<std::string, Owner> claims_;
};

}  // namespace cvx::services::install::sources
