// The curated catalogue, its cache and the first-use defaults, against the
// service stand-in.
#include <gtest/gtest.h>

#include "core/http.hpp"
#include "playing/playing_env.hpp"
#include "services/addons/curated_addons.hpp"
#include "services/addons/extension_name.hpp"
#include "services/launcher_config.hpp"
#include "support/tree_snapshot.hpp"

namespace cvx::playing_test {
namespace {

json::Json install_arg(const PlayingEnv& env) { return {{"installPath", env.install_dir.string()}}; }

// Sits beside config.json in the launcher folder, but the two have different lives: a refresh
// rewrites the cache, while the config is written only when defaults are applied.
fs::path cache_file(const PlayingEnv& env) { return env.launcher_dir() / "curated_addons.json"; }
fs::path config_file(const PlayingEnv& env) { return env.launcher_dir() / "config.json"; }

// The first refresh fills both files; a second one with a changed list must update the cache and
// leave the config alone.
TEST(CuratedAddons, RefreshCachesTheListAndAppliesDefaultsOnce) {
    PlayingEnv env;
    LogCapture logs;
    auto reply = env.invoke("refresh_curated_addons", install_arg(env));
    ASSERT_TRUE(reply.ok) << reply.error;
    // The command answers null, so the list has to be read from the cache.
    EXPECT_TRUE(reply.value.is_null());
    EXPECT_TRUE(logs.contains("Refreshed curated addons cache: 5 entries"));

    auto cached = services::addons::load_curated_cache(env.launcher_dir());
    ASSERT_TRUE(cached);
    ASSERT_EQ(cached->size(), 5u);
    EXPECT_EQ((*cached)[0], (services::addons::CachedAddonEntry{
                                "distance", "addon", "Shows the distance to your current target.", "1.2.0", true}));
    // Pins the file's layout: two-space indent, name first, and the key "addon_type" where the
    // service sends "addonType".
    EXPECT_TRUE(read_file(cache_file(env)).starts_with("[\n  {\n    \"name\": \"distance\",\n    \"addon_type\""));

    auto states = services::load_launcher_config(env.launcher_dir()).addon_states;
    // Of the five entries only the three that are on by default are recorded. The others get no
    // entry rather than false.
    EXPECT_EQ(states, (std::map<std::string, bool>{{"distance", true}, {"fps", true}, {"hardwaremouse", true}}));

    // Defaults apply only while nothing is recorded: the service can no
    // longer switch an addon on.
    auto list = devserver::sample_curated_addons();
    list[2].default_enabled = true;  // timestamp
    env.addons.set_curated(list);
    // Compared as raw bytes, so even a rewrite that changed only the formatting would be noticed.
    const std::string before = read_file(config_file(env));
    ASSERT_TRUE(env.invoke("refresh_curated_addons", install_arg(env)).ok);
    EXPECT_EQ(read_file(config_file(env)), before);
    // The new default does reach the cache; it is only the recorded states that it cannot change.
    EXPECT_TRUE((*services::addons::load_curated_cache(env.launcher_dir()))[2].default_enabled);
}

// The list is refreshed every minute while the page is open: a link at the
// cache's place, or at .launcher itself, leads nothing of it elsewhere.
TEST(CuratedAddons, TheRefreshWritesNothingThroughALink) {
    for (const bool at_folder : {false, true}) {
        SCOPED_TRACE(at_folder ? "a link at .launcher" : "a link at the cache");
        PlayingEnv env;
        const fs::path outside = env.tmp.path() / "outside";
        write_file(outside / "notes.txt", "the player's notes");
        // Sets a known mode on the folder, whatever the umask of the test run.
        fs::permissions(outside, fs::perms(0755));
        if (at_folder) {
            // The launcher folder must be gone before a link can take its place.
            fs::remove_all(env.launcher_dir());
            fs::create_directory_symlink(outside, env.launcher_dir());
        } else {
            fs::create_directories(env.launcher_dir());
            fs::create_symlink(outside / "notes.txt", cache_file(env));
        }
        // Taken after the link is made and before the refresh, so a difference can come only from
        // the refresh.
        const auto before = testing_support::TreeSnapshot::of(outside);
        auto reply = env.invoke("refresh_curated_addons", install_arg(env));
        ASSERT_TRUE(reply.ok) << reply.error;
        // symlink_status does not follow links, so this holds only if a real folder now stands at
        // the place; is_directory on the bare path would accept the link as well.
        EXPECT_TRUE(fs::is_directory(fs::symlink_status(env.launcher_dir())));
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(cache_file(env))));
        EXPECT_EQ(services::addons::load_curated_cache(env.launcher_dir())->size(), 5u);
        // The refresh worked and yet left the outside folder unchanged: the link was replaced, not
        // written through.
        EXPECT_EQ(before.changes_in(testing_support::TreeSnapshot::of(outside)), std::vector<std::string>{});
    }
}

