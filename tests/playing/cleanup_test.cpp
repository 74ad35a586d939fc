// Removal of the addons and plugins that the addons manifest does not approve.
#include <algorithm>

#include <gtest/gtest.h>

#include "playing/playing_env.hpp"
#include "services/addons/cleanup.hpp"
#include "services/addons/ownership.hpp"

namespace cvx::playing_test {
namespace {

// Runs enforce_addons_manifest over throwaway installs and compares what it reports as removed
// with what is left on disk. The manifest decides: a folder under Game/addons or a DLL under
// Game/plugins stays if an entry of the right type names it or if it is on a built-in keep list.
// Links get their own cases, because a link inside those folders is removed while a link in place
// of the folders stops the cleanup there. The last test holds is_addon_owned and leave_addon_files
// to the same rules, so that the game's own manifest and the addon cleanup never claim the same
// file.
services::addons::AddonsManifest manifest_of(std::vector<std::pair<std::string, std::string>> entries) {
    services::addons::AddonsManifest m;
    for (auto& [name, type] : entries) m.addons.push_back({name, type, "", {}});
    return m;
}

// Takes its argument by value, so the caller's list keeps its order. Directory iteration has no
// defined order, so lists of removed names are compared only after sorting.
std::vector<std::string> sorted(std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
}

// Lists direct children only, files and folders alike, without descending.
std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    return sorted(out);
}

// Each case builds its folders in a fresh install, runs the cleanup once and checks the report and
// the disk against the same list.
TEST(AddonCleanup, AddonFolders) {
    struct Case {
        const char* label;
        services::addons::AddonsManifest manifest;
        std::vector<std::string> folders;
        std::vector<std::string> removed;
    };
    // In the first case the entry "Foo" and the folders "foo", "FOO" and "Foo" all lower to "foo"
    // and stay, while "Bar" lowers to "bar" and goes. The type gets no such leniency: "Addon" is
    // not "addon", so that entry approves nothing. A plugin entry does not approve a folder of the
    // same name, and "LIBS" stays without any entry. Lowering must also cover letters beyond
    // ASCII, or "ÉMOTE" would be lost. The first and last cases need a case-sensitive file system
    // to hold their folders side by side.
    const std::vector<Case> cases = {
        {"names compared in lower case", manifest_of({{"Foo", "addon"}}), {"foo", "FOO", "Foo", "Bar"}, {"Bar"}},
        {"type compared exactly", manifest_of({{"foo", "Addon"}}), {"foo"}, {"foo"}},
        {"no addon entries: all but libs go", manifest_of({{"foo", "plugin"}}), {"foo", "LIBS", "x y"}, {"foo", "x y"}},
        {"non-ASCII names lowered", manifest_of({{"Émote", "addon"}}), {"émote", "ÉMOTE"}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        TempFolder tmp;
        for (const auto& f : c.folders) write_file(tmp.path() / "Game/addons" / f / "init.lua", "x");
        write_file(tmp.path() / "Game/addons/readme.txt", "a file beside the folders stays");
        auto result = services::addons::enforce_addons_manifest(tmp.path(), c.manifest);
        EXPECT_EQ(sorted(result.removed_addons), sorted(c.removed));
        // No Game/plugins folder exists in these installs, so a missing half must yield an empty
        // list and not stop the addon half.
        EXPECT_TRUE(result.removed_plugins.empty());
        EXPECT_TRUE(fs::exists(tmp.path() / "Game/addons/readme.txt"));
        for (const auto& r : c.removed) EXPECT_FALSE(fs::exists(tmp.path() / "Game/addons" / r));
    }
}

// A plugin's name is its file name less one ".dll" in any case, then compared in lower case. So
// "Foo.DLL" and "foo.dll" both match the entry "foo", while "x.dll.dll" is the plugin "x.dll" and
// "y.dll.DLL" is "y.dll", which no entry names. ".dll" leaves the empty name. "thirdparty.dll" and
// "Addons.dll" stay though unlisted, and "readme.txt" is no plugin at all.
TEST(AddonCleanup, PluginFiles) {
    TempFolder tmp;
    const fs::path plugins = tmp.path() / "Game/plugins";
    for (const char* f : {"Foo.DLL", "foo.dll", "bar.dll", "readme.txt", "thirdparty.dll", "Addons.dll", "x.dll.dll",
                          ".dll", "y.dll.DLL"})
        write_file(plugins / f, "MZ");
    // A folder whose name ends in ".dll" must survive, since only files count as plugins.
    fs::create_directories(plugins / "x.dll");
    auto result =
        services::addons::enforce_addons_manifest(tmp.path(), manifest_of({{"foo", "plugin"}, {"y", "addon"}}));
    EXPECT_EQ(sorted(result.removed_plugins), sorted({"bar.dll", "x.dll.dll", ".dll", "y.dll.DLL"}));
    // Reads the folder back, so a file deleted without being reported would show up here.
    EXPECT_EQ(names_in(plugins), sorted({"Foo.DLL", "foo.dll", "readme.txt", "thirdparty.dll", "Addons.dll", "x.dll"}));

    // A plugin listed with the empty name keeps ".dll".
    write_file(plugins / ".dll", "MZ");
    // The files left by the first run are approved or exempt, so an empty report means that the
    // rewritten ".dll" was kept.
    result = services::addons::enforce_addons_manifest(tmp.path(), manifest_of({{"", "plugin"}, {"foo", "plugin"}}));
    EXPECT_TRUE(result.removed_plugins.empty());
}

// With nothing approved, both links must go, yet deletion has to stop at the link itself.
// Following it would empty a folder that lies outside the install.
TEST(AddonCleanup, LinksAreRemovedNotFollowed) {
    TempFolder tmp;
    const fs::path outside = tmp.path() / "outside";
    write_file(outside / "precious.lua", "keep me");
    write_file(tmp.path() / "precious.dll", "keep me");
    fs::create_directories(tmp.path() / "Game/addons");
    fs::create_directories(tmp.path() / "Game/plugins");
    fs::create_directory_symlink(outside, tmp.path() / "Game/addons/linked");
    fs::create_symlink(tmp.path() / "precious.dll", tmp.path() / "Game/plugins/linked.dll");
    // The target does not exist, so the link cannot be resolved to a folder.
    fs::create_symlink(tmp.path() / "nowhere", tmp.path() / "Game/addons/dangling");

    auto result = services::addons::enforce_addons_manifest(tmp.path(), manifest_of({}));
    EXPECT_EQ(result.removed_addons, std::vector<std::string>{"linked"});
    EXPECT_EQ(result.removed_plugins, std::vector<std::string>{"linked.dll"});
    EXPECT_EQ(read_file(outside / "precious.lua"), "keep me");
    EXPECT_EQ(read_file(tmp.path() / "precious.dll"), "keep me");
    // symlink_status looks at the link itself. A plain exists follows it and would also report
    // false for a link left behind after its target was deleted.
    EXPECT_FALSE(fs::exists(fs::symlink_status(tmp.path() / "Game/addons/linked")));
    // A dangling link is no folder: it stays like any other file.
    EXPECT_TRUE(fs::is_symlink(tmp.path() / "Game/addons/dangling"));
}

// The player may share one addons or plugins folder between installations,
// or keep the whole game folder elsewhere, through a link: what lies behind
// it is not the installation's, so nothing there is removed. The other half
// is cleaned as usual.
TEST(AddonCleanup, FoldersReachedThroughALinkAreLeftAlone) {
    struct Case {
        const char* label;
        // Relative path, used below both the install and the outside folder.
        const char* link;  // made a link to the same folder outside
        bool addons_cleaned;
        bool plugins_cleaned;
    };
    const Case cases[] = {
        {"addons folder linked", "Game/addons", false, true},
        {"plugins folder linked", "Game/plugins", true, false},
        {"game folder linked", "Game", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        TempFolder tmp;
        const fs::path install = tmp.path() / "install";
        const fs::path outside = tmp.path() / "outside";
        // Both trees hold the same unapproved addon and plugin, so the cleanup would have
        // something to delete on whichever side it worked.
        for (const auto& base : {install, outside}) {
            write_file(base / "Game/addons/old/old.lua", "x");
            write_file(base / "Game/plugins/legacy.dll", "x");
        }
        // The real folder has to go first, because a link cannot be created where something
        // already exists.
        fs::remove_all(install / c.link);
        fs::create_directory_symlink(outside / c.link, install / c.link);
        LogCapture logs;
        auto result = services::addons::enforce_addons_manifest(install, manifest_of({}));
        EXPECT_TRUE(fs::exists(outside / "Game/addons/old/old.lua"));
        EXPECT_TRUE(fs::exists(outside / "Game/plugins/legacy.dll"));
        // With "Game/addons" linked, "old" stays and only "legacy.dll" is reported; with "Game"
        // linked, both halves lie behind the link and both lists are empty.
        EXPECT_EQ(result.removed_addons, c.addons_cleaned ? std::vector<std::string>{"old"} : std::vector<std::string>{});
        EXPECT_EQ(result.removed_plugins,
                  c.plugins_cleaned ? std::vector<std::string>{"legacy.dll"} : std::vector<std::string>{});
        // The link is kept too, unlike a link found inside the addons folder.
        EXPECT_TRUE(fs::is_symlink(install / c.link));
        EXPECT_TRUE(logs.contains("is reached through a link; nothing in it is removed")) << c.label;
    }
}

TEST(AddonCleanup, MissingOrOddFoldersAreNoFailure) {
    TempFolder tmp;
    // Here not even the Game folder exists.
    EXPECT_TRUE(services::addons::enforce_addons_manifest(tmp.path(), manifest_of({})).removed_addons.empty());
    // Plain files now stand where the folders belong, so they cannot be iterated; the result is
    // still two empty lists.
    write_file(tmp.path() / "Game/addons", "a file where the folder should be");
    write_file(tmp.path() / "Game/plugins", "likewise");
    auto result = services::addons::enforce_addons_manifest(tmp.path(), manifest_of({}));
    EXPECT_TRUE(result.removed_addons.empty());
    EXPECT_TRUE(result.removed_plugins.empty());
}

// The log line carries the full path of what is removed, not just its name.
TEST(AddonCleanup, LogsEachRemoval) {
    TempFolder tmp;
    write_file(tmp.path() / "Game/addons/old/old.lua", "x");
    write_file(tmp.path() / "Game/plugins/legacy.dll", "x");
    LogCapture logs;
    (void)services::addons::enforce_addons_manifest(tmp.path(), manifest_of({}));
    EXPECT_TRUE(logs.contains("Removing unapproved addon directory: " + (tmp.path() / "Game/addons/old").string()));
    EXPECT_TRUE(logs.contains("Removing unapproved plugin DLL: " + (tmp.path() / "Game/plugins/legacy.dll").string()));
}

// A path belongs to the addon side if the manifest lists the file, or if the cleanup would remove
// it as unapproved.
TEST(AddonOwnership, WhatTheSyncListsAndTheCleanupRemovesIsTheAddonSides) {
    services::addons::AddonsManifest m = manifest_of({{"fps", "addon"}, {"Hardwaremouse", "plugin"}, {"x", "Addon"}});
    m.addons[0].files = {{"Game/addons/fps/fps.lua", std::string(64, 'a'), 1}};
    m.addons[1].files = {{"Game/plugins/hardwaremouse.dll", std::string(64, 'b'), 1}};
    // "Game/addons/x/x.lua" is owned because its entry has the type "Addon", which approves
    // nothing, so the folder goes. "Game/addons/fps/extra.lua" is neither listed nor removed and
    // stays with the game. "Game/plugins/sub/y.dll" is not directly in the plugins folder, so the
    // plugin rule does not reach it.
    const std::vector<std::pair<std::string, bool>> cases = {
        {"Game/addons/fps/fps.lua", true},            // listed: the sync keeps it
        {"GAME/Addons/FPS/FPS.LUA", true},            // one file on the game's file system
        {"Game/plugins/hardwaremouse.dll", true},     // listed
        {"Game/addons/oldaddon/oldaddon.lua", true},  // its folder is removed
        {"Game/addons/x/x.lua", true},                // approved with another type: removed
        {"Game/plugins/legacy.dll", true},            // removed
        {"Game/plugins/legacy.dll.dll", true},
        {"Game/addons/fps/extra.lua", false},         // an approved addon's other file
        {"Game/addons/libs/common.lua", false},       // always kept
        {"Game/addons/readme.txt", false},            // files beside the folders stay
        {"Game/plugins/thirdparty.dll", false},
        {"Game/plugins/Addons.dll", false},
        {"Game/plugins/HardwareMouse.DLL", true},     // the listed file, spelled otherwise
        {"Game/plugins/notes.txt", false},
        {"Game/plugins/sub/y.dll", false},
        {"Game/data/main.dat", false},
        {"Game/config/boot/corvantis.ini", false},
    };
    for (const auto& [path, owned] : cases) EXPECT_EQ(services::addons::is_addon_owned(path, m), owned) << path;

    services::install::Manifest game;
    for (const auto& [path, owned] : cases) game.files[path] = {1, {std::string(64, 'c')}};
    // Changes the game manifest in place and returns the paths it took out.
    auto left = services::addons::leave_addon_files(game, m);
    std::vector<std::string> want;
    for (const auto& [path, owned] : cases)
        if (owned) want.push_back(path);
    EXPECT_EQ(sorted(left), sorted(want));
    for (const auto& path : want) EXPECT_FALSE(game.files.count(path)) << path;
    // Guards against taking too much: of 17 paths 8 are owned, so 9 must remain. Paths that differ
    // only in case are separate keys here.
    EXPECT_EQ(game.files.size(), cases.size() - want.size());
}

}  // namespace
}  // namespace cvx::playing_test
