// Patch state, planning and the write steps on real files in a temporary folder.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <future>
#include <sys/stat.h>

#include "core/crypto.hpp"
#include "core/log.hpp"
#include "install/install_env.hpp"
#include "services/install/chunk_plan.hpp"
#include "services/relative_path.hpp"
#include "services/install/download_engine.hpp"
#include "services/install/file_layer.hpp"
#include "services/install/patch_state.hpp"
#include "support/file_size_limit.hpp"

namespace cvx::install_test {
namespace {

// The tests' chunk size, 4 MiB. A file of 2 * kChunk + 100 bytes has three chunks starting at 0,
// 4194304 and 8388608, and the last one holds only 100 bytes.
constexpr std::uint64_t kChunk = 4194304;

// Builds the manifest entry that matches the content exactly, with one SHA-256 digest per kChunk
// slice. The last slice may be short because substr stops at the end of the text. Empty content
// never enters the loop, so it gives size 0 and no digests.
services::install::ManifestFile entry_for(const std::string& content) {
    services::install::ManifestFile f;
    f.size = content.size();
    for (std::size_t off = 0; off < content.size(); off += kChunk)
        f.chunks.push_back(crypto::sha256_hex(std::string_view(content).substr(off, kChunk)));
    return f;
}

// Deterministic bytes, so that a test can rebuild what it wrote. The i * 7 part repeats every 256
// bytes and i >> 12 shifts it by one for each 4096-byte block, so the whole repeats after 1 MiB.
// Full chunks of one pattern are therefore equal and share a digest, while two patterns of the
// same length with seeds such as 'l' and 'n' differ in every byte.
std::string pattern(std::size_t size, char seed) {
    std::string s(size, '\0');
    for (std::size_t i = 0; i < size; ++i) s[i] = static_cast<char>(seed + i * 7 + (i >> 12));
    return s;
}

// Reduces planned tasks to their keys. Being a set, the result ignores the order of planning, and
// a chunk planned twice looks the same as one planned once.
std::set<std::string> keys_of(const std::vector<services::install::ChunkTask>& tasks) {
    std::set<std::string> out;
    for (const auto& t : tasks) out.insert(services::install::chunk_key(t.file, t.index));
    return out;
}

TEST(PatchState, LoadsWhatItCanAndTheEmptyStateOtherwise) {
    struct Case {
        const char* text;
        const char* version;
        std::set<std::string> keys;
    };
    // A missing version is accepted and read as empty, and an unknown field is skipped, but a
    // wrong type, a duplicate field or trailing text discards the whole state. With a null version
    // even the well-formed "a:0" is lost. The array form goes by position, version first, and a
    // third element makes it invalid.
    const Case cases[] = {
        {R"({"manifest_version":"1.0.0","completed_chunks":["a:0","a:0","b:1"]})", "1.0.0", {"a:0", "b:1"}},
        {R"({"completed_chunks":[]})", "", {}},
        {R"(["2.0",["x:3"]])", "2.0", {"x:3"}},
        {R"({"completed_chunks":["a:0"],"extra":1})", "", {"a:0"}},
        {R"({"manifest_version":"1.0.0"})", "", {}},
        {R"({"manifest_version":null,"completed_chunks":["a:0"]})", "", {}},
        {R"({"completed_chunks":["a:0"],"completed_chunks":["b:0"]})", "", {}},
        {R"({"completed_chunks":["a:0"]} x)", "", {}},
        {R"({"completed_chunks":["a:0",1]})", "", {}},
        {R"({"completed_chunks":{"a:0":1}})", "", {}},
        {R"({"manifest_version":1,"completed_chunks":["a:0"]})", "", {}},
        {R"(["2.0",["x:3"],"extra"])", "", {}},
        {"not json", "", {}},
    };
    for (const auto& c : cases) {
        TempFolder dir;
        write_file(dir.path() / "patch-state.json", c.text);
        auto state = services::install::load_patch_state(dir.path());
        EXPECT_EQ(state.manifest_version, c.version) << c.text;
        // Copied into an ordered set so that the comparison does not depend on how the state
        // orders its keys. The repeated "a:0" of the first case counts once.
        EXPECT_EQ(std::set<std::string>(state.completed_chunks.begin(), state.completed_chunks.end()), c.keys) << c.text;
    }
    // A folder without a state file loads as the empty state, just as an unreadable text does.
    TempFolder empty;
    EXPECT_TRUE(services::install::load_patch_state(empty.path()).completed_chunks.empty());
}

TEST(PatchState, SavesCompactJsonIntoANewFolderBesideALeftoverTemporary) {
    TempFolder dir;
    auto launcher = dir.path() / "inst" / ".launcher";
    services::install::PatchState state;
    state.manifest_version = "1.0.0";
    state.completed_chunks = {"Game/a.dat:0"};
    // Neither "inst" nor ".launcher" exists yet, so the save has to create both levels itself.
    ASSERT_TRUE(services::install::save_patch_state(launcher, state));
    EXPECT_EQ(read_file(launcher / "patch-state.json"), R"({"manifest_version":"1.0.0","completed_chunks":["Game/a.dat:0"]})");
    // Stands for what an interrupted save may leave behind. Loading must take the real file and
    // ignore this one, and the next save must succeed without touching it, which is why its text
    // is compared again at the end.
    write_file(launcher / "patch-state.json.tmp", "garbage");
    EXPECT_EQ(services::install::load_patch_state(launcher).completed_chunks.size(), 1u);
    state.completed_chunks.insert("Game/a.dat:1");
    ASSERT_TRUE(services::install::save_patch_state(launcher, state));
    EXPECT_EQ(services::install::load_patch_state(launcher).completed_chunks.size(), 2u);
    EXPECT_EQ(read_file(launcher / "patch-state.json.tmp"), "garbage");

    // A file where the folder should be.
    write_file(dir.path() / "blocked", "x");
    auto failed = services::install::save_patch_state(dir.path() / "blocked" / ".launcher", state);
    ASSERT_FALSE(failed);
    // rfind with position 0 tests for a prefix. Only the launcher's own words are fixed here, as
    // the system's description of the error follows them.
    EXPECT_EQ(failed.error().rfind("Failed to create launcher dir: ", 0), 0u) << failed.error();

    // The new state cannot be written in full, or not moved over a folder
    // where the state file should be: the text names the step that failed
    // and the saved state stays.
    auto saved = read_file(launcher / "patch-state.json");
    {
        // The state's JSON is far longer than 8 bytes, so writing it fails partway. The block ends
        // the limit before the steps below, which need to write files again.
        cvx::testing_support::FileSizeLimit limit(8);
        auto st = services::install::save_patch_state(launcher, state);
        ASSERT_FALSE(st);
        EXPECT_EQ(st.error(), "Failed to write patch-state.json.tmp: File too large (os error 27)");
    }
    EXPECT_EQ(read_file(launcher / "patch-state.json"), saved);
    TempFolder other;
    // A file cannot be renamed over a folder, so writing the temporary works and only the last
    // step fails. The inner folder shows that the obstacle was not cleared away to make room.
    fs::create_directories(other.path() / "patch-state.json" / "inside");
    auto st = services::install::save_patch_state(other.path(), state);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().rfind("Failed to rename patch-state.json.tmp: ", 0), 0u) << st.error();
    EXPECT_TRUE(fs::is_directory(other.path() / "patch-state.json" / "inside"));
}

// A key is the path, a colon and the chunk index, compared as a whole. "Game/a.dat:1" must not
// answer for index 10, of which it is a prefix, and "Game/A.dat:0" must not answer for
// "Game/a.dat", because letter case counts.
TEST(PatchState, ChunkKeysAreExact) {
    services::install::PatchState state;
    state.completed_chunks = {"Game/a.dat:1", "Game/A.dat:0"};
    EXPECT_FALSE(services::install::is_chunk_completed(state, "Game/a.dat", 10));
    EXPECT_TRUE(services::install::is_chunk_completed(state, "Game/a.dat", 1));
    EXPECT_FALSE(services::install::is_chunk_completed(state, "Game/a.dat", 0));
    EXPECT_TRUE(services::install::is_chunk_completed(state, "Game/A.dat", 0));
}

TEST(PatchState, KeysOfChangedChunksDoNotOutliveANewManifest) {
    TempFolder dir;
    services::install::Manifest v1, v2;
    // The digests are short made-up texts, since this test only compares them for equality and
    // hashes no file.
    v1.files["a"] = {2 * kChunk, {"d0", "d1"}};
    v1.files["gone"] = {1, {"g0"}};
    v2.files["a"] = {2 * kChunk, {"d0", "e1"}};  // same size, chunk 1 changed

    services::install::PatchState state;
    // One key for each outcome against v2: "a:0" has the same digest and stays, "a:1" went from d1
    // to e1 and goes, "gone:0" names a file v2 no longer has, and "a:x" has no valid index.
    state.completed_chunks = {"a:0", "a:1", "gone:0", "a:x"};
    // Without the digests of the manifest the keys were written from nothing is known.
    auto legacy = state;
    // A null pointer stands for digests that were never saved. Nothing can be compared then, so no
    // key is dropped and the count is 0.
    EXPECT_EQ(services::install::drop_changed_chunks(legacy, nullptr, v2), 0u);

    ASSERT_TRUE(services::install::save_patch_state(dir.path(), state));
    ASSERT_TRUE(services::install::save_applied_digests(dir.path(), v1));
    // Takes the old state and the old digests from the folder, so both must be saved before this
    // call. What it returns is already pruned against v2.
    auto prepared = services::install::prepare_run_state(dir.path(), v2);
    EXPECT_EQ(std::set<std::string>(prepared.completed_chunks.begin(), prepared.completed_chunks.end()),
              std::set<std::string>{"a:0"});
    // Both the pruned state and the new digests are on disk.
    EXPECT_EQ(services::install::load_patch_state(dir.path()).completed_chunks.size(), 1u);
    auto applied = services::install::load_applied_digests(dir.path());
    ASSERT_TRUE(applied);
    // The digests on disk must move on together with the state. If d1 stayed there, the next
    // comparison with v2 would see chunk 1 as changed again, even after it had been fetched.
    EXPECT_EQ(applied->at("a"), (std::vector<std::string>{"d0", "e1"}));
}

TEST(Planning, SafePaths) {
    for (const char* ok : {"Game/a.dat", "Game/SquareEnix/FINAL FANTASY XI/ROM/0/0.DAT", "a"})
        EXPECT_TRUE(services::is_safe_relative_path(ok)) << ok;
    // This check is strict and repairs nothing: a backslash, an empty segment, a "." segment or a
    // trailing slash is refused here, though the normalizer tested below accepts each of them.
    for (const char* bad : {"", "/etc/passwd", "../x", "Game/../../x", "Game//a", "Game/./a", "Game\\a", "C:/x",
                            "Game/", "a/.."})
        EXPECT_FALSE(services::is_safe_relative_path(bad)) << bad;
    // The explicit length of 8 keeps the NUL inside the view. Passed as a plain C string, the text
    // would end at "Game/a" and be accepted.
    EXPECT_FALSE(services::is_safe_relative_path(std::string_view("Game/a\0b", 8)));

    // A game manifest's path in the installation's spelling.
    struct Case {
        const char* path;
        std::optional<std::string> normal;
    };
    // Backslashes become slashes, and empty and "." segments are dropped. Any ".." refuses the
    // path, even in "Game/sub/../../x", which would resolve to "x" inside the folder. The drive
    // check also has to see past a leading "./", as "./C:/x" shows, and a path with nothing left,
    // such as "./", is refused too.
    for (const auto& c : {Case{"Game\\sub\\a.dat", "Game/sub/a.dat"}, Case{"Game/./b.dat", "Game/b.dat"},
                          Case{"./Game//c.dat/", "Game/c.dat"}, Case{"Game\\.\\x/", "Game/x"},
                          Case{"a", "a"}, Case{"..\\x", std::nullopt}, Case{"Game/sub/../../x", std::nullopt},
                          Case{"/etc/passwd", std::nullopt}, Case{"\\\\server\\share", std::nullopt},
                          Case{"C:\\Windows", std::nullopt}, Case{"./C:/x", std::nullopt}, Case{"./", std::nullopt},
                          Case{"", std::nullopt}})
        EXPECT_EQ(services::normalize_relative_path(c.path), c.normal) << c.path;
}

// Both checks ignore letter case. The user-owned check wants the whole path with forward slashes,
// so a path has to be normalized before it is asked. The overlay check goes by the leading folders
// and also takes a backslash after them, but "DAT" does not pass for "DATs".
TEST(Planning, UserOwnedAndOverlayNames) {
    EXPECT_TRUE(services::install::is_user_owned("Game/config/boot/corvantis.ini"));
    EXPECT_TRUE(services::install::is_user_owned("GAME/CONFIG/BOOT/CORVANTIS.INI"));
    EXPECT_TRUE(services::install::is_user_owned("game/scripts/DEFAULT.txt"));
    EXPECT_FALSE(services::install::is_user_owned("Game\\config\\boot\\corvantis.ini"));
    EXPECT_FALSE(services::install::is_user_owned("Game/config/boot/corvantis.ini "));
    EXPECT_TRUE(services::install::is_overlay_data("Game/polplugins/DATs/a/b.dat"));
    EXPECT_TRUE(services::install::is_overlay_data("GAME/POLPLUGINS/dats\\x"));
    EXPECT_FALSE(services::install::is_overlay_data("Game/polplugins/DAT/a"));
}

TEST(Planning, FilesOnDiskAgainstTheManifest) {
    TempFolder dir;
    const auto three = pattern(2 * kChunk + 100, 'a');
    const auto single = pattern(1000, 'b');
    services::install::Manifest m;
    m.files["Game/three.dat"] = entry_for(three);
    m.files["Game/single.dat"] = entry_for(single);
    m.files["Game/config/boot/corvantis.ini"] = entry_for("service ini");
    m.files["Game/polplugins/DATs/x/1.dat"] = entry_for("overlay");
    m.files["../escape.dat"] = entry_for("x");
    m.files["/abs.dat"] = entry_for("x");

    // Empty folder, empty state: every chunk of every safe path.
    services::install::PatchState none;
    std::set<std::string> all = {"Game/three.dat:0", "Game/three.dat:1", "Game/three.dat:2", "Game/single.dat:0",
                                 "Game/config/boot/corvantis.ini:0",
                                 "Game/polplugins/DATs/x/1.dat:0"};
    EXPECT_EQ(keys_of(services::install::compute_diff(m, none, dir.path())), all);
    EXPECT_EQ(keys_of(services::install::compute_repair_chunks(m, dir.path())), all);
    // The planners queue a missing overlay file, but the per-file check does not report it as due.
    // The same check answers false for a path outside the installation instead of failing.
    EXPECT_FALSE(services::install::file_needs_update(dir.path(), none, "Game/polplugins/DATs/x/1.dat",
                                                      m.files["Game/polplugins/DATs/x/1.dat"]));
    EXPECT_FALSE(services::install::file_needs_update(dir.path(), none, "../escape.dat", m.files["../escape.dat"]));

    write_file(dir.path() / "Game/three.dat", three);
    write_file(dir.path() / "Game/single.dat", single);
    // Neither the size nor the content matches the manifest entry. A user-owned file that exists
    // is left alone by both planners and is fetched only when it is missing, as in the empty
    // folder above.
    write_file(dir.path() / "Game/config/boot/corvantis.ini", "the player's own, any size");
    services::install::PatchState state;
    // Leaves out chunk 1 of three.dat and the only chunk of single.dat, although the bytes of both
    // are correct on disk.
    state.completed_chunks = {"Game/three.dat:0", "Game/three.dat:2"};

    // The patch state stands for multi-chunk files; a single chunk is hashed
    // and still fetched when its key is missing.
    EXPECT_EQ(keys_of(services::install::compute_diff(m, state, dir.path())),
              (std::set<std::string>{"Game/three.dat:1", "Game/single.dat:0", "Game/polplugins/DATs/x/1.dat:0"}));
    EXPECT_TRUE(services::install::file_needs_update(dir.path(), state, "Game/three.dat", m.files["Game/three.dat"]));
    EXPECT_TRUE(services::install::file_needs_update(dir.path(), state, "Game/single.dat", m.files["Game/single.dat"]));
    EXPECT_FALSE(services::install::file_needs_update(dir.path(), state, "Game/config/boot/corvantis.ini",
                                                      m.files["Game/config/boot/corvantis.ini"]));
    // Content right everywhere: verify plans nothing but the missing overlay.
    EXPECT_EQ(keys_of(services::install::compute_repair_chunks(m, dir.path())),
              (std::set<std::string>{"Game/polplugins/DATs/x/1.dat:0"}));

    // Same size, bytes changed in the middle chunk: verify repairs that chunk alone.
    auto damaged = three;
    // Flips one bit at offset 4194309, the sixth byte of chunk 1. The size stays the same, so only
    // hashing can find the damage.
    damaged[kChunk + 5] ^= 1;
    write_file(dir.path() / "Game/three.dat", damaged);
    EXPECT_EQ(keys_of(services::install::compute_repair_chunks(m, dir.path(), 3)),
              (std::set<std::string>{"Game/three.dat:1", "Game/polplugins/DATs/x/1.dat:0"}));

    // One byte short: every chunk, by both planners.
    write_file(dir.path() / "Game/three.dat", three.substr(0, three.size() - 1));
    // The state still lists chunks 0 and 2, but a wrong file size overrides it. Single keys are
    // counted because the plan also holds chunks of other files.
    auto diff = keys_of(services::install::compute_diff(m, state, dir.path()));
    EXPECT_TRUE(diff.count("Game/three.dat:0") && diff.count("Game/three.dat:1") && diff.count("Game/three.dat:2"));
    auto repair = keys_of(services::install::compute_repair_chunks(m, dir.path()));
    EXPECT_TRUE(repair.count("Game/three.dat:0") && repair.count("Game/three.dat:2"));

    // three.dat is due for its size and single.dat for its missing key. The player's ini, the
    // overlay file and the two paths outside the folder are not reported.
    auto due = services::install::collect_files_needing_update(m.files, dir.path(), state);
    std::set<std::string> due_paths;
    for (auto& [p, f] : due) due_paths.insert(p);
    EXPECT_EQ(due_paths, (std::set<std::string>{"Game/three.dat", "Game/single.dat"}));
}

TEST(WriteSteps, ChunksLandAtTheirOffsetsAndTheFirstWriteSetsTheLength) {
    TempFolder dir;
    // The task holds the path, the digest, the size of the whole file and the chunk index. "h" is
    // no real digest and the write still succeeds, so write_chunk does not check the bytes against
    // it. Whoever calls it must have done that before.
    services::install::ChunkTask t3{"Game/new/f.dat", "h", 5 * kChunk, 3};
    auto bytes3 = pattern(1000, 'c');
    ASSERT_TRUE(services::install::write_chunk(dir.path(), t3, bytes3));
    // The file takes its full length with the first chunk written, whichever.
    EXPECT_EQ(fs::file_size(dir.path() / t3.file), 5 * kChunk);
    services::install::ChunkTask t0{"Game/new/f.dat", "h", 5 * kChunk, 0};
    // Chunk 0 comes after chunk 3 here. Setting the length must not empty the file first, or the
    // 1000 bytes already at offset 12582912 would be lost.
    ASSERT_TRUE(services::install::write_chunk(dir.path(), t0, "head"));
    EXPECT_EQ(fs::file_size(dir.path() / t0.file), 5 * kChunk);
    auto content = read_file(dir.path() / t0.file);
    EXPECT_EQ(content.substr(0, 4), "head");
    EXPECT_EQ(content.substr(3 * kChunk, 1000), bytes3);

    // A longer file is cut when chunk 0 is written.
    write_file(dir.path() / "Game/long.dat", std::string(100, 'x'));
    // The old file has 100 bytes and the task says 10. Without the cut, 90 stale bytes would
    // follow the new content and the size would not match the manifest.
    ASSERT_TRUE(services::install::write_chunk(dir.path(), {"Game/long.dat", "h", 10, 0}, "0123456789"));
    EXPECT_EQ(read_file(dir.path() / "Game/long.dat"), "0123456789");

    // A file where a folder is needed, and a path that would leave the folder.
    write_file(dir.path() / "Game/blocker", "x");
    auto blocked = services::install::write_chunk(dir.path(), {"Game/blocker/f.dat", "h", 1, 0}, "y");
    ASSERT_FALSE(blocked);
    EXPECT_EQ(blocked.error().rfind("Failed to create dirs for Game/blocker/f.dat: ", 0), 0u) << blocked.error();
    EXPECT_FALSE(services::install::write_chunk(dir.path(), {"../out.dat", "h", 1, 0}, "y"));
    EXPECT_FALSE(fs::exists(dir.path().parent_path() / "out.dat"));
}

// Manifest paths in any spelling reach their files; the keys keep the
// manifest's spelling; a path that leaves the installation is left out with a
// warning.
TEST(Planning, PathsInAnySpellingAreInstalledAndTheOwnFilesRecognised) {
    TempFolder dir;
    // Created before the planning calls so that it can collect the warnings they log.
    Records records;
    // Keyed by the manifest's own spelling. The at(t.file) lookup below throws if a task carries
    // the normalized path instead. The script is a user-owned name but is not on disk yet, so it
    // is planned like the others.
    const std::map<std::string, std::string> content = {{"Game\\sub\\a.dat", "a"},
                                                        {"Game/./b.dat", "b"},
                                                        {"Game//c.dat", "c"},
                                                        {"Game/scripts//default.txt", "service script"}};
    services::install::Manifest m;
    for (const auto& [path, bytes] : content) m.files[path] = entry_for(bytes);
    m.files["Game\\config\\boot\\corvantis.ini"] = entry_for("service ini");
    m.files["..\\escape.dat"] = entry_for("x");
    m.files["C:\\x.dat"] = entry_for("x");
    write_file(dir.path() / "Game/config/boot/corvantis.ini", "the player's own");

    services::install::PatchState none;
    auto tasks = services::install::compute_diff(m, none, dir.path());
    EXPECT_EQ(keys_of(tasks), (std::set<std::string>{"Game\\sub\\a.dat:0", "Game/./b.dat:0", "Game//c.dat:0",
                                                     "Game/scripts//default.txt:0"}));
    for (const auto& t : tasks) ASSERT_TRUE(services::install::write_chunk(dir.path(), t, content.at(t.file)));
    EXPECT_EQ(read_file(dir.path() / "Game/sub/a.dat"), "a");
    EXPECT_EQ(read_file(dir.path() / "Game/b.dat"), "b");
    EXPECT_EQ(read_file(dir.path() / "Game/c.dat"), "c");
    EXPECT_EQ(read_file(dir.path() / "Game/config/boot/corvantis.ini"), "the player's own");
    EXPECT_FALSE(fs::exists(dir.path().parent_path() / "escape.dat"));

    // Now present, both own files are the player's in any spelling.
    services::install::PatchState done;
    // The keys are built from the tasks' paths, thus in the manifest's spelling. Normalized keys
    // would not be found when the same manifest is planned again.
    for (const auto& t : tasks) done.completed_chunks.insert(services::install::chunk_key(t.file, t.index));
    EXPECT_TRUE(services::install::compute_diff(m, done, dir.path()).empty());
    EXPECT_TRUE(services::install::collect_files_needing_update(m.files, dir.path(), done).empty());

    auto warnings = records.with_prefix("Leaving out");
    const std::string prefix = "app_lib::services::install|Leaving out manifest path outside the installation: ";
    // Searches for each warning instead of comparing the whole list, because several planning
    // calls have run by now and may have logged the same path more than once.
    EXPECT_NE(std::find(warnings.begin(), warnings.end(), prefix + "..\\escape.dat"), warnings.end());
    EXPECT_NE(std::find(warnings.begin(), warnings.end(), prefix + "C:\\x.dat"), warnings.end());
}

// A file seen through a symbolic link below the installation is not the
// installation's own: it is planned whole, and its link is replaced by a real
// file or folder when written; nothing is written where a link points.
TEST(Planning, LinksBelowTheInstallationAreReplacedNeverWrittenThrough) {
    TempFolder dir;
    const fs::path install = dir.path() / "inst";
    const fs::path outside = dir.path() / "outside";
    const auto content = pattern(3000, 'l');
    write_file(outside / "own.dat", content);
    write_file(outside / "folder/x.dat", content);
    fs::create_directories(install / "Game");
    fs::create_symlink(outside / "own.dat", install / "Game/linked.dat");
    fs::create_symlink(outside / "folder", install / "Game/folder");
    // A link to nothing is the subtle case: opening it for creation would make the missing file
    // outside the installation. The test checks at the end that no such file appeared.
    fs::create_symlink(outside / "missing.dat", install / "Game/dangling.dat");
    write_file(outside / "boot.ini", "the player's ini, kept elsewhere");
    fs::create_directories(install / "Game/config/boot");
    fs::create_symlink(outside / "boot.ini", install / "Game/config/boot/corvantis.ini");

    services::install::Manifest m;
    m.files["Game/linked.dat"] = entry_for(content);
    m.files["Game/folder/x.dat"] = entry_for(content);
    m.files["Game/dangling.dat"] = entry_for(content);
    m.files["Game/config/boot/corvantis.ini"] = entry_for("service ini");
    services::install::PatchState state;
    // Each key is marked complete and the linked files hold the right bytes, so the links are the
    // only reason left to plan anything.
    for (const auto& [path, f] : m.files) state.completed_chunks.insert(path + ":0");

    auto tasks = services::install::compute_diff(m, state, install);
    EXPECT_EQ(keys_of(tasks),
              (std::set<std::string>{"Game/linked.dat:0", "Game/folder/x.dat:0", "Game/dangling.dat:0"}));
    EXPECT_EQ(keys_of(services::install::compute_repair_chunks(m, install)), keys_of(tasks));

    // Differs from the old content in every byte, so a write that went through a link would show
    // in the files outside.
    const auto fresh = pattern(3000, 'n');
    for (const auto& t : tasks) ASSERT_TRUE(services::install::write_chunk(install, t, fresh)) << t.file;
    for (const char* p : {"Game/linked.dat", "Game/folder/x.dat", "Game/dangling.dat"}) {
        EXPECT_FALSE(fs::is_symlink(install / p)) << p;
        EXPECT_EQ(read_file(install / p), fresh) << p;
    }
    EXPECT_FALSE(fs::is_symlink(install / "Game/folder"));
    EXPECT_EQ(read_file(outside / "own.dat"), content);
    EXPECT_EQ(read_file(outside / "folder/x.dat"), content);
    EXPECT_FALSE(fs::exists(outside / "missing.dat"));
    // A user-owned file counts as present even when it is a link, so the player's arrangement is
    // kept and no task touches it.
    EXPECT_TRUE(fs::is_symlink(install / "Game/config/boot/corvantis.ini"));

    // An empty game file is made the same way.
    fs::create_symlink(outside / "own.dat", install / "Game/empty.dat");
    services::install::Manifest empty;
    empty.files["Game/empty.dat"] = {0, {}};
    ASSERT_TRUE(services::install::create_empty_files(empty, install));
    EXPECT_FALSE(fs::is_symlink(install / "Game/empty.dat"));
    EXPECT_EQ(fs::file_size(install / "Game/empty.dat"), 0u);
    EXPECT_EQ(read_file(outside / "own.dat"), content);
}

// The player's tools may swap files while a verify hashes them: a file that
// was a right-sized regular file when planning looked becomes a named pipe,
// or shrinks, before its chunks are read. Each such chunk is planned for
// repair, and the hashing never waits for a writer to open the pipe.
TEST(Planning, VerifyHashingFilesSwappedUnderItNeverWaits) {
    TempFolder dir;
    const auto content = pattern(2 * kChunk + 10, 'v');
    services::install::Manifest m;
    for (const char* p : {"Game/a.dat", "Game/b.dat", "Game/c.dat"}) {
        m.files[p] = entry_for(content);
        write_file(dir.path() / p, content);
    }
    // One thread hashes the chunks in order: a.dat's first chunk comes first.
    bool swapped = false;
    services::install::HashListener listener;
    // Runs after a chunk has been hashed. The exchange returns the old flag, so the swap happens
    // once, after the first chunk of a.dat and before b.dat and c.dat are read.
    listener.hashed = [&](const std::string&, std::uint64_t) {
        if (std::exchange(swapped, true)) return;
        fs::remove(dir.path() / "Game/b.dat");
        ASSERT_EQ(::mkfifo((dir.path() / "Game/b.dat").c_str(), 0644), 0);
        // Leaves chunk 0 of c.dat whole and a single byte of chunk 1. Chunk 0 therefore still
        // matches and is not planned, while chunks 1 and 2 are.
        fs::resize_file(dir.path() / "Game/c.dat", kChunk + 1);
    };
    // Runs on another thread so that the test can give up after a time limit. Opening a pipe for
    // reading normally blocks until a writer opens it, which here would hang the whole test
    // program.
    auto hashing = std::async(std::launch::async,
                              [&] { return services::install::compute_repair_chunks(m, dir.path(), 1, &listener); });
    if (hashing.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
        // Lets the stuck open return, so that the test ends.
        int writer = ::open((dir.path() / "Game/b.dat").c_str(), O_WRONLY | O_NONBLOCK);
        hashing.wait();
        if (writer >= 0) ::close(writer);
        FAIL() << "hashing waited on a named pipe";
    }
    EXPECT_EQ(keys_of(hashing.get()), (std::set<std::string>{"Game/b.dat:0", "Game/b.dat:1", "Game/b.dat:2",
                                                              "Game/c.dat:1", "Game/c.dat:2"}));
}

// Game folders copied from discs are often read-only.
TEST(WriteSteps, AReadOnlyGameFileIsMadeWritable) {
    TempFolder dir;
    const auto path = dir.path() / "Game/ro.dat";
    write_file(path, std::string(10, 'x'));
    fs::permissions(path, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    // An ordinary user cannot open the file for writing in this state, so write_chunk has to add
    // the owner's write permission first. The permission stays afterwards.
    ASSERT_TRUE(services::install::write_chunk(dir.path(), {"Game/ro.dat", "h", 10, 0}, "0123456789"));
    EXPECT_EQ(read_file(path), "0123456789");
    EXPECT_NE(fs::status(path).permissions() & fs::perms::owner_write, fs::perms::none);
}

TEST(Planning, SpaceNeededIsWhatFilesStillLack) {
    TempFolder dir;
    using Task = services::install::ChunkTask;
    // Nothing on disk: every planned byte, in whole blocks.
    EXPECT_EQ(services::install::space_needed({{"a", "h", 2 * kChunk + 10, 0}, {"a", "h", 2 * kChunk + 10, 2}, {"b", "h", 1, 0}},
                                              dir.path()),
              kChunk + 4096 + 4096);
    // A file of full size on disk: rewriting a chunk in place takes nothing.
    write_file(dir.path() / "full.dat", pattern(kChunk + 5000, 'f'));
    EXPECT_EQ(services::install::space_needed({Task{"full.dat", "h", kChunk + 5000, 0}}, dir.path()), 0u);
    // A sparse file of full length with one chunk written: the rest is missing.
    {
        // ftruncate gives the file its full length without storing data, and pwrite then fills
        // only the middle chunk. This is the state an interrupted download leaves, since the first
        // chunk written sets the length.
        int fd = ::open((dir.path() / "sparse.dat").c_str(), O_WRONLY | O_CREAT, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(3 * kChunk)), 0);
        std::string chunk(kChunk, 's');
        ASSERT_EQ(::pwrite(fd, chunk.data(), chunk.size(), static_cast<off_t>(kChunk)), static_cast<ssize_t>(kChunk));
        ::close(fd);
    }
    // Going by the file's length, nothing would be missing. The answer must come from the space
    // really allocated: about one chunk of three, which leaves two, or 8388608 bytes. The lower
    // bound allows 64 KiB for file systems that count some extra blocks to the file.
    auto need = services::install::space_needed(
        {Task{"sparse.dat", "h", 3 * kChunk, 0}, Task{"sparse.dat", "h", 3 * kChunk, 2}}, dir.path());
    EXPECT_GE(need, 2 * kChunk - 65536);
    EXPECT_LE(need, 2 * kChunk);
}

// An empty file has no chunks, so no chunk task ever creates it and this separate step must. A
// file that already exists with content is cut to zero bytes.
TEST(WriteSteps, EmptyFilesAreCreated) {
    TempFolder dir;
    services::install::Manifest m;
    m.files["Game/empty.dat"] = {0, {}};
    m.files["Game/sub/empty2.dat"] = {0, {}};
    write_file(dir.path() / "Game/sub/empty2.dat", "stale");
    ASSERT_TRUE(services::install::create_empty_files(m, dir.path()));
    EXPECT_EQ(fs::file_size(dir.path() / "Game/empty.dat"), 0u);
    EXPECT_EQ(fs::file_size(dir.path() / "Game/sub/empty2.dat"), 0u);
}

// Values out of range are moved to the nearest bound and not refused: 0 becomes 1, so there is at
// least one download at a time, and 20 becomes 8.
TEST(Engine, ConcurrencyIsHeldToOneToEight) {
    EXPECT_EQ(services::install::clamp_concurrency(0), 1u);
    EXPECT_EQ(services::install::clamp_concurrency(5), 5u);
    EXPECT_EQ(services::install::clamp_concurrency(20), 8u);
}

}  // namespace
}  // namespace cvx::install_test
