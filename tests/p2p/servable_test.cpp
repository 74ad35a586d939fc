// Which files of an installation the peer server may serve.
#include <gtest/gtest.h>

#include <fstream>

#include <functional>

#include "core/files.hpp"
#include "core/json.hpp"
#include "p2p/p2p_env.hpp"
#include "services/p2p/servable.hpp"

namespace cvx::p2p_test {
namespace {

const std::string kBig = "Game/ROM/big.DAT";        // 10 MiB: three chunks
const std::string kSmall = "Game/ROM/small dat+&#.DAT";  // one short chunk

// Ten MiB splits at the 4 MiB chunk size into ranges starting at 0, 4 and 8 MiB, the last only 2
// MiB long. Each digest must lead back to its path, offset and length. The final count of four,
// three for the big file and one for the small, rules out extra entries.
TEST(Servable, ACompleteFileIsIndexedChunkByChunk) {
    TempFolder dir;
    std::string big = pattern_bytes(10 * kMiB, 1);
    write_installation(dir.path(), {{kBig, big}, {kSmall, "tiny"}});
    auto set = p2p::load_servable_set(dir.path());
    EXPECT_EQ(set.files, (std::set<std::string>{kBig, kSmall}));
    auto d = digests_of(big);
    ASSERT_EQ(d.size(), 3u);
    EXPECT_EQ(set.chunks.at(d[0]), (p2p::ChunkLocation{kBig, 0, 4 * kMiB}));
    EXPECT_EQ(set.chunks.at(d[1]), (p2p::ChunkLocation{kBig, 4 * kMiB, 4 * kMiB}));
    EXPECT_EQ(set.chunks.at(d[2]), (p2p::ChunkLocation{kBig, 8 * kMiB, 2 * kMiB}));
    EXPECT_EQ(set.chunks.at(digests_of("tiny")[0]), (p2p::ChunkLocation{kSmall, 0, 4}));
    EXPECT_EQ(set.chunks.size(), 4u);
}

TEST(Servable, OnlyWholeUntouchedGameFilesAreServed) {
    struct Case {
        const char* name;
        std::string path;
        // An empty function leaves the installation as it was written; the loop tests for that
        // before calling it.
        std::function<void(const fs::path& dir, const std::string& path)> after;  // what happens after the install
        bool unfinished = false;
    } cases[] = {
        {"complete", "Game/a.DAT", nullptr},
        {"a chunk not recorded", "Game/a.DAT", nullptr, true},
        {"shorter on disk", "Game/a.DAT",
         [](const fs::path& dir, const std::string& p) { fs::resize_file(dir / p, 4 * kMiB); }},
        {"longer than its chunks", "Game/a.DAT",
         [](const fs::path& dir, const std::string& p) { fs::resize_file(dir / p, 12 * kMiB + 1); }},
        {"deleted", "Game/a.DAT", [](const fs::path& dir, const std::string& p) { fs::remove(dir / p); }},
        {"a folder in its place", "Game/a.DAT",
         [](const fs::path& dir, const std::string& p) {
             // The file has to go first, because a directory cannot be created while a file holds
             // its name.
             fs::remove(dir / p);
             fs::create_directories(dir / p);
         }},
        {"the boot ini", "Game/config/boot/corvantis.ini", nullptr},
        {"the startup script", "Game/scripts/default.txt", nullptr},
        {"the launcher's folder", ".launcher/curated_addons.json", nullptr},
    };
    // Each case gets its own folder, so the damage done in one cannot reach the next. The 9 MiB
    // file has chunks of 4, 4 and 1 MiB: cut to 4 MiB it still holds one whole chunk, and at 12
    // MiB + 1 it is longer than three chunks can be. Both must be refused as a whole.
    for (const auto& c : cases) {
        TempFolder dir;
        write_installation(dir.path(), {{c.path, pattern_bytes(9 * kMiB, 7)}},
                           c.unfinished ? std::set<std::string>{c.path} : std::set<std::string>{});
        if (c.after) c.after(dir.path(), c.path);
        auto set = p2p::load_servable_set(dir.path());
        bool served = set.files.count(c.path) > 0;
        // The expectation hangs on the row's name: only the row called "complete" may be served,
        // so renaming it turns the check round.
        EXPECT_EQ(served, std::string(c.name) == "complete") << c.name;
        // Files and chunks must agree, so a refused file may not leave even its intact chunks in
        // the index.
        EXPECT_EQ(set.chunks.empty(), !served) << c.name;
    }
}

TEST(Servable, PathsTheManifestGuardRefusesAreNeverServed) {
    TempFolder dir;
    write_installation(dir.path(), {{"Game/ok.DAT", "fine"}});
    // A digests file naming paths that lead elsewhere, with their chunks
    // recorded as done and files in place where a join would find them.
    testing_support::write_file(dir.path().parent_path() / (dir.path().filename().string() + "-outside.DAT"), "leak");
    // On POSIX the backslash is an ordinary character, so this creates one file with that literal
    // name directly in the installation folder.
    testing_support::write_file(dir / "Game\\back.DAT", "leak");
    std::string outside = "../" + dir.path().filename().string() + "-outside.DAT";
    std::string leak_digest = digests_of("leak")[0];
    json::Json digests = json::parse_or_throw(*files::read_all(dir / ".launcher/patch-digests.json"));
    json::Json state = json::parse_or_throw(*files::read_all(dir / ".launcher/patch-state.json"));
    // The four spellings climb out of the folder, use a backslash, start at the root, and hide a
    // dot segment in the path of a file that is itself accepted.
    for (const std::string& p : {outside, std::string("Game\\back.DAT"), std::string("/etc/hostname"), std::string("Game/./ok.DAT")}) {
        digests[p] = json::Json::array({leak_digest});
        // A finished chunk is recorded as path, colon and chunk index, so ":0" marks the single
        // chunk of each path as done.
        state["completed_chunks"].push_back(p + ":0");
    }
    testing_support::write_file(dir / ".launcher/patch-digests.json", json::dump_compact(digests));
    testing_support::write_file(dir / ".launcher/patch-state.json", json::dump_compact(state));

    auto set = p2p::load_servable_set(dir.path());
    EXPECT_EQ(set.files, (std::set<std::string>{"Game/ok.DAT"}));
    // The refused paths all share this digest, so one lookup covers them all.
    EXPECT_EQ(set.chunks.count(leak_digest), 0u);
    // This file lies beside the temporary folder, not in it, so the test removes it itself.
    fs::remove(dir.path().parent_path() / (dir.path().filename().string() + "-outside.DAT"));
}

// Missing digests, unparsable state and a missing folder must each give an empty set; an exception
// would fail the test too.
TEST(Servable, AnInstallationWithoutItsRecordsServesNothing) {
    TempFolder dir;
    write_installation(dir.path(), {{"Game/a.DAT", "abc"}});
    fs::remove(dir / ".launcher/patch-digests.json");
    EXPECT_TRUE(p2p::load_servable_set(dir.path()).files.empty());

    TempFolder broken;
    write_installation(broken.path(), {{"Game/a.DAT", "abc"}});
    testing_support::write_file(broken / ".launcher/patch-state.json", "{not json");
    EXPECT_TRUE(p2p::load_servable_set(broken.path()).files.empty());

    EXPECT_TRUE(p2p::load_servable_set(broken / "no such folder").files.empty());
}

// The one-byte neighbour shows that the records are usable and that only the empty file drops out.
TEST(Servable, AnEmptyFileHasNothingToServe) {
    TempFolder dir;
    write_installation(dir.path(), {{"Game/empty.dat", ""}, {"Game/one.dat", "1"}});
    EXPECT_EQ(p2p::load_servable_set(dir.path()).files, (std::set<std::string>{"Game/one.dat"}));
}

}  // namespace
}  // namespace cvx::p2p_test