// What blocks the defaults is that some state is recorded, not that some addon is on. With only
// "fps" set to false, the refresh must neither switch it on nor add the other default entries.
TEST(CuratedAddons, RecordedStateEvenFalseBlocksDefaults) {
    PlayingEnv env;
    services::LauncherConfig config;
    config.addon_states["fps"] = false;
    ASSERT_TRUE(services::save_launcher_config(env.launcher_dir(), config).ok());
    ASSERT_TRUE(env.invoke("refresh_curated_addons", install_arg(env)).ok);
    EXPECT_EQ(services::load_launcher_config(env.launcher_dir()).addon_states,
              (std::map<std::string, bool>{{"fps", false}}));
}

// Defaults count as applied only once a state is stored. A list without any default-on entry
// stores none, so a later list that has some still takes effect.
TEST(CuratedAddons, NoDefaultEnabledEntryLeavesConfigUnwrittenAndTheRuleArmed) {
    PlayingEnv env;
    auto list = devserver::sample_curated_addons();
    for (auto& a : list) a.default_enabled = false;
    env.addons.set_curated(list);
    ASSERT_TRUE(env.invoke("refresh_curated_addons", install_arg(env)).ok);
    // Writing an empty config here would be needless.
    EXPECT_FALSE(fs::exists(config_file(env)));

    env.addons.set_curated(devserver::sample_curated_addons());
    ASSERT_TRUE(env.invoke("refresh_curated_addons", install_arg(env)).ok);
    // The sample list has three default-on entries, and they are applied now although this is the
    // second refresh.
    EXPECT_EQ(services::load_launcher_config(env.launcher_dir()).addon_states.size(), 3u);
}

// An empty list is a valid reply and not a failure: it is cached as "[]" and there is nothing to
// record.
TEST(CuratedAddons, EmptyListIsCachedAndTouchesNoConfig) {
    PlayingEnv env;
    LogCapture logs;
    env.addons.set_curated_body("[]");
    ASSERT_TRUE(env.invoke("refresh_curated_addons", install_arg(env)).ok);
    EXPECT_EQ(read_file(cache_file(env)), "[]");
    EXPECT_TRUE(logs.contains("Refreshed curated addons cache: 0 entries"));
    EXPECT_FALSE(fs::exists(config_file(env)));
}

// Unknown keys are read past and dropped, so "icon" never gets into the cache. An entry may also
// come as an array, whose values are taken by position: name, type, description, version, default.
TEST(CuratedAddons, ExtraKeysAcceptedAndNotKept) {
    PlayingEnv env;
    env.addons.set_curated_body(
        R"([{"name":"fps","addonType":"addon","description":"d","version":"1","defaultEnabled":false,"icon":"x.png"},)"
        R"(["hw","plugin","d2","2",true]])");
    ASSERT_TRUE(env.invoke("refresh_curated_addons", install_arg(env)).ok);
    const std::string text = read_file(cache_file(env));
    EXPECT_EQ(text.find("icon"), std::string::npos);
    auto cached = services::addons::load_curated_cache(env.launcher_dir());
    ASSERT_TRUE(cached);
    EXPECT_EQ((*cached)[1], (services::addons::CachedAddonEntry{"hw", "plugin", "d2", "2", true}));
}

