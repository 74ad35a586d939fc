/*
 * Pins down the command registry: the names in order, which commands are synchronous, and the
 * arguments each one takes. It then checks how names are matched, both for invocations and when a
 * body is added to a table. The last tests cover threads: bodies run away from the calling thread,
 * synchronous ones queue up one behind another, and an asynchronous one can finish while a
 * synchronous one is waiting.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "app_test_support.hpp"

namespace cvx::app {
namespace {

using testing::RecordingBodies;

// The order counts, because this list is compared element by element with the registry's
// signatures. Adding a command means placing it at the matching position here, giving it an entry
// in the argument map, listing it in kSync if it is synchronous, and adjusting the counts in the
// tests.
const std::vector<std::string> kAllNames = {
    "login", "logout", "auto_login", "get_stored_tokens", "get_game_credentials", "api_get", "api_get_public",
    "api_post", "api_delete", "get_settings", "save_settings", "init_installation", "detect_installation",
    "sync_gamepad_from_registry", "launch_game", "launch_and_exit", "get_item_icon", "get_item_icons_batch",
    "run_executable", "get_server_status", "fetch_manifest", "check_for_game_update", "start_install", "verify_files",
    "get_install_status", "get_disk_space", "start_p2p", "stop_p2p", "get_p2p_status", "get_p2p_contribution",
    "refresh_curated_addons", "sync_addons", "scan_extensions", "toggle_addon", "open_folder", "open_addons_dir",
    "open_plugins_dir", "check_launcher_update", "install_launcher_update", "is_update_deferred",
    "set_update_deferred", "check_file_exists", "get_slot_bg"};

// A name left out of this set is expected to be asynchronous, so a wrong kind is caught in both
// directions.
const std::set<std::string> kSync = {"get_settings", "save_settings", "init_installation", "detect_installation",
                                     "sync_gamepad_from_registry", "launch_game", "launch_and_exit", "get_item_icon",
                                     "get_item_icons_batch", "scan_extensions", "toggle_addon", "open_folder",
                                     "open_addons_dir", "open_plugins_dir", "is_update_deferred",
                                     "set_update_deferred", "check_file_exists", "get_slot_bg"};

TEST(RegistryNames, TheFortyThreeCommandsWithTheirKinds) {
    std::vector<std::string> names;
    for (const auto& sig : command_signatures()) names.emplace_back(sig.name);
    // The loop below relies on these names, so a mismatch ends the test here.
    ASSERT_EQ(names, kAllNames);
    std::size_t sync = 0;
    for (const auto& name : kAllNames) {
        const CommandSignature* sig = find_command(name);
        ASSERT_NE(sig, nullptr) << name;
        EXPECT_EQ(sig->kind == CommandKind::Sync, kSync.count(name) == 1) << name;
        // The comparison adds 1 for a synchronous command and 0 otherwise; 18 of the 43 leave 25
        // asynchronous ones.
        sync += sig->kind == CommandKind::Sync;
    }
    EXPECT_EQ(sync, 18u);
    EXPECT_EQ(command_signatures().size() - sync, 25u);
}

// Every command's arguments, in decoding order: the keys the interface sends
// (camelCase, case-sensitive) and what the shell supplies in their places.
TEST(RegistryNames, ArgumentsOfEveryCommandInDecodingOrder) {
    using K = ArgKind;
    const std::string S = "string";
    // Turns a kind into readable text, so a failed comparison prints names instead of numbers. A
    // kind without a case here falls out of the switch and gives "?", which matches no expected
    // entry.
    auto kind_name = [](K k) -> std::string {
        switch (k) {
            case K::String: return "string";
            case K::OptionalString: return "optional string";
            case K::U32: return "u32";
            case K::Bool: return "bool";
            case K::OptionalBool: return "optional bool";
            case K::U32List: return "u32 list";
            case K::AddonStateList: return "AddonState list";
            case K::GameSettings: return "GameSettings";
            case K::AnyJson: return "any";
            case K::Channel: return "channel";
            case K::AppHandle: return "handle";
            case K::PendingUpdate: return "PendingUpdate";
            case K::UpdateDeferred: return "UpdateDeferred";
            case K::P2PState: return "P2PState";
        }
        return "?";
    };
    using Arg = std::pair<std::string, std::string>;
    const std::vector<Arg> launch = {{"installPath", S}, {"loader", S}, {"username", S}, {"password", S},
                                     {"addonStates", "AddonState list"}};
    // Builds the longer list from the shared one: the handle, the five launch arguments, then
    // updatePending, seven in all. The handle comes first although the page does not send it.
    std::vector<Arg> launch_and_exit = {{"app", "handle"}};
    launch_and_exit.insert(launch_and_exit.end(), launch.begin(), launch.end());
    launch_and_exit.push_back({"updatePending", "bool"});
    const std::map<std::string, std::vector<Arg>> expected = {
        {"login", {{"email", S}, {"password", S}, {"rememberMe", "optional bool"}}},
        {"logout", {}},
        {"auto_login", {}},
        {"get_stored_tokens", {}},
        {"get_game_credentials", {}},
        {"api_get", {{"path", S}}},
        {"api_get_public", {{"path", S}}},
        {"api_post", {{"path", S}, {"body", "any"}}},
        {"api_delete", {{"path", S}}},
        {"get_settings", {{"installPath", "optional string"}}},
        {"save_settings", {{"settings", "GameSettings"}, {"loader", S}}},
        {"init_installation", {{"installPath", S}}},
        {"detect_installation", {}},
        {"sync_gamepad_from_registry", {{"installPath", S}}},
        {"launch_game", launch},
        {"launch_and_exit", launch_and_exit},
        {"get_item_icon", {{"itemId", "u32"}}},
        {"get_item_icons_batch", {{"itemIds", "u32 list"}}},
        {"run_executable", {{"path", S}}},
        {"get_server_status", {}},
        {"fetch_manifest", {}},
        {"check_for_game_update", {}},
        {"start_install", {{"app", "handle"}, {"p2pState", "P2PState"}, {"installPath", S}}},
        {"verify_files", {{"app", "handle"}, {"p2pState", "P2PState"}}},
        {"get_install_status", {}},
        {"get_disk_space", {{"path", S}}},
        {"start_p2p", {{"state", "P2PState"}, {"installPath", S}, {"uploadLimit", "u32"}}},
        {"stop_p2p", {{"state", "P2PState"}}},
        {"get_p2p_status", {{"state", "P2PState"}}},
        {"get_p2p_contribution", {{"state", "P2PState"}}},
        {"refresh_curated_addons", {{"installPath", S}}},
        {"sync_addons", {{"installPath", S}}},
        {"scan_extensions", {{"installPath", S}, {"loader", S}}},
        {"toggle_addon", {{"installPath", S}, {"addonName", S}, {"enabled", "bool"}}},
        {"open_folder", {{"path", S}}},
        {"open_addons_dir", {{"installPath", S}}},
        {"open_plugins_dir", {{"installPath", S}}},
        {"check_launcher_update", {{"app", "handle"}, {"pending", "PendingUpdate"}}},
        {"install_launcher_update", {{"app", "handle"}, {"pending", "PendingUpdate"}, {"onEvent", "channel"}}},
        {"is_update_deferred", {{"deferred", "UpdateDeferred"}}},
        {"set_update_deferred", {{"deferred", "UpdateDeferred"}, {"value", "bool"}}},
        {"check_file_exists", {{"path", S}}},
        {"get_slot_bg", {{"slotType", S}}},
    };
    // A map silently drops a repeated key, so the size is what shows that no command was entered
    // twice or left out.
    ASSERT_EQ(expected.size(), 43u);
    for (const auto& [name, args] : expected) {
        const CommandSignature* sig = find_command(name);
        ASSERT_NE(sig, nullptr) << name;
        std::vector<Arg> actual;
        // Copies key and kind in signature order. Comparing the vectors then checks names, kinds,
        // count and order together, including the keys of arguments that the shell supplies, such
        // as p2pState and state.
        for (const ArgSignature& a : sig->args()) actual.emplace_back(std::string(a.key), kind_name(a.kind));
        EXPECT_EQ(actual, args) << name;
    }
}

// With an empty table no command can succeed, so the error text is what separates known from
// unknown names. A known one may complain about an argument or a lacking body, but not that it was
// not found.
TEST(RegistryNames, EveryNameIsAnsweredAndOthersAreNotFound) {
    HeadlessApp app({}, {}, BodyTable{});
    for (const auto& name : kAllNames) {
        Reply r = app.invoke(name, json::Json::object());
        ASSERT_FALSE(r.ok) << name;
        EXPECT_EQ(r.error.find("not found"), std::string::npos) << name << ": " << r.error;
    }
    // Near misses show that names are matched exactly: case, a trailing space or newline and a
    // missing last letter all count. The name is repeated unchanged in the error, so "login "
    // leaves two spaces before "not".
    for (const std::string name : {"Login", "login ", "get_stored_token", "", "LOGOUT", "get_slot_bg\n",
                                   "plugin:window|minimize", "sync_gamepad_from_registr"}) {
        Reply r = app.invoke(name, json::Json::object());
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.error, "Command " + name + " not found");
    }
}

// For an unknown name, dispatch returns false and leaves the callback alone, so the caller still
// has to answer. invoke, by contrast, turns the same situation into a "not found" reply.
TEST(RegistryNames, DeclinedInvocationIsLeftUnanswered) {
    HeadlessApp app({}, {}, BodyTable{});
    bool answered = false;
    EXPECT_FALSE(app.dispatch("Login", json::Json::object(), [&](Reply) { answered = true; }));
    EXPECT_FALSE(answered);
}

TEST(RegistryNames, CommandWithoutBodySaysSo) {
    HeadlessApp app({}, {}, BodyTable{});
    // The payload must decode, or an argument error would hide the one about the body. rememberMe
    // is optional and can be left out.
    Reply r = app.invoke("login", {{"email", "a@b.c"}, {"password", "x"}});
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, "login is not available in this build yet");
    r = app.invoke("get_item_icon", {{"itemId", 5}});
    EXPECT_EQ(r.error, "get_item_icon is not available in this build yet");
}

TEST(RegistryNames, BodyTableRefusesUnknownNames) {
    BodyTable t;
    const Body body = [](CommandContext&, const Args&) -> Result<json::Json> { return json::Json(); };
    // A misspelled name fails while the table is being built, not later when a page calls it. The
    // lookup after it confirms that the refused entry was not stored.
    EXPECT_THROW(t.set("Login", body), std::invalid_argument);
    EXPECT_EQ(t.find("Login"), nullptr);
    // A command's own name is taken, and found exactly.
    t.set("login", body);
    EXPECT_EQ(t.find("Login"), nullptr);
    ASSERT_NE(t.find("login"), nullptr);
}

// No body runs on the thread that delivers the page's messages, which must
// stay free for the next one.
TEST(RegistryNames, NoBodyRunsOnTheCallingThread) {
    RecordingBodies bodies;
    HeadlessApp app({}, {}, bodies.table());
    // This command is synchronous and logout is asynchronous, so both kinds are covered.
    ASSERT_TRUE(app.invoke("check_file_exists", {{"path", "/"}}).ok);
    ASSERT_TRUE(app.invoke("logout").ok);
    auto calls = bodies.snapshot();
    ASSERT_EQ(calls.size(), 2u);
    // The recorder noted the thread on which each body ran; neither may be the one that called
    // invoke.
    EXPECT_NE(calls[0].thread, std::this_thread::get_id());
    EXPECT_NE(calls[1].thread, std::this_thread::get_id());
}

// Synchronous commands still never overlap and run in the order they came,
// however long one of them takes; asynchronous ones run beside them.
TEST(RegistryNames, SynchronousCommandsRunOneAtATimeInOrder) {
    std::mutex mu;
    std::condition_variable cv;
    // These flags, the order and the counters below are shared between the test and the bodies
    // under mu. released lets the first body go on; first_running tells the test that it has
    // started.
    bool released = false, first_running = false;
    std::vector<std::string> order;
    int inside = 0, most_inside = 0;
    // Takes mu itself, so it must not be called with mu already held. The check_file_exists body
    // holds it and therefore adds to order directly.
    auto record = [&](const std::string& what) {
        std::lock_guard lock(mu);
        order.push_back(what);
    };
    BodyTable table = default_body_table();
    table.set("check_file_exists", [&](CommandContext&, const Args& args) -> Result<json::Json> {
        std::unique_lock lock(mu);
        // Waiting on cv releases mu while inside is still 1. If another synchronous body started
        // during that time, it would raise the count to 2, and most_inside would keep that.
        most_inside = std::max(most_inside, ++inside);
        if (args.string("path") == "first") {
            first_running = true;
            cv.notify_all();
            cv.wait(lock, [&] { return released; });
        }
        // Recorded after the wait, so "first" enters the list when it finishes and not when it
        // starts.
        order.push_back(args.string("path"));
        --inside;
        return json::Json(true);
    });
    table.set("logout", [&](CommandContext&, const Args&) -> Result<json::Json> {
        record("async");
        return json::Json(nullptr);
    });
    HeadlessApp app({}, {}, std::move(table));
    std::vector<std::future<Reply>> replies;
    for (const char* path : {"first", "second", "third"}) {
        // The promise must outlive this loop pass and be reachable from a callback that may be
        // copied. A promise cannot be copied, so the callback shares ownership of it.
        auto p = std::make_shared<std::promise<Reply>>();
        replies.push_back(p->get_future());
        ASSERT_TRUE(app.dispatch("check_file_exists", json::Json{{"path", path}}, [p](Reply r) { p->set_value(r); }));
    }
    {
        std::unique_lock lock(mu);
        // A failure here must not leave the test early: the first body would go on waiting for
        // released, which is set further down.
        EXPECT_TRUE(cv.wait_for(lock, std::chrono::seconds(30), [&] { return first_running; }));
    }
    // The first one waits; an asynchronous command still answers.
    EXPECT_TRUE(app.invoke("logout").ok);
    {
        std::lock_guard lock(mu);
        // Set under mu, so the first body cannot miss the change between testing the flag and
        // going to sleep.
        released = true;
        cv.notify_all();
    }
    // Waiting for the three replies means that the bodies have made their entries, so order and
    // most_inside can be read without the lock.
    for (auto& r : replies) EXPECT_TRUE(r.get().ok);
    // "async" leads because logout was answered before the release. "second" and "third" were sent
    // before logout but had to queue behind "first".
    EXPECT_EQ(order, (std::vector<std::string>{"async", "first", "second", "third"}));
    EXPECT_EQ(most_inside, 1);
}

}  // namespace
}  // namespace cvx::app
