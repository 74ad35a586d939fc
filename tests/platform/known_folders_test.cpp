/*
 * Checks how the Linux data folder is chosen from an XDG value and a home directory. A table
 * drives the static resolve with plain strings, so those cases need no environment; a last test
 * goes through local_app_data with the variables set. An absolute XDG value wins, else an absolute
 * home gives its .local/share, else there is no folder.
 */
#include "platform/linux/known_folders.hpp"

#include <gtest/gtest.h>

#include "support/scoped_env.hpp"

namespace cvx::platform {
namespace {

using testing_support::ScopedEnv;

using Opt = std::optional<std::string>;
using OptPath = std::optional<std::filesystem::path>;

struct FolderCase {
    // Becomes part of the test's name, so it must be unique and hold only letters, digits and
    // underscores.
    const char* name;
    // nullopt stands for an unset variable, distinct from an empty string.
    Opt xdg;
    Opt home;
    OptPath expected;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in FolderCase's namespace.
void PrintTo(const FolderCase& c, std::ostream* os) { *os << c.name; }

class KnownFoldersRule : public ::testing::TestWithParam<FolderCase> {};

TEST_P(KnownFoldersRule, Resolve) {
    EXPECT_EQ(LinuxKnownFolders::resolve(GetParam().xdg, GetParam().home), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, KnownFoldersRule,
    ::testing::Values(FolderCase{"xdg_wins", "/data/xdg", "/home/p", "/data/xdg"},
                      FolderCase{"xdg_without_home", "/data/xdg", std::nullopt, "/data/xdg"},
                      FolderCase{"home", std::nullopt, "/home/p", "/home/p/.local/share"},
                      FolderCase{"empty_xdg", "", "/home/p", "/home/p/.local/share"},
                      FolderCase{"relative_xdg", "relative/xdg", "/home/p", "/home/p/.local/share"},
                      FolderCase{"relative_xdg_no_home", "relative/xdg", std::nullopt, std::nullopt},
                      FolderCase{"empty_home", std::nullopt, "", std::nullopt},
                      FolderCase{"relative_home", std::nullopt, "home/p", std::nullopt},
                      FolderCase{"nothing", std::nullopt, std::nullopt, std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

// The environment itself, read at every call.
TEST(KnownFolders, ReadsTheEnvironment) {
    // One object serves all three lookups, so a folder remembered from the first would fail the
    // later ones.
    LinuxKnownFolders folders;
    ScopedEnv xdg("XDG_DATA_HOME", "/srv/xdg");
    ScopedEnv home("HOME", "/home/tester");
    EXPECT_EQ(folders.local_app_data(), OptPath("/srv/xdg"));
    xdg.set(std::nullopt);
    EXPECT_EQ(folders.local_app_data(), OptPath("/home/tester/.local/share"));
    home.set(std::nullopt);
    EXPECT_EQ(folders.local_app_data(), std::nullopt);
}

}  // namespace
}  // namespace cvx::platform
