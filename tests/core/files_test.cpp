#include <gtest/gtest.h>

#include <filesystem>

#include "core/files.hpp"
#include "support/temp_folder.hpp"

namespace {

namespace fs = std::filesystem;
namespace files = cvx::files;

class FilesTest : public testing::Test {
protected:
    std::string content(const fs::path& p) {
        auto r = files::read_all(p);
        return r.ok() ? *r : "<" + r.error() + ">";
    }

    cvx::testing_support::TempFolder folder;
    const fs::path& dir = folder.path();
};

TEST_F(FilesTest, WriteAndReadBack) {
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
    EXPECT_FALSE(fs::exists(dir / "patch-state.json.tmp"));

    ASSERT_TRUE(files::atomic_replace(file, "third", dir / "custom.tmp").ok());
    EXPECT_EQ(content(file), "third");
    EXPECT_FALSE(fs::exists(dir / "custom.tmp"));
}

TEST_F(FilesTest, AtomicReplaceFailureLeavesWhatWasThere) {
    struct Case {
        const char* name;
        fs::path target;
        fs::path folder_in_the_way;  // a folder made before the call
        fs::path kept_file;          // a file whose old content must survive
    } cases[] = {
        // rename() cannot put a file over a folder
        {"target is a folder", dir / "a" / "config.json", dir / "a" / "config.json" / "inner", {}},
        // the temporary file cannot be created
        {"temporary path is a folder", dir / "b" / "config.json", dir / "b" / "config.json.tmp", dir / "b" / "config.json"},
    };
    for (const auto& c : cases) {
        fs::create_directories(c.folder_in_the_way);
        if (!c.kept_file.empty()) {
            ASSERT_TRUE(files::write_all(c.kept_file, "old").ok());
        }
        auto st = files::atomic_replace(c.target, "new");
        EXPECT_FALSE(st.ok()) << c.name;
        EXPECT_TRUE(fs::is_directory(c.folder_in_the_way)) << c.name;
        if (!c.kept_file.empty()) {
            EXPECT_EQ(content(c.kept_file), "old") << c.name;
        }
        // no stray temporary file besides what the case made itself
        if (fs::is_directory(c.target)) {
            EXPECT_FALSE(fs::exists(fs::path(c.target) += ".tmp")) << c.name;
        }
    }
}

TEST_F(FilesTest, AtomicReplaceFailsWhenTheFolderIsMissing) {
    auto st = files::atomic_replace(dir / "no" / "such" / "file.json", "x");
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error(), "No such file or directory (os error 2)");
}

}  // namespace
