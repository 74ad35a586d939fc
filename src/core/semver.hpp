#pragma once
// Semantic versions (major.minor.patch, an optional pre-release after "-" and
// build metadata after "+") and their precedence.
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace cvx::semver {

struct Version {
    std::uint64_t major = 0;
    std::uint64_t minor = 0;
    std::uint64_t patch = 0;
    std::string pre;    // after "-", empty when none
    std::string build;  // after "+", empty when none

    // Strict: no leading "v", no leading zero in a number or a numeric
    // pre-release identifier, no empty identifier.
    static Result<Version> parse(std::string_view text);
    std::string to_string() const;
    // Equal texts, build metadata included.
    friend bool operator==(const Version&, const Version&) = default;
};

// Precedence: the three numbers in order, then a version with a pre-release
// before the same one without; pre-releases compare identifier by identifier,
// numeric ones by value and below alphanumeric ones, which compare in ASCII
// order, and a shorter list first when all before are equal. Build metadata
// does not count.
std::strong_ordering precedence(const Version& a, const Version& b);

}  // namespace cvx::semver
