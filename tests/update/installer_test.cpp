// The install step's own failures: each leaves nothing behind.
#include <gtest/gtest.h>

#include <grp.h>
#include <set>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/fake/processes.hpp"
#include "platform/private_file.hpp"
#include "services/update/installer.hpp"
#include "support/temp_folder.hpp"

namespace cvx::update_test {
namespace {

namespace fs = std::filesystem;
using services::update::install_package;

TEST(InstallStep, ModeArguments) {
    using services::update::install_mode_arguments;
    EXPECT_EQ(install_mode_arguments("passive"), std::vector<std::string>{"--passive"});
    EXPECT_EQ(install_mode_arguments("quiet"), std::vector<std::string>{"--quiet"});
    EXPECT_EQ(install_mode_arguments("basicUi"), std::vector<std::string>{});
    EXPECT_FALSE(install_mode_arguments("Passive"));
    EXPECT_FALSE(install_mode_arguments(""));
}

TEST(InstallStep, FailuresLeaveNothingBehindAndDoNotEndTheProcess) {
    struct Case {
        const char* name;
        const char* mode;
        bool start_fails;
        bool root_is_a_file;
        const char* error;
    };
    const Case cases[] = {
        {"unknown mode", "loud", false, false, "unknown install mode `loud`"},
        {"the start fails", "passive", true, false, "failed to start the installer: No such file"},
        {"no folder can be made", "passive", false, true, "failed to make a folder for the installer in"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing_support::TempFolder temp;
        auto processes = std::make_shared<platform::FakeProcesses>();
        if (c.start_fails) processes->fail(platform::FakeProcesses::Kind::Detached, {"No such file or directory (os error 2)", 2});
        fs::path root = temp.path();
        if (c.root_is_a_file) {
            root = temp / "file";
            testing_support::write_file(root, "x");
        }
        int ends = 0;
        services::update::InstallStep step{processes.get(), root, [&](int) { ++ends; }};
        auto done = install_package(step, c.mode, "#!/bin/sh\n");
        ASSERT_FALSE(done);
        EXPECT_NE(done.error().find(c.error), std::string::npos) << done.error();
        EXPECT_EQ(ends, 0);
        std::size_t left = 0;
        for ([[maybe_unused]] const auto& e : fs::directory_iterator(temp.path())) ++left;
        EXPECT_EQ(left, c.root_is_a_file ? 1u : 0u);
    }
}

// Whether another user (uid and gid 65534, in no other group) can rename
// `target`, as one who swaps the installer's folder would: tried in a child
// process that takes that user's ids.
bool another_user_can_rename(const fs::path& target) {
    pid_t child = ::fork();
    if (child == 0) {
        const gid_t none[] = {65534};
        if (::setgroups(1, none) != 0 || ::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0)
            ::_exit(2);
        const std::string moved = target.string() + "-moved";
        if (::rename(target.c_str(), moved.c_str()) != 0) ::_exit(1);
        ::rename(moved.c_str(), target.c_str());
        ::_exit(0);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) != 2) << "the child could not take the other user's ids";
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The installer is started by its path, so it is written only where no
// other user can rename or replace it between the writing and the start: a
// folder another user could change is refused before anything is written.
TEST(InstallStep, TheInstallerIsWrittenOnlyWhereNoOtherUserCanSwapIt) {
    if (::geteuid() != 0) GTEST_SKIP() << "playing another user needs the administrator's rights";
    struct Case {
        const char* name;
        fs::perms mode;     // of the folder the installer's folder is made in
        uid_t owner;
        gid_t group;
        const char* setup;  // "", "link": the root is a link to it; "inside": it lies in a folder of that mode
        const char* refusal;  // nullptr: the installer is written there
    };
    using p = fs::perms;
    const p all = p::owner_all | p::group_all | p::others_all;
    const Case cases[] = {
        {"this user's alone", p::owner_all, 0, 0, "", nullptr},
        {"this user's, readable by all", p::owner_all | p::group_read | p::group_exec | p::others_read | p::others_exec, 0,
         0, "", nullptr},
        {"sticky and writable by all, as /tmp", all | p::sticky_bit, 0, 0, "", nullptr},
        {"writable by all", all, 0, 0, "", "can be written by other users and is not sticky (mode 0777)"},
        {"writable by its group", p::owner_all | p::group_all, 0, 65534, "",
         "can be written by other users and is not sticky (mode 0770)"},
        // As a umask of 002 makes folders where each user has a group of
        // their own: no one else is in it.
        {"writable by this user's private group", p::owner_all | p::group_all, 0, 0, "", nullptr},
        {"another user's", p::owner_all | p::group_read | p::group_exec | p::others_read | p::others_exec, 65534, 65534,
         "", "belongs to another user (uid 65534)"},
        {"a link to a folder writable by all", all, 0, 0, "link", "can be written by other users and is not sticky"},
        {"inside a folder writable by all", all, 0, 0, "inside", "can be written by other users and is not sticky"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.group == 0 && (c.mode & p::group_write) != p::none && !platform::is_private_group(0, 0)) continue;
        testing_support::TempFolder temp;
        // The other user may pass through the test's own folder.
        fs::permissions(temp.path(), p::owner_all | p::group_read | p::group_exec | p::others_read | p::others_exec);
        const fs::path shared = temp / "shared";
        fs::create_directory(shared);
        ASSERT_EQ(::chown(shared.c_str(), c.owner, c.group), 0);
        fs::permissions(shared, c.mode);
        fs::path root = shared;
        if (std::string_view(c.setup) == "link") {
            root = temp / "link";
            fs::create_directory_symlink(shared, root);
        } else if (std::string_view(c.setup) == "inside") {
            root = shared / "mine";
            fs::create_directory(root);
            fs::permissions(root, p::owner_all);
        }
        // What the other user could do to a folder of this user's there.
        const fs::path victim = root / "victim";
        fs::create_directory(victim);
        fs::permissions(victim, p::owner_all);
        const bool swappable = another_user_can_rename(fs::canonical(victim)) ||
                               (std::string_view(c.setup) == "inside" && another_user_can_rename(root));
        EXPECT_EQ(swappable, c.refusal != nullptr);
        fs::remove(victim);

        auto processes = std::make_shared<platform::FakeProcesses>();
        int ends = 0;
        services::update::InstallStep step{processes.get(), root, [&](int) { ++ends; }};
        auto done = install_package(step, "passive", "#!/bin/sh\n");
        if (!c.refusal) {
            ASSERT_TRUE(done) << done.error();
            EXPECT_EQ(processes->calls().size(), 1u);
            continue;
        }
        ASSERT_FALSE(done);
        EXPECT_NE(done.error().find(c.refusal), std::string::npos) << done.error();
        EXPECT_NE(done.error().find("another user could replace it before it starts"), std::string::npos) << done.error();
        EXPECT_TRUE(processes->calls().empty());
        EXPECT_EQ(ends, 0);
        EXPECT_TRUE(fs::is_empty(root));
    }
}

// A link on the way to the installer's folder that another user owns is
// never followed, wherever it is: they could point it elsewhere between the
// check and the start. A link of this user's (or the administrator's) is.
TEST(InstallStep, ALinkThatAnotherUserOwnsIsNeverFollowed) {
    if (::geteuid() != 0) GTEST_SKIP() << "a link of another user's needs the administrator's rights to make";
    struct Case {
        const char* name;
        uid_t link_owner;
        bool above;           // the link stands for a folder above the installer's one
        const char* refusal;  // nullptr: the installer is written there
    };
    const Case cases[] = {
        {"another user's link to this user's folder", 65534, false, "link that belongs to another user (uid 65534)"},
        {"another user's link further up", 65534, true, "link that belongs to another user (uid 65534)"},
        {"this user's link", 0, false, nullptr},
        {"this user's link further up", 0, true, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing_support::TempFolder temp;
        const fs::path real = temp / "real";
        fs::create_directories(real / "update");
        fs::permissions(real / "update", fs::perms::owner_all);
        const fs::path link = temp / "link";
        fs::create_directory_symlink(c.above ? real : real / "update", link);
        ASSERT_EQ(::lchown(link.c_str(), c.link_owner, c.link_owner), 0);
        const fs::path root = c.above ? link / "update" : link;

        auto processes = std::make_shared<platform::FakeProcesses>();
        int ends = 0;
        services::update::InstallStep step{processes.get(), root, [&](int) { ++ends; }};
        auto done = install_package(step, "passive", "#!/bin/sh\n");
        if (!c.refusal) {
            ASSERT_TRUE(done) << done.error();
            EXPECT_EQ(processes->calls().size(), 1u);
            continue;
        }
        ASSERT_FALSE(done);
        EXPECT_NE(done.error().find(link.string() + " is a " + c.refusal), std::string::npos) << done.error();
        EXPECT_TRUE(processes->calls().empty());
        EXPECT_EQ(ends, 0);
        EXPECT_TRUE(fs::is_empty(real / "update"));
    }
}

// Each package is up to 256 MiB: once an installer runs, the folders of the
// earlier ones go, and only they: nothing that merely looks like one, no link
// (nor what it leads to), no folder of another user's. A folder that tells
// nothing of its installer's process (an older launcher's) goes once it is a
// day old; until then its installer may still run.
TEST(InstallStep, OnlyTheRunningInstallersFolderStays) {
    testing_support::TempFolder temp;
    const fs::path root = temp / "update";
    fs::create_directories(root);
    fs::permissions(root, fs::perms::owner_all);
    const fs::path outside = temp / "outside";
    testing_support::write_file(outside / "keep.txt", "the player's");

    // An earlier installer's folder, with a link inside that leads out.
    testing_support::write_file(root / "corvantis-update-a1B2c3" / "corvantis-launcher-setup", "#!/bin/sh\n");
    fs::create_directories(root / "corvantis-update-a1B2c3" / "inner");
    fs::create_directory_symlink(outside, root / "corvantis-update-a1B2c3" / "inner" / "out");
    fs::last_write_time(root / "corvantis-update-a1B2c3",
                        fs::file_time_type::clock::now() - services::update::kUnrecordedInstallerAge -
                            std::chrono::minutes(1));
    testing_support::write_file(root / "corvantis-update-Young0" / "corvantis-launcher-setup", "#!/bin/sh\n");
    const std::vector<std::string> kept = {
        "corvantis-update-Link00",   // a link to a folder
        "corvantis-update-File00",   // a file
        "corvantis-update-longer00", // not a name the launcher gives
        "corvantis-update-ab-d00",   // nor this
        "notes.txt",
        "corvantis-update-Young0",   // unrecorded, younger than a day
    };
    fs::create_directory_symlink(outside, root / kept[0]);
    testing_support::write_file(root / kept[1], "x");
    fs::create_directories(root / kept[2]);
    fs::create_directories(root / kept[3]);
    testing_support::write_file(root / kept[4], "x");
    std::vector<std::string> expected = kept;
    if (::geteuid() == 0) {
        fs::create_directories(root / "corvantis-update-Other0");
        ASSERT_EQ(::chown((root / "corvantis-update-Other0").c_str(), 65534, 65534), 0);
        expected.push_back("corvantis-update-Other0");
    }

    auto names = [&] {
        std::set<std::string> out;
        for (const auto& e : fs::directory_iterator(root)) out.insert(e.path().filename().string());
        return out;
    };
    auto processes = std::make_shared<platform::FakeProcesses>();
    services::update::InstallStep step{processes.get(), root, [](int) {}};
    std::string running;
    for (int update = 0; update < 3; ++update) {
        SCOPED_TRACE(update);
        ASSERT_TRUE(install_package(step, "passive", "#!/bin/sh\n"));
        running = processes->calls().back().command.working_dir->filename().string();
        std::set<std::string> want(expected.begin(), expected.end());
        want.insert(running);
        EXPECT_EQ(names(), want);
    }
    EXPECT_EQ(testing_support::read_file(outside / "keep.txt"), "the player's");

    // A start removes the last one too, once it has run.
    services::update::remove_installer_folders(root, std::nullopt, *processes);
    EXPECT_EQ(names(), std::set<std::string>(expected.begin(), expected.end()));
    EXPECT_TRUE(fs::is_symlink(root / kept[0]));
    EXPECT_EQ(testing_support::read_file(outside / "keep.txt"), "the player's");
}

// An installer's folder goes only once the process recorded beside it has
// ended: a process that runs with the recorded id but is another (ids are
// reused) has not kept it.
TEST(InstallStep, AFolderGoesOnceItsInstallerHasEnded) {
    struct Case {
        const char* name;
        std::optional<std::string> running;  // what runs with the installer's id at the next start
        bool stays;
    };
    const Case cases[] = {
        {"the installer still runs", "boot/1000", true},
        {"the installer has ended", std::nullopt, false},
        {"another process has the installer's id", "boot/2000", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing_support::TempFolder temp;
        const fs::path root = temp / "update";
        fs::create_directories(root);
        fs::permissions(root, fs::perms::owner_all);
        auto processes = std::make_shared<platform::FakeProcesses>();
        processes->set_pid(4321);
        processes->set_running(4321, "boot/1000");
        services::update::InstallStep step{processes.get(), root, [](int) {}};
        ASSERT_TRUE(install_package(step, "passive", "#!/bin/sh\n"));
        const fs::path folder = *processes->calls().back().command.working_dir;
        EXPECT_EQ(testing_support::read_file(folder / services::update::kInstallerRecordName), "4321\nboot/1000\n");

        processes->set_running(4321, c.running);
        services::update::remove_installer_folders(root, std::nullopt, *processes);
        EXPECT_EQ(fs::exists(folder), c.stays);
    }
}

}  // namespace
}  // namespace cvx::update_test
