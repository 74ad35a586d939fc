/*
 * Exercises the whole-file read, write and atomic replace helpers against the real file system.
 * The test framework builds a new fixture object for each test, so each one works in its own temp
 * folder and can assume that it starts without files of another. Tests write through the helpers,
 * read back with content(), and compare names() with the exact set of files expected, which shows
 * that no temporary file stays behind. Where a replace has to fail, the step it reports tells how
 * far it got. One test puts several writers and a reader on the same path at once.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <set>
#include <thread>
#include <vector>

#include "core/files.hpp"
#include "support/file_size_limit.hpp"
#include "support/temp_folder.hpp"

namespace {

namespace fs = std::filesystem;
namespace files = cvx::files;

class FilesTest : public testing::Test {
protected:
    void write_file(const fs::path& p, std::string_view text) { ASSERT_TRUE(files::write_all(p, text).ok()); }

    // Lists the top level alone, without going into subfolders, so a folder counts as one entry.
    std::set<std::string> names() {
        std::set<std::string> out;
        for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
        return out;
    }

    // A read error comes back as its text in angle brackets, so a failed EXPECT_EQ shows the
    // system's reason beside the content that was expected.
    std::string content(const fs::path& p) {
        auto r = files::read_all(p);
        return r.ok() ? *r : "<" + r.error() + ">";
    }

    cvx::testing_support::TempFolder folder;
    // Refers into folder and must stay declared below it, since members are built in the order of
    // their declaration.
    const fs::path& dir = folder.path();
};

TEST_F(FilesTest, WriteAndReadBack) {
    // The explicit length of 5 keeps the zero byte; without it the string would end after "a".
    std::string bytes("a\0b\xff\n", 5);
    ASSERT_TRUE(files::write_all(dir / "f.bin", bytes).ok());
    EXPECT_EQ(content(dir / "f.bin"), bytes);
    ASSERT_TRUE(files::write_all(dir / "f.bin", "short").ok());  // truncates
    EXPECT_EQ(content(dir / "f.bin"), "short");
}

TEST_F(FilesTest, ErrorsCarryTheSystemText) {
    auto missing = files::read_all(dir / "missing");
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");
    ASSERT_TRUE(files::write_all(dir / "plain", "x").ok());
    auto below_file = files::write_all(dir / "plain" / "child", "x");
    ASSERT_FALSE(below_file.ok());
    EXPECT_EQ(below_file.error(), "Not a directory (os error 20)");
}

TEST_F(FilesTest, AtomicReplaceCreatesAndReplaces) {
    auto file = dir / "patch-state.json";
    ASSERT_TRUE(files::atomic_replace(file, "first").ok());
    EXPECT_EQ(content(file), "first");
    ASSERT_TRUE(files::atomic_replace(file, "second, longer").ok());
    EXPECT_EQ(content(file), "second, longer");
    EXPECT_EQ(names(), std::set<std::string>{"patch-state.json"});

    // The leftover of an interrupted replace is neither read nor in the way.
    write_file(dir / "patch-state.json.tmp", "half");
    // This leftover carries the id of the running process, so the replace below also has to cope
    // with a name that its own process could have made.
    write_file(dir / ("patch-state.json.tmp." + std::to_string(::getpid()) + ".0"), "half");
    ASSERT_TRUE(files::atomic_replace(file, "third").ok());
    EXPECT_EQ(content(file), "third");
}

TEST_F(FilesTest, AtomicReplaceFailureLeavesWhatWasThere) {
    // rename() cannot put a file over a folder.
    fs::create_directories(dir / "config.json" / "inner");
    // Starts as Write, so finding Rename afterwards proves that the call set it.
    files::ReplaceStep step = files::ReplaceStep::Write;
    auto st = files::atomic_replace(dir / "config.json", "new", &step);
    EXPECT_FALSE(st.ok());
    EXPECT_EQ(step, files::ReplaceStep::Rename);
    EXPECT_TRUE(fs::is_directory(dir / "config.json" / "inner"));
    EXPECT_EQ(names(), std::set<std::string>{"config.json"});

    // The new content cannot be written in full.
    ASSERT_TRUE(files::write_all(dir / "kept.json", "old").ok());
    {
        // The new text has 14 bytes against a limit of 4, so the write stops part way. "old" went
        // to disk before the limit began, and step still holds Rename from above, so Write must
        // come from this call.
        cvx::testing_support::FileSizeLimit limit(4);
        st = files::atomic_replace(dir / "kept.json", "new and longer", &step);
    }
    EXPECT_FALSE(st.ok());
    EXPECT_EQ(step, files::ReplaceStep::Write);
    EXPECT_EQ(st.error(), "File too large (os error 27)");
    EXPECT_EQ(content(dir / "kept.json"), "old");
    EXPECT_EQ(names(), (std::set<std::string>{"config.json", "kept.json"}));
}

TEST_F(FilesTest, ConcurrentReplacesOfOneFileNeverMix) {
    // Several writers (two launchers, or a run and an update check) replace
    // one file at once: every replace succeeds and a reader only ever sees
    // one writer's whole content.
    const auto file = dir / "patch-state.json";
    constexpr int kWriters = 4, kRounds = 60;
    // Each writer has its own letter and length: writer 2 gives 50002 times 'c'. Mixed or
    // shortened content therefore equals none of the four.
    auto content_of = [](int writer) { return std::string(50000 + writer, static_cast<char>('a' + writer)); };
    // The file has to exist before the reader starts, or its first reads would fail and count as
    // torn.
    ASSERT_TRUE(files::atomic_replace(file, content_of(0)).ok());
    std::atomic<int> failures{0}, torn{0}, writers_left{kWriters};
    std::vector<std::thread> threads;
    for (int w = 0; w < kWriters; ++w)
        threads.emplace_back([&, w] {
            for (int r = 0; r < kRounds; ++r)
                if (!files::atomic_replace(file, content_of(w)).ok()) ++failures;
            --writers_left;
        });
    threads.emplace_back([&] {
        // Reads until the last writer has counted itself out. A failed read counts as torn too,
        // because a replace must not leave a moment without the file.
        while (writers_left > 0) {
            auto text = files::read_all(file);
            if (!text.ok()) {
                ++torn;
                continue;
            }
            bool whole = false;
            for (int w = 0; w < kWriters; ++w) whole = whole || *text == content_of(w);
            if (!whole) ++torn;
        }
    });
    for (auto& t : threads) t.join();
    EXPECT_EQ(failures, 0);
    EXPECT_EQ(torn, 0);
    EXPECT_EQ(names(), std::set<std::string>{"patch-state.json"});
}

TEST_F(FilesTest, AtomicReplaceFailsWhenTheFolderIsMissing) {
    auto st = files::atomic_replace(dir / "no" / "such" / "file.json", "x");
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error(), "No such file or directory (os error 2)");
}

}  // namespace
