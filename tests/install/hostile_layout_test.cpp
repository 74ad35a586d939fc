// Installations laid out against the launcher: second names of the player's
// read-only files and of other users' files, links at the locks, at
// .launcher and at the game's folders, a folder whose name ends in a blank
// or a line end beside its twin, umasks that let everyone write or take the
// owner's own rights, and what stands where a folder belongs. Each runs the
// real commands against the service stand-in on real files; in every case
// nothing outside the installation changes.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <optional>

#include <fmt/format.h>

#include "install/install_env.hpp"
#include "services/install/install_lock.hpp"
#include "support/plain_user.hpp"
#include "support/tree_snapshot.hpp"

namespace cvx::install_test {
namespace {

namespace sample = devserver::sample;

mode_t mode_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
}

nlink_t links_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st.st_nlink;
}

// The process's umask for one case.
struct ScopedUmask {
    explicit ScopedUmask(mode_t mask) : old(::umask(mask)) {}
    ~ScopedUmask() { ::umask(old); }
    mode_t old;
};

json::Json args_of(InstallEnv& env, const std::string& command) {
    if (command == "start_install") return {{"installPath", env.install_dir.string()}};
    return json::Json::object();
}

// The player's folder outside the installation.
fs::path outside(InstallEnv& env) { return env.tmp / "outside"; }

