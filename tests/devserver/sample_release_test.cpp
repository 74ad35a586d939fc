/*
 * Checks the generated sample release in memory and then as a folder on disk. The tests build
 * releases from options such as seed, version and size, then compare file sizes, chunk digests,
 * contents and manifest text. Equal options give equal bytes, so a test can build a release again
 * instead of sharing one, and comparing two manifest texts is a quick way to compare whole
 * releases.
 */
#include <gtest/gtest.h>

#include "devserver/sample_release.hpp"
#include "helpers.hpp"

namespace cvx::devserver {
namespace {

namespace fs = std::filesystem;
constexpr std::uint64_t kMiB = 1024 * 1024;

using testing_support::read_file;

TEST(SampleRelease, IsTheSameOnEveryRunAndDependsOnTheSeed) {
    // The manifest lists the size and chunk digests of the files, so equal texts stand for equal
    // content.
    EXPECT_EQ(make_sample_release({}).manifest_text(), make_sample_release({}).manifest_text());
    EXPECT_NE(make_sample_release({}).manifest_text(), make_sample_release({.seed = 7}).manifest_text());
}

TEST(SampleRelease, HoldsTheEdgeCaseFiles) {
    Release r = make_sample_release({});
    struct Case {
        const char* path;
        std::uint64_t size;
    };
    // Sizes on both sides of the chunk boundary, plus the smallest ones and a file whose last
    // chunk is only half full.
    const Case cases[] = {
        {sample::kEmpty, 0},
        {sample::kOneByte, 1},
        {sample::kExactChunk, 4 * kMiB},
        {sample::kChunkPlusOne, 4 * kMiB + 1},
        {sample::kMultiChunk, 10 * kMiB},
    };
    for (const auto& c : cases) {
        // Stops with the path in the message; at() below would throw without naming the case.
        ASSERT_TRUE(r.files.contains(c.path)) << c.path;
        const ReleaseFile& f = r.files.at(c.path);
        EXPECT_EQ(f.size, c.size) << c.path;
        // Rounds up: 4 MiB gives one chunk, 4 MiB + 1 gives two, and an empty file gives none.
        EXPECT_EQ(f.chunks.size(), (c.size + kChunkSize - 1) / kChunkSize) << c.path;
        std::string content = r.file_content(c.path);
        EXPECT_EQ(content.size(), c.size);
        // Cuts and hashes the content anew, which ties the listed digests and their order to the
        // real bytes.
        EXPECT_EQ(chunk_digests(content), f.chunks) << c.path;
    }
    // This path has spaces in its folder names, so code that handles paths meets them too.
    EXPECT_TRUE(std::string_view(sample::kExactChunk).starts_with("Game/SquareEnix/FINAL FANTASY XI/"));

    // Both zero-headed files share their first chunk: 4 MiB of zeros.
    const std::string zeros = sha256_hex(std::string(kChunkSize, '\0'));
    EXPECT_EQ(r.files.at(sample::kZeroHeadA).chunks.at(0), zeros);
    EXPECT_EQ(r.files.at(sample::kZeroHeadB).chunks.at(0), zeros);
    // The second chunks must differ, or the pair would share more than its head.
    EXPECT_NE(r.files.at(sample::kZeroHeadA).chunks.at(1), r.files.at(sample::kZeroHeadB).chunks.at(1));
    // Twin files are the same bytes under two paths.
    EXPECT_EQ(r.file_content(sample::kTwinA), r.file_content(sample::kTwinB));

    EXPECT_EQ(r.file_content(sample::kBootIni), sample_boot_ini(1));
    EXPECT_EQ(r.file_content(sample::kStartupScript), sample_startup_script(1));
    EXPECT_FALSE(r.files.contains(sample::kAddedInV2));
    // The default has to stay below the 64 MiB asked for in SizeAddsFillerUpToTheTotal, or no
    // filler would be needed there.
    EXPECT_LT(r.total_size(), 40 * kMiB);
}

TEST(SampleRelease, UserOwnedFilesLookLikeTheRealOnes) {
    std::string ini = sample_boot_ini(1);
    for (const char* section : {"[ashita.launcher]", "[ashita.boot]", "[ffxi.direct3d8]", "[ffxi.registry]",
                                "[sandbox.paths]", "[corvantis]"})
        EXPECT_NE(ini.find(section), std::string::npos) << section;
    EXPECT_NE(ini.find("0001 = 1280"), std::string::npos);
    EXPECT_NE(ini.find("padmode000 = "), std::string::npos);
    std::string script = sample_startup_script(1);
    // The newline is part of the search, so a marker with anything after it on its line does not
    // count.
    for (const char* marker : {"# --CORVANT_PLUGINS_START--", "# --CORVANT_PLUGINS_STOP--",
                               "# --CORVANT_ADDONS_START--", "# --CORVANT_ADDONS_STOP--"})
        EXPECT_NE(script.find(std::string(marker) + "\n"), std::string::npos) << marker;
}

TEST(SampleRelease, SecondVersionChangesGrowsAndAddsFiles) {
    Release v1 = make_sample_release({});
    Release v2 = make_sample_release({.version = 2});
    EXPECT_EQ(v1.info.version, "1.0.0");
    EXPECT_EQ(v2.info.version, "1.0.1");

    // Same size, one chunk changed.
    const auto& a = v1.files.at(sample::kMultiChunk);
    const auto& b = v2.files.at(sample::kMultiChunk);
    EXPECT_EQ(a.size, b.size);
    // Of the three chunks only the middle one differs, so going from version 1 to 2 needs one new
    // chunk of this file.
    EXPECT_EQ(a.chunks[0], b.chunks[0]);
    EXPECT_NE(a.chunks[1], b.chunks[1]);
    EXPECT_EQ(a.chunks[2], b.chunks[2]);

    EXPECT_GT(v2.files.at(sample::kGrowing).size, v1.files.at(sample::kGrowing).size);
    std::string grown = v2.file_content(sample::kGrowing);
    // The old content is a prefix of the new: the file only gained bytes at its end.
    EXPECT_EQ(grown.substr(0, v1.files.at(sample::kGrowing).size), v1.file_content(sample::kGrowing));

    EXPECT_TRUE(v2.files.contains(sample::kAddedInV2));
    EXPECT_NE(v2.file_content(sample::kBootIni), v1.file_content(sample::kBootIni));
    EXPECT_NE(v2.file_content(sample::kStartupScript), v1.file_content(sample::kStartupScript));

    // Everything else is untouched.
    for (const auto& [path, entry] : v1.files) {
        // Skips the files already found to differ above. For the rest, at() below throws if
        // version 2 has lost a path, so a removal fails the test too.
        if (path == sample::kMultiChunk || path == sample::kGrowing || path == sample::kBootIni ||
            path == sample::kStartupScript)
            continue;
        EXPECT_EQ(v2.files.at(path).chunks, entry.chunks) << path;
    }
}

TEST(SampleRelease, SizeAddsFillerUpToTheTotal) {
    Release r = make_sample_release({.size = 64 * kMiB});
    // The total is exact, not a minimum: filler covers just the gap that the fixed files leave.
    EXPECT_EQ(r.total_size(), 64 * kMiB);
    EXPECT_TRUE(r.files.contains(sample::kMultiChunk));
}

TEST(SampleRelease, WrittenFolderMatchesTheManifestAndReadsBack) {
    testing::TempFolder dir;
    SampleOptions options{.size = 48 * kMiB, .version = 2, .extra_files = {{"Game/extra/readme.txt", "hello\n"}}};
    Release written = write_sample_release(options, dir.path());
    EXPECT_EQ(written.manifest_text(), make_sample_release(options).manifest_text());
    EXPECT_EQ(read_file(dir.path() / "Game/extra/readme.txt"), "hello\n");
    // An empty file has no chunks, so a writer that went by chunks alone would leave it out.
    EXPECT_TRUE(fs::exists(dir.path() / sample::kEmpty));
    EXPECT_EQ(fs::file_size(dir.path() / sample::kEmpty), 0u);

    for (const auto& [path, entry] : written.files) {
        std::string content = read_file(dir.path() / path);
        EXPECT_EQ(content.size(), entry.size) << path;
        EXPECT_EQ(chunk_digests(content), entry.chunks) << path;
        // Goes through chunk() and not the file, so lookup by digest is checked on its own for a
        // release written to disk.
        for (const auto& d : entry.chunks) EXPECT_EQ(sha256_hex(*written.chunk(d)), d);
    }

    // The version is passed in with the info and has to match the .version = 2 above, or the
    // manifests would differ.
    Release scanned = Release::from_folder(dir.path(), sample_info(2));
    EXPECT_EQ(scanned.manifest_text(), written.manifest_text());

    // Writing it out again gives the same bytes.
    testing::TempFolder copy;
    scanned.write_to(copy.path());
    for (const auto& [path, entry] : written.files)
        EXPECT_EQ(read_file(copy.path() / path), read_file(dir.path() / path)) << path;
}

}  // namespace
}  // namespace cvx::devserver