struct RefusedCase {
    const char* label;
    std::string body;
    // Only the start of the message is compared; where the parser's own wording follows, it is
    // left open.
    std::string error_start;
};

// A good refresh fills the cache and the config first, so there is something to lose when the bad
// reply arrives.
TEST(CuratedAddons, RefusedRepliesKeepTheOldCache) {
    // One bad entry refuses the whole reply. A missing field and a null one fail with different
    // messages, and text after a complete "[]" is refused although the list before it is valid.
    const std::vector<RefusedCase> cases = {
        {"missing description", R"([{"name":"a","addonType":"addon","version":"1","defaultEnabled":true}])",
         "Failed to parse curated response: missing field `description`"},
        {"null version", R"([{"name":"a","addonType":"addon","description":"d","version":null,"defaultEnabled":true}])",
         "Failed to parse curated response: invalid type: null"},
        {"duplicate key", R"([{"name":"a","name":"b","addonType":"addon","description":"d","version":"1","defaultEnabled":true}])",
         "Failed to parse curated response: "},
        {"trailing text", R"([] x)", "Failed to parse curated response: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        PlayingEnv env;
        ASSERT_TRUE(env.invoke("refresh_curated_addons", install_arg(env)).ok);
        const std::string before = read_file(cache_file(env));
        const std::string config_before = read_file(config_file(env));
        env.addons.set_curated_body(c.body);
        auto reply = env.invoke("refresh_curated_addons", install_arg(env));
        ASSERT_FALSE(reply.ok);
        EXPECT_TRUE(reply.error.starts_with(c.error_start)) << reply.error;
        EXPECT_EQ(read_file(cache_file(env)), before);
        EXPECT_EQ(read_file(config_file(env)), config_before);
    }
}

// Builds an entry with the service's camelCase keys, not the cache's.
json::Json curated_entry(const std::string& name, bool default_enabled) {
    return json::Json{{"name", name}, {"addonType", "addon"}, {"description", "d"}, {"version", "1"},
                      {"defaultEnabled", default_enabled}};
}

// Unlike a missing field, a bad name costs only its own entry. Good entries stand before and after
// the bad ones, which shows that the reading goes on past them.
TEST(CuratedAddons, AnOddNameIsSkippedAndTheOthersAreKept) {
    PlayingEnv env;
    ASSERT_TRUE(env.invoke("refresh_curated_addons", install_arg(env)).ok);
    LogCapture logs;
    // The explicit length keeps the NUL inside the last name; built from the bare literal, the
    // string would end after "n".
    const std::vector<std::string> skipped = {"../../evil", "a\n/exec evil", "..", "sub\\dir", std::string("n\0ul", 4)};
    json::Json body = json::Json::array({curated_entry("fps", true), curated_entry("xi..tools", true)});
    for (const auto& name : skipped) body.push_back(curated_entry(name, true));
    body.push_back(curated_entry("a..", false));
    env.addons.set_curated_body(body.dump());

    auto reply = env.invoke("refresh_curated_addons", install_arg(env));
    ASSERT_TRUE(reply.ok) << reply.error;
    auto cached = services::addons::load_curated_cache(env.launcher_dir());
    ASSERT_TRUE(cached);
    std::vector<std::string> names;
    for (const auto& e : *cached) names.push_back(e.name);
    // Eight entries are sent and five skipped, so three remain in the order sent. Two dots within
    // or after other text, as in "xi..tools" and "a..", are allowed; only the whole name ".." is
    // refused.
    EXPECT_EQ(names, (std::vector<std::string>{"fps", "xi..tools", "a.."}));
    EXPECT_TRUE(logs.contains("Refreshed curated addons cache: 3 entries"));
    // The name is logged in its quoted form, which escapes characters such as the line break in
    // "a\n/exec evil" and so keeps the message on one line.
    for (const auto& name : skipped)
        EXPECT_TRUE(logs.contains("Skipping the curated addon entry " + services::addons::quoted_name(name)))
            << services::addons::quoted_name(name);
}

// A status reply and a broken connection give different messages. 599 has no standard reason
// phrase, so a placeholder text takes its place.
TEST(CuratedAddons, HttpFailures) {
    PlayingEnv env;
    env.server.faults().on_path("/api/v1/extensions/curated", devserver::Fault::respond(503));
    auto reply = env.invoke("refresh_curated_addons", install_arg(env));
    EXPECT_EQ(reply.error, "API returned 503 Service Unavailable");
    // With no earlier cache, a failed fetch must not leave an empty one behind.
    EXPECT_FALSE(fs::exists(cache_file(env)));

    env.server.faults().on_path("/api/v1/extensions/curated", devserver::Fault::respond(599));
    EXPECT_EQ(env.invoke("refresh_curated_addons", install_arg(env)).error, "API returned 599 <unknown status code>");

    env.server.faults().on_path("/api/v1/extensions/curated", devserver::Fault::drop());
    reply = env.invoke("refresh_curated_addons", install_arg(env));
    EXPECT_TRUE(reply.error.starts_with("Failed to fetch curated addons: ")) << reply.error;
}

TEST(CuratedAddons, CatalogueCarriesCorsHeaders) {
    PlayingEnv env;
    auto client = http::Client::create();
    ASSERT_TRUE(client);
    // Sent straight to the service with an Origin header, as a browser would do; without the allow
    // header in the reply, a page from another origin could not read the list.
    auto reply = (*client)->send({"GET", env.server.api_base() + "/extensions/curated", {{"Origin", "http://localhost"}}});
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->header("Access-Control-Allow-Origin").value_or(""), "*");
}

