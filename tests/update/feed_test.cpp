// The feed address and the feed's reply, without a network.
#include <gtest/gtest.h>

#include "services/update/feed.hpp"

namespace cvx::update_test {
namespace {

using services::update::feed_url;
using services::update::parse_release;

// The platform part is fixed, so the expected addresses don't depend on the machine that runs the
// test. A version that does not parse fails the test here, but a default one is still returned, so
// an empty result is never dereferenced.
services::update::FeedTarget target(const char* version) {
    auto v = semver::Version::parse(version);
    EXPECT_TRUE(v);
    return {"linux", "x86_64", v ? *v : semver::Version{}};
}

TEST(FeedUrl, EveryPlaceholderIsFilledInAlsoWhenPercentEncoded) {
    struct Case {
        const char* endpoint;
        const char* version;
        const char* url;
    };
    // Besides plain placeholders, the rows pin that both %7B and %7b count as a brace, that a
    // placeholder may occur twice or be left out, and that an unknown name or single braces stay
    // in the address as they are.
    const Case cases[] = {
        {"https://h/api/v1/launcher/update/{{target}}/{{arch}}/{{current_version}}", "1.0.45",
         "https://h/api/v1/launcher/update/linux/x86_64/1.0.45"},
        {"https://h/u/%7B%7Btarget%7D%7D/%7B%7Barch%7D%7D/%7B%7Bcurrent_version%7D%7D", "1.0.45",
         "https://h/u/linux/x86_64/1.0.45"},
        {"https://h/u/%7b%7btarget%7d%7d-%7b%7barch%7d%7d", "1.0.45", "https://h/u/linux-x86_64"},
        {"https://h/u?os={{target}}&from={{current_version}}&again={{target}}", "1.0.45",
         "https://h/u?os=linux&from=1.0.45&again=linux"},
        // The values go in percent-encoded: "+" would read as a space in a query.
        {"https://h/u/{{current_version}}", "1.0.46-rc.1+build.7", "https://h/u/1.0.46-rc.1%2Bbuild.7"},
        {"https://h/u/{{unknown}}/{target}", "1.0.45", "https://h/u/{{unknown}}/{target}"},
    };
    // EXPECT rather than ASSERT lets the remaining rows run after a mismatch, and the endpoint
    // printed tells which row it was.
    for (const auto& c : cases) EXPECT_EQ(feed_url(c.endpoint, target(c.version)), c.url) << c.endpoint;
}

// A reply may hold the package's url and signature at its top level or under a platform's key;
// both forms go through the same parser here.
TEST(FeedReply, TheReleaseDirectlyOrPerPlatform) {
    struct Case {
        const char* name;
        std::string body;
        const char* version;  // nullptr: an error containing `error`
        const char* error;
    };
    // Each row sets either `version` or `error` and leaves the other null, which decides the
    // branch taken below. The rows at index 0 and 5 are read again after the loop, so a new row
    // belongs after the sixth, or those indexes must move with it.
    const std::vector<Case> cases = {
        {"direct", R"({"version":"1.0.46","notes":"n","pub_date":"2025-01-15T12:00:00Z","url":"https://d/p","signature":"c2ln"})",
         "1.0.46", nullptr},
        {"only the needed keys", R"({"version":"1.0.46","url":"https://d/p","signature":"c2ln"})", "1.0.46", nullptr},
        {"null notes and date", R"({"version":"1.0.46","notes":null,"pub_date":null,"url":"u","signature":"s"})",
         "1.0.46", nullptr},
        {"leading v", R"({"version":"v1.0.47","url":"u","signature":"s"})", "1.0.47", nullptr},
        {"pre-release", R"({"version":"1.1.0-beta.2","url":"u","signature":"s"})", "1.1.0-beta.2", nullptr},
        {"platforms", R"({"version":"1.0.46","platforms":{"windows-x86_64":{"url":"w","signature":"ws"},"linux-x86_64":{"url":"u","signature":"s"}}})",
         "1.0.46", nullptr},
        {"platforms without ours", R"({"version":"1.0.46","platforms":{"windows-x86_64":{"url":"w","signature":"s"}}})",
         nullptr, "the update feed has no package for linux-x86_64"},
        {"platform entry not an object", R"({"version":"1.0.46","platforms":{"linux-x86_64":"u"}})", nullptr,
         "expected a package object"},
        {"no url", R"({"version":"1.0.46","signature":"s"})", nullptr, "missing field `url`"},
        {"no signature", R"({"version":"1.0.46","url":"u"})", nullptr, "missing field `signature`"},
        {"no version", R"({"url":"u","signature":"s"})", nullptr, "missing field `version`"},
        {"version not semantic", R"({"version":"1.0","url":"u","signature":"s"})", nullptr, "is not major.minor.patch"},
        {"version a number", R"({"version":1,"url":"u","signature":"s"})", nullptr, "`version`: invalid type"},
        {"notes a number", R"({"version":"1.0.46","notes":5,"url":"u","signature":"s"})", nullptr, "`notes`"},
        {"not an object", R"(["1.0.46","u","s"])", nullptr, "expected a release object"},
        {"repeated key", R"({"version":"1.0.46","version":"9.0.0","url":"u","signature":"s"})", nullptr, "cannot be read"},
        {"trailing text", R"({"version":"1.0.46","url":"u","signature":"s"} x)", nullptr, "cannot be read"},
        {"empty", "", nullptr, "cannot be read"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The platform key matters only to the rows with `platforms`; the direct ones are accepted
        // without naming a platform.
        auto r = parse_release(c.body, "linux-x86_64");
        if (c.version) {
            // ASSERT is needed because the next line reads the release; a failure ends the whole
            // test, so later rows don't run.
            ASSERT_TRUE(r) << r.error();
            // Compares the parsed version written out again, not the feed's text: "v1.0.47" must
            // come back as "1.0.47", and "1.1.0-beta.2" must keep its pre-release part.
            EXPECT_EQ(r->version.to_string(), c.version);
        } else {
            ASSERT_FALSE(r);
            // Only a fragment has to occur, so the wording around it is free to change; for a
            // numeric `notes`, naming the field is enough.
            EXPECT_NE(r.error().find(c.error), std::string::npos) << r.error();
        }
    }
    // The loop compares versions only, so the other fields are checked here on the row that fills
    // them all. The date and the signature are expected as the very text of the reply.
    auto full = parse_release(cases[0].body, "linux-x86_64");
    ASSERT_TRUE(full);
    EXPECT_EQ(full->notes, "n");
    EXPECT_EQ(full->date, "2025-01-15T12:00:00Z");
    EXPECT_EQ(full->url, "https://d/p");
    EXPECT_EQ(full->signature, "c2ln");
    // This row lists the Windows package first, with "w" and "ws"; getting "u" and "s" shows that
    // the entry is picked by its key and not by its position.
    auto ours = parse_release(cases[5].body, "linux-x86_64");
    ASSERT_TRUE(ours);
    EXPECT_EQ(ours->url, "u");
    EXPECT_EQ(ours->signature, "s");
}

}  // namespace
}  // namespace cvx::update_test