// Puts, at the game file `path`, a second name of a file outside: the
// game's bytes, with one byte changed when `damaged`; a read-only file of
// the player's, or (`owner`) one of another user's that only they may write.
void link_outside_file(InstallEnv& env, const std::string& path, bool damaged, std::optional<uid_t> owner = {}) {
    std::string content = env.server.release()->file_content(path);
    if (damaged) content[content.size() / 2] ^= 0x20;
    const fs::path kept = outside(env) / fs::path(path).filename();
    write_file(kept, content);
    if (owner) {
        ASSERT_EQ(::chown(kept.c_str(), *owner, *owner), 0);
        fs::permissions(kept, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                  fs::perms::others_read);
    } else {
        fs::permissions(kept, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    }
    fs::create_directories(env.file(path).parent_path());
    fs::remove(env.file(path));
    fs::create_hard_link(kept, env.file(path));
}

// A user other than the one running the tests.
constexpr uid_t kOtherUser = 65534;

// The folder of the release that holds the many-chunk file alone.
const fs::path kFolder = fs::path(sample::kMultiChunk).parent_path();

TEST(HostileLayout, NothingOutsideTheInstallationChangesAndThePlayersChoiceIsUsed) {
    struct Case {
        const char* name;
        const char* command;
        // Before the command: the layout; an installation first when asked.
        bool installed_first;
        std::function<void(InstallEnv&)> lay_out;
        bool as_plain_user = false;  // the player's rights over files, not the administrator's
        std::optional<mode_t> umask;
        // None: the command succeeds and every game file is the release's.
        std::optional<std::string> error;
        std::function<void(InstallEnv&)> check = [](InstallEnv&) {};
        // Added to the name of the installation folder, beside which the
        // player keeps a twin without it.
        std::string name_end = "";
    };
    const auto lock_link = [](const char* target) {
        return [target](InstallEnv& env) {
            const fs::path lock = env.install_dir / ".launcher" / services::install::kLockFile;
            fs::create_directories(lock.parent_path());
            fs::remove(lock);
            fs::create_symlink(outside(env) / target, lock);
        };
    };
    const auto lock_is_a_file = [](InstallEnv& env) {
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(env.install_dir / ".launcher" / services::install::kLockFile)));
    };
    const auto own_file = [](const char* path) {
        return [path](InstallEnv& env) { EXPECT_EQ(links_of(env.file(path)), 1u); };
    };
    // The player's twin of the installation, without the end of its name,
    // damaged where the installation is.
    const auto twin_beside = [](InstallEnv& env) {
        const fs::path twin = env.tmp / "Corvantis Games";
        ASSERT_NE(twin, env.install_dir);
        fs::copy(env.install_dir, twin, fs::copy_options::recursive);
        for (const fs::path& root : {env.install_dir, twin}) {
            auto content = read_file(root / sample::kExactChunk);
            content[99] ^= 0x01;
            write_file(root / sample::kExactChunk, content);
        }
    };
    // A link where a folder of the installation belongs, to a folder of the
    // player's outside that holds a file of theirs.
    const auto link_at_folder = [](const char* relative) {
        return [relative](InstallEnv& env) {
            const fs::path kept = outside(env) / "kept";
            write_file(kept / "notes.txt", "the player's notes");
            fs::permissions(kept, fs::perms(0755));
            if (fs::exists(env.install_dir / relative)) {
                fs::copy(env.install_dir / relative, kept, fs::copy_options::recursive);
                fs::remove_all(env.install_dir / relative);
            }
            fs::create_directories((env.install_dir / relative).parent_path());
            fs::create_directory_symlink(kept, env.install_dir / relative);
        };
    };
    const auto real_folder = [](const char* relative) {
        return [relative](InstallEnv& env) {
            EXPECT_TRUE(fs::is_directory(fs::symlink_status(env.install_dir / relative))) << relative;
        };
    };
    const auto damage = [](const char* path) {
        return [path](InstallEnv& env) {
            auto content = read_file(env.file(path));
            content[content.size() / 3] ^= 0x01;
            write_file(env.file(path), content.substr(0, content.size() - 1));
        };
    };
    const auto at_folders_place = [](std::function<void(const fs::path&)> make) {
        return [make](InstallEnv& env) {
            fs::remove_all(env.install_dir / kFolder);
            make(env.install_dir / kFolder);
        };
    };
    const std::vector<Case> cases = {
        {"a second name of a read-only file, installed", "start_install", false,
         [](InstallEnv& env) { link_outside_file(env, sample::kExactChunk, false); }, true, {}, {},
         own_file(sample::kExactChunk)},
        {"a second name of a read-only file, one chunk repaired", "verify_files", true,
         [](InstallEnv& env) { link_outside_file(env, sample::kExactChunk, true); }, true, {}, {},
         own_file(sample::kExactChunk)},
        {"a second name of a read-only file, many chunks repaired", "verify_files", true,
         [](InstallEnv& env) { link_outside_file(env, sample::kMultiChunk, true); }, true, {}, {},
         own_file(sample::kMultiChunk)},
        {"a link at the install lock to a file", "start_install", false,
         [&](InstallEnv& env) {
             write_file(outside(env) / "notes.txt", "the player's notes");
             fs::permissions(outside(env) / "notes.txt", fs::perms::owner_read | fs::perms::owner_write |
                                                              fs::perms::group_read | fs::perms::others_read);
             lock_link("notes.txt")(env);
         },
         false, {}, {}, lock_is_a_file},
        {"a dangling link at the install lock", "verify_files", true, lock_link("made-by-the-lock"), false, {}, {},
         lock_is_a_file},
        {"an install folder whose name ends in a blank, beside its twin", "verify_files", true, twin_beside, false,
         {}, {}, [](InstallEnv&) {}, " "},
        {"an install folder whose name ends in a line end, beside its twin", "verify_files", true, twin_beside,
         false, {}, {}, [](InstallEnv&) {}, "\n"},
        {"an install folder whose name ends in a carriage return and a line end, beside its twin", "verify_files",
         true, twin_beside, false, {}, {}, [](InstallEnv&) {}, "\r\n"},
        {"a second name of another user's file, repaired", "verify_files", true,
         [](InstallEnv& env) { link_outside_file(env, sample::kExactChunk, true, kOtherUser); }, true, {}, {},
         own_file(sample::kExactChunk)},
        {"a second name of another user's file, many chunks installed", "start_install", false,
         [](InstallEnv& env) { link_outside_file(env, sample::kMultiChunk, false, kOtherUser); }, true, {}, {},
         own_file(sample::kMultiChunk)},
        {"a link at .launcher to a folder outside", "start_install", false, link_at_folder(".launcher"), false, {}, {},
         real_folder(".launcher")},
        {"a link at .launcher to a folder outside, a file repaired", "verify_files", true,
         [&](InstallEnv& env) {
             link_at_folder(".launcher")(env);
             damage(sample::kMultiChunk)(env);
         },
         false, {}, {}, real_folder(".launcher")},
        {"a dangling link at .launcher", "start_install", false,
         [](InstallEnv& env) {
             fs::create_directories(env.install_dir);
             fs::create_directory_symlink(outside(env) / "made-by-the-launcher", env.install_dir / ".launcher");
         },
         false, {}, {}, real_folder(".launcher")},
        {"a link at Game to a folder outside", "start_install", false, link_at_folder("Game"), false, {}, {},
         real_folder("Game")},
        {"a link at Game/config to a folder outside", "start_install", true, link_at_folder("Game/config"), false, {},
         {}, real_folder("Game/config/boot")},
        {"a dangling link at Game/SquareEnix", "start_install", false,
         [](InstallEnv& env) {
             fs::create_directories(env.install_dir / "Game");
             fs::create_directory_symlink(outside(env) / "made-by-the-launcher", env.install_dir / "Game/SquareEnix");
         },
         false, {}, {}, real_folder("Game/SquareEnix")},
        {"umask 000", "start_install", false, [](InstallEnv&) {}, false, mode_t{0}, {},
         [](InstallEnv& env) {
             // No one but the player may add or replace what the game loads.
             EXPECT_EQ(mode_of(env.install_dir), 0755u);
             for (const auto& e : fs::recursive_directory_iterator(env.install_dir)) {
                 const fs::path rel = fs::relative(e.path(), env.install_dir);
                 if (*rel.begin() == ".launcher") {
                     EXPECT_EQ(mode_of(e.path()) & 022, 0u) << rel;
                     continue;
                 }
                 EXPECT_EQ(mode_of(e.path()), e.is_directory() ? 0755u : 0644u) << rel;
             }
         }},
        {"umask 077", "start_install", false, [](InstallEnv&) {}, false, mode_t{077}, {},
         [](InstallEnv& env) {
             EXPECT_EQ(mode_of(env.install_dir), 0700u);
             EXPECT_EQ(mode_of(env.install_dir / kFolder), 0700u);
         }},
        {"umask 0177, which takes the owner's right to enter", "start_install", false, [](InstallEnv&) {}, true,
         mode_t{0177}, {},
         [](InstallEnv& env) {
             EXPECT_EQ(mode_of(env.install_dir), 0700u);
             for (const auto& e : fs::recursive_directory_iterator(env.install_dir))
                 EXPECT_EQ(mode_of(e.path()), e.is_directory() ? 0700u : 0600u) << e.path();
         }},
        {"a named pipe where a folder belongs", "start_install", true,
         at_folders_place([](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0644), 0); })},
        {"an empty file where a folder belongs", "verify_files", true,
         at_folders_place([](const fs::path& p) { write_file(p, ""); })},
        {"a file where a folder belongs", "start_install", true,
         at_folders_place([](const fs::path& p) { write_file(p, "the player's own"); }), false, {},
         fmt::format("Failed to create dirs for {}: {} is a file where a folder belongs", sample::kMultiChunk,
                     kFolder.string()),
         [](InstallEnv& env) {
             EXPECT_EQ(read_file(env.install_dir / kFolder), "the player's own");
             EXPECT_EQ(env.differing_files(), std::vector<std::string>{sample::kMultiChunk});
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        InstallEnv env;
        env.install_dir += c.name_end;
        if (c.installed_first) {
            ASSERT_TRUE(env.install().ok);
        }
        fs::create_directories(outside(env));
        c.lay_out(env);
        if (::testing::Test::HasFatalFailure()) return;
        const auto before = testing_support::TreeSnapshot::of(env.tmp.path(), {env.install_dir, env.data_dir});
        const bool fresh_release = !c.installed_first;

        app::Reply reply;
        {
            std::optional<ScopedUmask> mask;
            if (c.umask) mask.emplace(*c.umask);
            std::optional<testing_support::AsPlainUser> plain;
            if (c.as_plain_user) plain.emplace();
            // The launcher is built while the rights hold: its threads act with them.
            env.rebuild(env.settings());
            env.server.log().clear();
            reply = env.app->invoke(c.command, args_of(env, c.command));
            env.app.reset();
        }
        env.rebuild(env.settings());

        if (c.error) {
            EXPECT_FALSE(reply.ok);
            EXPECT_NE(reply.error.find(*c.error), std::string::npos) << reply.error;
        } else {
            EXPECT_TRUE(reply.ok) << reply.error;
            EXPECT_EQ(env.differing_files(), std::vector<std::string>{});
        }
        // No chunk is fetched twice, whatever stood in the way.
        for (const auto& [digest, count] : env.chunk_requests()) EXPECT_EQ(count, 1) << digest;
        if (fresh_release) {
            EXPECT_FALSE(env.chunk_requests().empty());
        }
        c.check(env);
        const auto after = testing_support::TreeSnapshot::of(env.tmp.path(), {env.install_dir, env.data_dir});
        EXPECT_EQ(before.changes_in(after), std::vector<std::string>{});
    }
}

}  // namespace
}  // namespace cvx::install_test