struct CacheCase {
    const char* label;
    std::string text;
    bool loads;
};

// The cache has its own snake_case keys, so the service's camelCase form does not load. As with a
// reply, an entry that lacks a field makes the whole file unusable.
TEST(CuratedAddons, LoadCuratedCache) {
    const std::vector<CacheCase> cases = {
        {"valid", R"([{"name":"a","addon_type":"addon","description":"d","version":"1","default_enabled":true}])", true},
        {"array form", R"([["a","addon","d","1",false]])", true},
        {"invalid JSON", "[{", false},
        {"entry without version", R"([{"name":"a","addon_type":"addon","description":"d","default_enabled":true}])", false},
        {"camelCase keys", R"([{"name":"a","addonType":"addon","description":"d","version":"1","defaultEnabled":true}])", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        TempFolder tmp;
        write_file(tmp.path() / "curated_addons.json", c.text);
        // An unusable file gives an empty optional rather than an error.
        EXPECT_EQ(services::addons::load_curated_cache(tmp.path()).has_value(), c.loads);
    }
    // A name edited to leave its folder loses its entry, not the list.
    TempFolder edited;
    // The names are checked again on loading, because the file may have changed since it was
    // written.
    write_file(edited.path() / "curated_addons.json", R"([["../x","addon","d","1",false],["x..y","addon","d","1",true]])");
    auto kept = services::addons::load_curated_cache(edited.path());
    ASSERT_TRUE(kept);
    ASSERT_EQ(kept->size(), 1u);
    EXPECT_EQ((*kept)[0].name, "x..y");
    TempFolder empty;
    // A missing file is treated like an unusable one.
    EXPECT_FALSE(services::addons::load_curated_cache(empty.path()));
}

}  // namespace
}  // namespace cvx::playing_test
