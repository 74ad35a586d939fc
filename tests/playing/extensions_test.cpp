// Listing and toggling the curated addons and plugins, and opening folders.
#include <gtest/gtest.h>

#include "playing/playing_env.hpp"
#include "services/addons/curated_addons.hpp"
#include "services/addons/extension_name.hpp"
#include "services/launcher_config.hpp"
#include "services/settings/startup_script.hpp"

namespace cvx::playing_test {
namespace {

const std::string kScript =
    "# --CORVANT_PLUGINS_START--\n/load addons\n# --CORVANT_PLUGINS_STOP--\n"
    "# --CORVANT_ADDONS_START--\n# --CORVANT_ADDONS_STOP--\n";

// ASSERT_TRUE needs a function that returns void and leaves only this helper: if saving fails, the
// test is marked failed but carries on.
void write_cache(const PlayingEnv& env, const std::vector<services::addons::CachedAddonEntry>& list) {
    ASSERT_TRUE(services::addons::save_curated_cache(env.launcher_dir(), list).ok());
}

// Uses EXPECT_TRUE because a function with a return value cannot hold an ASSERT. After a failed
// command the caller still goes on with the reply's value.
json::Json scan(PlayingEnv& env, const std::string& loader = "ashita") {
    auto reply = env.invoke("scan_extensions", {{"installPath", env.install_dir.string()}, {"loader", loader}});
    EXPECT_TRUE(reply.ok) << reply.error;
    return reply.value;
}

// Hands back the whole reply, so that callers can check refusals as well as successes.
app::Reply toggle(PlayingEnv& env, const std::string& name, bool enabled) {
    return env.invoke("toggle_addon", {{"installPath", env.install_dir.string()}, {"addonName", name}, {"enabled", enabled}});
}

TEST(Extensions, NoCacheGivesEmptyListsAndWritesNothing) {
    PlayingEnv env;
    EXPECT_EQ(scan(env), (json::Json{{"addons", json::Json::array()}, {"plugins", json::Json::array()}, {"loader", "ashita"}}));
    EXPECT_FALSE(fs::exists(env.launcher_dir() / "config.json"));
}

// A plugin counts as installed if its DLL is in the plugins folder, an addon only if a folder of
// its name exists. "baz" is a plain file and so is not installed.
TEST(Extensions, ListingInstalledAndEnabled) {
    PlayingEnv env;
    // Only the exact type "plugin" puts an entry among the plugins; "Plugin" lands among the
    // addons with its type passed on unchanged.
    write_cache(env, {{"foo", "plugin", "a plugin", "1", false},
                      {"bar", "addon", "an addon", "1", false},
                      {"baz", "addon", "a file, not a folder", "1", false},
                      {"Odd", "Plugin", "capital P: an addon", "1", false},
                      {"qux", "plugin", "not installed", "1", false}});
    write_file(env.game("plugins/foo.dll"), "MZ");
    write_file(env.game("addons/bar/bar.lua"), "x");
    write_file(env.game("addons/baz"), "x");
    write_file(env.game("addons/Odd/odd.lua"), "x");
    // The list is built from the cache and not from the disk, so this addon must not appear in it.
    write_file(env.game("addons/handmade/h.lua"), "not curated");
    services::LauncherConfig config;
    // States are matched by exact case: "Foo" does not switch on "foo". Since states are recorded,
    // no defaults are applied either.
    config.addon_states = {{"Foo", true}, {"bar", true}, {"qux", false}};
    ASSERT_TRUE(services::save_launcher_config(env.launcher_dir(), config).ok());

    auto list = scan(env, "windower");
    EXPECT_EQ(list["loader"], "windower");
    // Both lists keep the order of the cache.
    EXPECT_EQ(list["plugins"], json::Json::parse(R"([
        {"name":"foo","addon_type":"plugin","description":"a plugin","enabled":false,"installed":true},
        {"name":"qux","addon_type":"plugin","description":"not installed","enabled":false,"installed":false}])"));
    EXPECT_EQ(list["addons"], json::Json::parse(R"([
        {"name":"bar","addon_type":"addon","description":"an addon","enabled":true,"installed":true},
        {"name":"baz","addon_type":"addon","description":"a file, not a folder","enabled":false,"installed":false},
        {"name":"Odd","addon_type":"Plugin","description":"capital P: an addon","enabled":false,"installed":true}])"));
}

// The first-use defaults are applied by a scan too, not just by a refresh. Only "a" is on by
// default, so "b" gets no recorded state.
TEST(Extensions, ScanAppliesDefaultsOnFirstUse) {
    PlayingEnv env;
    write_cache(env, {{"a", "addon", "", "1", true}, {"b", "plugin", "", "1", false}});
    auto list = scan(env);
    // Nothing is installed here, so being enabled does not depend on being installed.
    EXPECT_EQ(list["addons"][0]["enabled"], true);
    EXPECT_EQ(services::load_launcher_config(env.launcher_dir()).addon_states, (std::map<std::string, bool>{{"a", true}}));
}

// The cached type decides the block and the form of the line: the plugin "hw" becomes "/load hw"
// and the addon "fps" becomes "/addon load fps". A name that is not in the cache has no type to go
// by, so only its state is stored.
TEST(Extensions, ToggleStoresTheStateAndRewritesTheScript) {
    PlayingEnv env;
    write_cache(env, {{"hw", "plugin", "", "1", false}, {"fps", "addon", "", "1", false}, {"ts", "addon", "", "1", false}});
    write_file(env.game("scripts/default.txt"), kScript);

    ASSERT_TRUE(toggle(env, "fps", true).ok);
    ASSERT_TRUE(toggle(env, "hw", true).ok);
    auto reply = toggle(env, "manual", true);  // not curated: stored, no line
    ASSERT_TRUE(reply.ok);
    EXPECT_TRUE(reply.value.is_null());
    // The "/load addons" line that was already in the plugin block survives the rewrite.
    EXPECT_EQ(read_file(env.game("scripts/default.txt")),
              "# --CORVANT_PLUGINS_START--\n/load addons\n/load hw\n# --CORVANT_PLUGINS_STOP--\n"
              "# --CORVANT_ADDONS_START--\n/addon load fps\n# --CORVANT_ADDONS_STOP--\n");
    EXPECT_EQ(services::load_launcher_config(env.launcher_dir()).addon_states,
              (std::map<std::string, bool>{{"fps", true}, {"hw", true}, {"manual", true}}));

    // Switching off takes out only that addon's line; "hw" stays loaded.
    ASSERT_TRUE(toggle(env, "fps", false).ok);
    EXPECT_EQ(read_file(env.game("scripts/default.txt")),
              "# --CORVANT_PLUGINS_START--\n/load addons\n/load hw\n# --CORVANT_PLUGINS_STOP--\n"
              "# --CORVANT_ADDONS_START--\n# --CORVANT_ADDONS_STOP--\n");
}

TEST(Extensions, ToggleWithoutConfigOrScript) {
    PlayingEnv env;
    // "a" is on by default, so it would turn up in the config if the scan below still applied
    // defaults.
    write_cache(env, {{"a", "addon", "", "1", true}});
    ASSERT_TRUE(toggle(env, "x", false).ok);  // no script: nothing created, still null
    EXPECT_FALSE(fs::exists(env.game("scripts/default.txt")));
    // A state is recorded, so the first-use defaults no longer apply.
    (void)scan(env);
    EXPECT_EQ(services::load_launcher_config(env.launcher_dir()).addon_states, (std::map<std::string, bool>{{"x", false}}));
}

TEST(Extensions, ToggleFailures) {
    PlayingEnv env;
    write_file(env.game("scripts/default.txt"), kScript);
    // The folder has to be removed before a file can take its name; that file then makes creating
    // the launcher folder fail.
    fs::remove_all(env.launcher_dir());
    write_file(env.launcher_dir(), "a file where the launcher folder should be");
    auto reply = toggle(env, "fps", true);
    EXPECT_TRUE(reply.error.starts_with("Failed to create launcher dir: ")) << reply.error;
    // The script is unchanged, so a state that cannot be stored does not reach the game either.
    EXPECT_EQ(read_file(env.game("scripts/default.txt")), kScript);
}

// Names end up in script lines and in paths. "addons\n/exec x" would add a command line of its own
// to the script, and "../evil" would point outside the addons folder.
TEST(Extensions, BadNamesAreRefused) {
    const std::vector<std::string> refused = {"../evil", "a/b", "a\\b", "..", ".", "", "a\nb", "a\rb",
                                              std::string("a\0b", 3), "addons\n/exec x"};
    for (const auto& name : refused) {
        SCOPED_TRACE(services::addons::quoted_name(name));
        PlayingEnv env;
        write_file(env.game("scripts/default.txt"), kScript);
        auto reply = toggle(env, name, true);
        ASSERT_FALSE(reply.ok);
        EXPECT_EQ(reply.error, "Invalid addon name " + services::addons::quoted_name(name) +
                                   ": a name may not be empty, \".\" or \"..\", or contain a path separator, a "
                                   "line break or a NUL character");
        // The name is refused before anything is stored, so neither the config nor the script
        // changes.
        EXPECT_FALSE(fs::exists(env.launcher_dir() / "config.json"));
        EXPECT_EQ(read_file(env.game("scripts/default.txt")), kScript);
    }
    // Dots are fine as long as the whole name is not "." or "..", so "..." and "x.." pass, as do
    // spaces and letters beyond ASCII.
    for (const std::string ok : {"fps", "my addon", "a.b", "Émote", "x-y_z", "xi..tools", "x..", "...", ".x"})
        EXPECT_TRUE(services::addons::is_valid_extension_name(ok)) << ok;
    // Five characters go in: a, line break, b, NUL and a double quote. The last three kinds of
    // special character each come out as a backslash and a letter, digit or quote, with quotes
    // around the whole.
    EXPECT_EQ(services::addons::quoted_name(std::string("a\nb\0\"", 5)), "\"a\\nb\\0\\\"\"");
}

// Missing folders are created along with their parents before they are opened.
TEST(Extensions, OpenFolders) {
    PlayingEnv env;
    const fs::path deep = env.tmp.path() / "a" / "b" / "c";
    auto reply = env.invoke("open_folder", {{"path", deep.string()}});
    ASSERT_TRUE(reply.ok) << reply.error;
    EXPECT_TRUE(fs::is_directory(deep));

    // A path that exists as a file is passed to the file manager as it is, with no attempt to
    // create a folder there.
    write_file(env.tmp.path() / "file.txt", "x");
    ASSERT_TRUE(env.invoke("open_folder", {{"path", (env.tmp.path() / "file.txt").string()}}).ok);
    ASSERT_TRUE(env.invoke("open_addons_dir", {{"installPath", env.install_dir.string()}}).ok);
    ASSERT_TRUE(env.invoke("open_plugins_dir", {{"installPath", env.install_dir.string()}}).ok);
    EXPECT_TRUE(fs::is_directory(env.game("addons")));
    EXPECT_TRUE(fs::is_directory(env.game("plugins")));
    EXPECT_EQ(env.file_manager->opened(),
              (std::vector<std::string>{deep.string(), (env.tmp.path() / "file.txt").string(),
                                        env.game("addons").string(), env.game("plugins").string()}));
}

TEST(Extensions, OpenFolderFailures) {
    PlayingEnv env;
    write_file(env.tmp.path() / "blocker", "a file");
    // A folder cannot be created below a plain file, so this path fails at the creation step,
    // before the file manager is asked.
    const fs::path under_file = env.tmp.path() / "blocker" / "sub";
    auto reply = env.invoke("open_folder", {{"path", under_file.string()}});
    EXPECT_TRUE(reply.error.starts_with("Failed to create directory " + under_file.string() + ": ")) << reply.error;

    fs::remove_all(env.install_dir);
    // With "Game" a file, neither the addons nor the plugins folder can be created below it.
    write_file(env.install_dir / "Game", "a file");
    reply = env.invoke("open_addons_dir", {{"installPath", env.install_dir.string()}});
    EXPECT_TRUE(reply.error.starts_with("Failed to create addons directory " + env.game("addons").string() + ": "))
        << reply.error;
    reply = env.invoke("open_plugins_dir", {{"installPath", env.install_dir.string()}});
    EXPECT_TRUE(reply.error.starts_with("Failed to create plugins directory ")) << reply.error;

    // From here on the opener fails, and its text is appended to the message of the command that
    // called it.
    env.file_manager->fail_with("No such file or directory (os error 2)");
    reply = env.invoke("open_folder", {{"path", env.tmp.path().string()}});
    EXPECT_EQ(reply.error, "Failed to open Explorer for " + env.tmp.path().string() + ": No such file or directory (os error 2)");
    // Clears away the file named "Game", so that creating the folders works again and the error
    // comes from the opener alone.
    fs::remove_all(env.install_dir);
    reply = env.invoke("open_addons_dir", {{"installPath", env.install_dir.string()}});
    EXPECT_EQ(reply.error, "Failed to open addons directory in Explorer: No such file or directory (os error 2)");
    EXPECT_TRUE(fs::is_directory(env.game("addons")));  // created before the opener failed
    reply = env.invoke("open_plugins_dir", {{"installPath", env.install_dir.string()}});
    EXPECT_EQ(reply.error, "Failed to open plugins directory in Explorer: No such file or directory (os error 2)");
}

}  // namespace
}  // namespace cvx::playing_test
