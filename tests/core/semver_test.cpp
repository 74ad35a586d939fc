/*
 * Checks how semantic versions are parsed, ordered and written back as text. A small helper parses
 * each literal and records a failure with the parser's error if it is refused, so the ordering
 * tests can compare versions directly. Texts that must be refused go to the parser itself.
 */
#include <gtest/gtest.h>

#include "core/semver.hpp"

namespace {

using cvx::semver::Version;

Version v(const char* text) {
    auto parsed = Version::parse(text);
    EXPECT_TRUE(parsed) << text << ": " << parsed.error();
    return parsed ? *parsed : Version{};
}

TEST(SemanticVersion, PrecedenceFollowsTheRules) {
    // Each is lower than the next: the numbers, then pre-releases before
    // their release, identifier by identifier.
    const char* ascending[] = {
        "0.9.99",          "1.0.0-0",           "1.0.0-2",        "1.0.0-10",          "1.0.0-99999999999999999999",
        "1.0.0-a",         "1.0.0-alpha",       "1.0.0-alpha.1",  "1.0.0-alpha.beta",  "1.0.0-beta",
        "1.0.0-beta.2",    "1.0.0-beta.11",     "1.0.0-rc.1",     "1.0.0",             "1.0.1-rc.1",
        "1.0.1",           "1.0.45-beta",       "1.0.45",         "1.0.46-alpha.1",    "1.0.46",
        "1.1.0",           "1.10.0",            "2.0.0",          "18446744073709551615.0.0",
    };
    const std::size_t n = std::size(ascending);
    for (std::size_t i = 0; i < n; ++i) {
        for (std::size_t j = 0; j < n; ++j) {
            SCOPED_TRACE(std::string(ascending[i]) + " vs " + ascending[j]);
            // Comparing the indices gives the expected ordering, so all 24 × 24 pairs are checked
            // in both directions, with equality on the diagonal.
            EXPECT_EQ(cvx::semver::precedence(v(ascending[i]), v(ascending[j])), i <=> j);
        }
    }
}

TEST(SemanticVersion, BuildMetadataDoesNotCount) {
    EXPECT_EQ(cvx::semver::precedence(v("1.0.46+build.1"), v("1.0.46+build.2")), std::strong_ordering::equal);
    EXPECT_EQ(cvx::semver::precedence(v("1.0.46-rc.1+x"), v("1.0.46-rc.1")), std::strong_ordering::equal);
    // Equality, unlike precedence, does tell build metadata apart.
    EXPECT_FALSE(v("1.0.46+build.1") == v("1.0.46"));
}

TEST(SemanticVersion, ParsesAndRendersTheSameText) {
    // Leading zeros are kept in build metadata, as in "+001", though "-01" is refused as a
    // pre-release.
    for (const char* text : {"1.0.45", "0.0.0", "2.10.3-beta.1+build5", "1.0.0-x-y.0.z+001", "1.0.0+20250115"})
        EXPECT_EQ(v(text).to_string(), text);
    // The last text is 2^64, one more than the largest number accepted in the ordering test.
    for (const char* bad : {"", "1.0", "1.0.45.1", "01.0.0", "1.00.0", "1.x.0", "1.0.0-", "1.0.0+", "v1.0.0",
                            "1.0.0-01", "1.0.0-a..b", "1.0.0-a_b", "1.0.0+a..b", " 1.0.0", "1.0.0 ", "-1.0.0",
                            "18446744073709551616.0.0"})
        EXPECT_FALSE(Version::parse(bad)) << bad;
}

}  // namespace
