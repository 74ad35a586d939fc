// The envelope and manifest records as the service sends them.
#include <gtest/gtest.h>

#include "services/install/manifest.hpp"

namespace cvx::install_test {
namespace {

TEST(ManifestRecords, EnvelopeKeysAndForms) {
    struct Case {
        const char* body;
        bool ok;
    };
    const Case cases[] = {
        {R"({"manifestJson":"{}","signature":"c2ln","extra":[1]})", true},
        {R"(["{}","c2ln"])", true},
        {R"({"manifestJson":"{}"})", false},
        {R"({"manifestJson":"{}","signature":"a","signature":"b"})", false},
        {R"({"manifestJson":"{}","signature":"c2ln"} x)", false},
    };
    for (const auto& c : cases) {
        auto e = services::install::parse_envelope(c.body);
        EXPECT_EQ(static_cast<bool>(e), c.ok) << c.body;
    }
    auto e = services::install::parse_envelope(R"({"manifestJson":"{\"a\":\"\u00e9\"}","signature":"c2ln"})");
    ASSERT_TRUE(e);
    EXPECT_EQ(e->manifest_json, "{\"a\":\"\xc3\xa9\"}");
}

TEST(ManifestRecords, ManifestDefaultsAndFaults) {
    auto minimal =
        services::install::parse_manifest(R"({"version":"1.0","files":{"Game/e.dat":{"size":0,"chunks":[]}}})");
    ASSERT_TRUE(minimal) << minimal.error();
    EXPECT_EQ(minimal->version, "1.0");
    EXPECT_FALSE(minimal->published_at);
    EXPECT_FALSE(minimal->release_notes);
    EXPECT_EQ(minimal->file_count, 0u);
    EXPECT_EQ(minimal->total_size_bytes, 0u);
    EXPECT_EQ(minimal->files.at("Game/e.dat").chunks.size(), 0u);

    // The summary counts the table, whatever the manifest claims.
    auto claimed = services::install::parse_manifest(
        R"({"version":"2","published_at":null,"file_count":10,"total_size_bytes":1,"files":{"a":{"size":5,"chunks":["x"]},"b":{"size":7,"chunks":["y"]},"c":{"size":0,"chunks":[]}}})");
    ASSERT_TRUE(claimed) << claimed.error();
    auto summary = services::install::to_json(services::install::summarize(*claimed));
    EXPECT_EQ(summary.dump(), R"({"version":"2","total_size":12,"file_count":3})");

    for (const char* bad : {
             R"({"files":{}})",
             R"({"version":"1"})",
             R"({"version":"1","files":{"a":{"size":-1,"chunks":[]}}})",
             R"({"version":"1","files":{"a":{"size":1.5,"chunks":[]}}})",
             R"({"version":"1","files":{"a":{"size":1}}})",
             R"({"version":"1","version":"2","files":{}})",
             R"({"version":"1","files":{"a":{"size":1,"chunks":[]},"a":{"size":1,"chunks":[]}}})",
         })
        EXPECT_FALSE(services::install::parse_manifest(bad)) << bad;
}

}  // namespace
}  // namespace cvx::install_test
