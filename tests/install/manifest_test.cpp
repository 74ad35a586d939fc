// The envelope and manifest records as the service sends them.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cctype>

#include "core/json.hpp"
#include "services/addons/addons_manifest.hpp"
#include "services/install/manifest.hpp"
#include "support/http_test_server.hpp"
#include "support/peak_memory.hpp"

namespace cvx::install_test {
namespace {

using cvx::test::HttpReply;

const std::string kDigest = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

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

// The manifest answer is read whole before its signature can be checked, so
// it is capped at 64 MiB, and reading it holds the body and the envelope's
// texts and nothing more: the peak of this process rises by at most twice
// what it holds of the body, plus 24 MiB for the client, the server and the
// parsed value.
TEST(ManifestFetch, TheAnswerIsCappedAndCostsAtMostTwiceItsSize) {
    constexpr std::uint64_t kMiB = 1024 * 1024;
    constexpr std::uint64_t kSlack = 24 * kMiB;
    const std::string capped = "Failed to parse manifest response: the answer is larger than the 64 MiB allowed";
    // A body of `pieces` MiB made as it is sent, of `fill` between a head and
    // a tail; none for a body without end (stopped at 1 GiB, far beyond what
    // the reader may take, so that a reader without a cap fails the bound
    // instead of filling the machine).
    auto made = [](std::string head, std::string fill, std::string tail, std::optional<std::uint64_t> pieces,
                   bool stated) {
        HttpReply r;
        std::uint64_t left = pieces.value_or(1024);
        std::string one_mib;
        while (one_mib.size() + fill.size() <= kMiB) one_mib += fill;
        one_mib.resize(kMiB, ' ');  // white space, or a blank inside the string
        if (pieces && stated) r.stated_length = head.size() + *pieces * kMiB + tail.size();
        std::size_t step = 0;
        r.produce = [=](std::string& piece) mutable {
            if (step == 0) piece = head;
            else if (step <= left) piece = one_mib;
            else if (step == left + 1) piece = tail;
            else return false;
            ++step;
            return true;
        };
        return r;
    };
    struct Case {
        const char* name;
        HttpReply reply;
        std::string error;
        std::uint64_t held;  // the body's bytes the reader may hold
    };
    // JSON-escaped non-ASCII text, which only the general reader takes.
    const std::string escaped = "{\\\"path\\\":\\\"Gam\\u00e9/\\u30c6.dat\\\"}";
    const Case cases[] = {
        {"100 MiB, stated", made("", " ", "", 100, true), capped, 0},
        {"100 MiB, not stated", made("", " ", "", 100, false), capped, 64 * kMiB},
        {"without end", made("", " ", "", std::nullopt, false), capped, 64 * kMiB},
        {"60 MiB of white space", made("", "\n\t ", "", 60, true),
         "Failed to parse manifest response: EOF while parsing a value at line", 60 * kMiB},
        {"40 MiB of escaped text", made(R"({"manifestJson":")", escaped, R"(","signature":"x"})", 40, true),
         "Invalid signature base64", 40 * kMiB},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::HttpTestServer server;
        server.on("/api/v1/manifest/latest", [&c](const test::HttpExchange&) { return c.reply; });
        services::install::FetchSettings settings;
        settings.api_base = server.url("/api/v1");
        Result<services::install::Manifest> fetched = err("not fetched");
        const std::uint64_t rise =
            testing_support::peak_memory_rise([&] { fetched = services::install::fetch_signed_manifest(settings); });
        ASSERT_FALSE(fetched);
        EXPECT_NE(fetched.error().find(c.error), std::string::npos) << fetched.error();
        EXPECT_LE(rise, 2 * c.held + kSlack) << rise / kMiB << " MiB";
    }
}

// The addons manifest comes in the same envelope and is capped the same way.
TEST(ManifestFetch, TheAddonsManifestIsCappedTheSameWay) {
    test::HttpTestServer server;
    server.on("/api/v1/manifest/addons", [](const test::HttpExchange&) {
        HttpReply r;
        r.stated_length = 100ull * 1024 * 1024;
        r.produce = [](std::string& piece) {
            piece.assign(1024 * 1024, ' ');
            return true;
        };
        return r;
    });
    services::addons::ServiceSettings settings;
    settings.api_base = server.url("/api/v1");
    auto fetched = services::addons::fetch_addons_manifest(settings);
    ASSERT_FALSE(fetched);
    EXPECT_EQ(fetched.error(), "Failed to parse addons manifest envelope: the answer is larger than the 64 MiB allowed");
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
    auto claimed = services::install::parse_manifest(fmt::format(
        R"({{"version":"2","published_at":null,"file_count":10,"total_size_bytes":1,"files":{{"a":{{"size":5,"chunks":["{}"]}},"b":{{"size":7,"chunks":["{}"]}},"c":{{"size":0,"chunks":[]}}}}}})",
        kDigest, kDigest));
    ASSERT_TRUE(claimed) << claimed.error();
    auto summary = services::install::to_json(services::install::summarize(*claimed));
    EXPECT_EQ(summary.dump(), R"({"version":"2","total_size":12,"file_count":3})");
}

// The file table is read entry by entry rather than held as one value; the
// reader's rules and texts stay those of every other record.
TEST(ManifestRecords, TheFileTableIsReadByTheStrictRules) {
    const std::string file = fmt::format(R"({{"size":1,"chunks":["{}"]}})", kDigest);
    struct Case {
        std::string text;
        std::string error;  // empty: accepted
    };
    const Case cases[] = {
        {R"({"files":{}})", "missing field `version`"},
        {R"({"version":"1"})", "missing field `files`"},
        {R"({"version":"1","files":{"a":{"size":-1,"chunks":[]}}})", "invalid value: integer `-1`, expected u64"},
        {R"({"version":"1","files":{"a":{"size":1.5,"chunks":[]}}})", "invalid type: floating point `1.5`, expected u64"},
        {R"({"version":"1","files":{"a":{"size":1}}})", "missing field `chunks`"},
        {R"({"version":"1","files":{"a":[1]}})", "invalid length 1, expected struct ManifestFile with 2 elements"},
        {R"({"version":"1","version":"2","files":{}})", "duplicate field `version`"},
        {R"({"version":"1","files":{"a":)" + file + R"(,"a":)" + file + "}}", "duplicate field `a`"},
        {R"({"version":"1","files":[]})", "invalid type: sequence, expected a map"},
        {R"({"version":"1","files":"a"})", "invalid type: string \"a\", expected a map"},
        // Faults are reported in field order: the version before the table.
        {R"({"files":{"a":{"size":-1}}})", "missing field `version`"},
        {R"({"files":{"a":{"size":-1}},"version":7})", "invalid type: integer `7`, expected a string"},
        // The first faulty entry is named.
        {R"({"version":"1","files":{"a":{"chunks":[]},"b":{"size":"x"}}})", "missing field `size`"},
        {R"({"version":"1","unknown":{"files":{"x":1},"k":[{"a":1,"a":2}]},"files":{}})", "duplicate field `a`"},
        {"\xEF\xBB\xBF" R"({"version":"1","files":{}})", "expected value at line 1 column 1"},
        {R"({"version":"1","files":{}})", ""},
        {R"(["1",null,"notes",3,4,{"a":)" + file + "}]", ""},
        {R"(["1",null,null,0,0,{"a":[1,[")" + kDigest + R"("]]}])", ""},
        {R"(["1",null,null,0,0,[]])", "invalid type: sequence, expected a map"},
        {R"(["1",null,null,0,0,{},7])", "invalid length 7, expected struct Manifest with 6 elements"},
        {R"({"version":"1","files":{"a":)" + file + R"(},"extra":{"files":[1]}})", ""},
    };
    for (const auto& c : cases) {
        auto m = services::install::parse_manifest(c.text);
        if (c.error.empty()) {
            EXPECT_TRUE(m) << c.text << ": " << m.error();
        } else {
            ASSERT_FALSE(m) << c.text;
            EXPECT_EQ(m.error(), c.error) << c.text;
        }
    }
    // A text that is not JSON gives the JSON reader's own description.
    for (std::string bad : {R"({"version":"1","files":{"a":)" + file + "}} x", std::string(R"({"version":"1","files":{"a":{"size":1,)"),
                            std::string(200, '[') + std::string(200, ']')}) {
        auto generic = json::parse_strict(bad);
        ASSERT_FALSE(generic) << bad;
        EXPECT_EQ(services::install::parse_manifest(bad).error(), generic.error()) << bad;
    }

    // Entries keep their values, in any order of arrival.
    auto m = services::install::parse_manifest(
        fmt::format(R"({{"version":"1","files":{{"z":{{"size":5,"chunks":["{0}"]}},"a":{{"size":0,"chunks":[]}},"m":[4194305,["{0}","{0}"]]}}}})",
                    kDigest));
    ASSERT_TRUE(m) << m.error();
    ASSERT_EQ(m->files.size(), 3u);
    EXPECT_EQ(m->files.at("z").size, 5u);
    EXPECT_EQ(m->files.at("m").chunks.size(), 2u);
    EXPECT_TRUE(m->files.at("a").chunks.empty());
}

TEST(ManifestRecords, AManifestThatDoesNotAddUpIsRefusedAsAWhole) {
    const std::string d = kDigest;
    std::string upper = d;
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    struct Case {
        std::string path;
        std::string entry;
        std::string error;  // empty: accepted
    };
    const Case cases[] = {
        {"Game/huge.dat", R"({"size":1152921504606846976,"chunks":[")" + d + R"(",")" + d + R"("]})",
         "invalid chunks of `Game/huge.dat`: 2 digests for 1152921504606846976 bytes, expected 274877906944"},
        {"a", R"({"size":1,"chunks":[]})", "invalid chunks of `a`: 0 digests for 1 bytes, expected 1"},
        {"a", R"({"size":0,"chunks":[")" + d + R"("]})", "invalid chunks of `a`: 1 digests for 0 bytes, expected 0"},
        {"a", R"({"size":4194305,"chunks":[")" + d + R"("]})", "invalid chunks of `a`: 1 digests for 4194305 bytes, expected 2"},
        {"a", R"({"size":5,"chunks":[")" + d + R"(",")" + d + R"("]})", "invalid chunks of `a`: 2 digests for 5 bytes, expected 1"},
        {"a", R"({"size":5,"chunks":["../../api/v1/account"]})",
         "invalid digest of chunk 0 of `a`: `../../api/v1/account`, expected 64 hexadecimal digits"},
        {"a", R"({"size":5,"chunks":[")" + d.substr(1) + R"("]})",
         "invalid digest of chunk 0 of `a`: `" + d.substr(1) + "`, expected 64 hexadecimal digits"},
        {"a", R"({"size":5,"chunks":[")" + d.substr(1) + R"(g"]})",
         "invalid digest of chunk 0 of `a`: `" + d.substr(1) + "g`, expected 64 hexadecimal digits"},
        {".launcher/patch-state.json", R"({"size":0,"chunks":[]})",
         "invalid path `.launcher/patch-state.json`: the launcher's own folder .launcher"},
        {".LAUNCHER\\config.json", R"({"size":0,"chunks":[]})",
         "invalid path `.LAUNCHER\\config.json`: the launcher's own folder .launcher"},
        {"./.launcher", R"({"size":0,"chunks":[]})", "invalid path `./.launcher`: the launcher's own folder .launcher"},
        // Another spelling of the file "ok" that every case holds.
        {"./ok", R"({"size":0,"chunks":[]})", "invalid path `ok`: the same file as `./ok`"},
        {"ok\\", R"({"size":0,"chunks":[]})", "invalid path `ok\\`: the same file as `ok`"},
        // Well formed: an upper-case digest (it never matches), exact chunk
        // boundaries, a name that only begins like the folder.
        {"a", R"({"size":5,"chunks":[")" + upper + R"("]})", ""},
        {"a", R"({"size":4194304,"chunks":[")" + d + R"("]})", ""},
        {"a", R"({"size":4194305,"chunks":[")" + d + R"(",")" + d + R"("]})", ""},
        {"Game/.launcher/a", R"({"size":0,"chunks":[]})", ""},
        {".launcherx/a", R"({"size":0,"chunks":[]})", ""},
    };
    for (const auto& c : cases) {
        std::string text = fmt::format(R"({{"version":"1","files":{{"ok":{{"size":0,"chunks":[]}},{}:{}}}}})",
                                       json::quoted(c.path), c.entry);
        auto m = services::install::parse_manifest(text);
        if (c.error.empty()) {
            EXPECT_TRUE(m) << text << ": " << m.error();
        } else {
            ASSERT_FALSE(m) << text;
            EXPECT_EQ(m.error(), c.error) << text;
        }
    }
}

}  // namespace
}  // namespace cvx::install_test
