/*
 * Sends payloads through the command registry and checks what reaches a body and what comes back
 * as the reply. A table of cases covers argument decoding: a good payload must run one body with
 * the decoded arguments, and a bad one must give an exact error text without running any. The
 * remaining tests cover byte payloads, error texts, answering once, overlapping calls, lock
 * poisoning and state kept between calls. Recording bodies echo their arguments, while
 * hand-written ones in a BodyTable provoke a particular outcome.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>

#include "app_test_support.hpp"
#include "services/settings/game_settings.hpp"

namespace cvx::app {
namespace {

using json::Json;
using testing::RecordingBodies;

// A complete settings object, so that a case can spoil one field and know that the error comes
// from that field.
Json defaults() { return services::settings::to_json(services::settings::default_game_settings()); }

// Takes the settings by value and changes the copy, adding the key or replacing its value. The
// caller gets a new object and can reuse its own.
Json with(Json settings, const std::string& key, Json value) {
    settings[key] = std::move(value);
    return settings;
}

// Builds the wrapper shared by the decoding errors, so a case spells out just the cause. For path,
// api_get and a cause of "missing field", the result is "invalid args `path` for command
// `api_get`: missing field".
std::string invalid(const std::string& key, const std::string& cmd, const std::string& cause) {
    return "invalid args `" + key + "` for command `" + cmd + "`: " + cause;
}

// One row of the decoding table. Whether received holds a value decides which outcome is expected;
// when it does, error stays empty and is not looked at.
struct Case {
    std::string label;
    std::string command;
    Json payload;
    // Either the arguments the body received, or the error text.
    std::optional<Json> received;
    std::string error;
};

// Builds a row that must succeed. The received arguments may differ from the payload: ignored keys
// are gone, absent optional ones appear as null, and values supplied by the shell appear as text.
Case ok(std::string label, std::string cmd, Json payload, Json received) {
    return {std::move(label), std::move(cmd), std::move(payload), std::move(received), {}};
}
// Builds a row that must fail. The empty optional is what sends the test into its error branch.
Case bad(std::string label, std::string cmd, Json payload, std::string error) {
    return {std::move(label), std::move(cmd), std::move(payload), std::nullopt, std::move(error)};
}

// Lists the decoding rows, grouped by argument type. A braced list of pairs led by strings becomes
// an object here, so lists are written with Json::array; Json::array({"a", "addon", true}) is
// therefore a three-element list that stands for an AddonState by position.
std::vector<Case> cases() {
    const std::string ss = "save_settings";
    const std::string p2p = "start_p2p";
    // Holds the four strings the launch commands share. It leaves out addonStates and
    // updatePending, so rows can add the first and show the second missing.
    Json launch = {{"installPath", "C:/g"}, {"loader", "ashita"}, {"username", "u"}, {"password", "p"}};
    // Copies the shared payload before adding the list, which keeps launch unchanged for the next
    // row.
    auto launch_with = [&](Json states) {
        Json p = launch;
        p["addonStates"] = std::move(states);
        return p;
    };
    // Rows with several faults pin down the decoding order, because the first failing argument
    // gives the error: an empty save_settings payload names settings and not loader. For u32, 0
    // and 4294967295 pass, while -1 and 4294967296 are integers out of range and get "invalid
    // value". 5.0 is refused as "invalid type" although it is whole, so a number's JSON type
    // matters as well as its size. A null or array payload counts as having no keys, which suits
    // optional arguments and fails required ones.
    return {
        // strings, unknown keys ignored
        ok("string", "api_get", {{"path", "/news"}, {"extra", 1}}, {{"path", "/news"}}),
        ok("empty string reaches the body", "open_folder", {{"path", ""}}, {{"path", ""}}),
        bad("string as number", "api_get", {{"path", 5}}, invalid("path", "api_get", "invalid type: integer `5`, expected a string")),
        bad("string as null", "api_get", {{"path", nullptr}}, invalid("path", "api_get", "invalid type: null, expected a string")),
        bad("key is case-sensitive", "api_get", {{"Path", "/x"}}, invalid("path", "api_get", "command api_get missing required key path")),
        // optional string
        ok("no installPath", "get_settings", Json::object(), {{"installPath", nullptr}}),
        ok("installPath null", "get_settings", {{"installPath", nullptr}}, {{"installPath", nullptr}}),
        ok("installPath empty", "get_settings", {{"installPath", ""}}, {{"installPath", ""}}),
        ok("payload null: no value", "get_settings", nullptr, {{"installPath", nullptr}}),
        ok("payload array: no value", "get_settings", Json::array({"C:/x"}), {{"installPath", nullptr}}),
        bad("installPath number", "get_settings", {{"installPath", 5}}, invalid("installPath", "get_settings", "invalid type: integer `5`, expected a string")),
        // first failure wins
        bad("loader missing", ss, {{"settings", defaults()}}, invalid("loader", ss, "command save_settings missing required key loader")),
        bad("both missing: settings only", ss, Json::object(), invalid("settings", ss, "command save_settings missing required key settings")),
        bad("bad settings before bad loader", ss, {{"settings", 1}, {"loader", 2}}, invalid("settings", ss, "invalid type: integer `1`, expected struct GameSettings")),
        ok("settings and loader", ss, {{"settings", defaults()}, {"loader", "ashita"}}, {{"settings", defaults()}, {"loader", "ashita"}}),
        bad("settings lacks pivotOverlays", ss, {{"settings", [] { Json d = defaults(); d.erase("pivotOverlays"); return d; }()}, {"loader", "a"}},
            invalid("settings", ss, "missing field `pivotOverlays`")),
        bad("windowMode lower case", ss, {{"settings", with(defaults(), "windowMode", "windowed")}, {"loader", "a"}},
            invalid("settings", ss, "unknown variant `windowed`, expected one of `Fullscreen`, `Windowed`, `Borderless`")),
        bad("gamma fraction", ss, {{"settings", with(defaults(), "gamma", 50.5)}, {"loader", "a"}},
            invalid("settings", ss, "invalid type: floating point `50.5`, expected u32")),
        // unsigned 32-bit
        bad("uploadLimit -1", p2p, {{"installPath", "x"}, {"uploadLimit", -1}}, invalid("uploadLimit", p2p, "invalid value: integer `-1`, expected u32")),
        bad("uploadLimit 1.5", p2p, {{"installPath", "x"}, {"uploadLimit", 1.5}}, invalid("uploadLimit", p2p, "invalid type: floating point `1.5`, expected u32")),
        bad("uploadLimit 5.0", p2p, {{"installPath", "x"}, {"uploadLimit", 5.0}}, invalid("uploadLimit", p2p, "invalid type: floating point `5.0`, expected u32")),
        bad("uploadLimit 2^32", p2p, {{"installPath", "x"}, {"uploadLimit", 4294967296ULL}}, invalid("uploadLimit", p2p, "invalid value: integer `4294967296`, expected u32")),
        bad("uploadLimit \"5\"", p2p, {{"installPath", "x"}, {"uploadLimit", "5"}}, invalid("uploadLimit", p2p, "invalid type: string \"5\", expected u32")),
        bad("installPath before uploadLimit", p2p, {{"uploadLimit", "5"}}, invalid("installPath", p2p, "command start_p2p missing required key installPath")),
        ok("uploadLimit 0", p2p, {{"installPath", "x"}, {"uploadLimit", 0}}, {{"state", "supplied"}, {"installPath", "x"}, {"uploadLimit", 0}}),
        ok("uploadLimit max", p2p, {{"installPath", "x"}, {"uploadLimit", 4294967295ULL}}, {{"state", "supplied"}, {"installPath", "x"}, {"uploadLimit", 4294967295ULL}}),
        // list of u32
        ok("itemIds empty", "get_item_icons_batch", {{"itemIds", Json::array()}}, {{"itemIds", Json::array()}}),
        ok("itemIds", "get_item_icons_batch", {{"itemIds", Json::array({0, 65535, 4294967295ULL})}}, {{"itemIds", Json::array({0, 65535, 4294967295ULL})}}),
        bad("itemIds with -1", "get_item_icons_batch", {{"itemIds", Json::array({65535, -1})}}, invalid("itemIds", "get_item_icons_batch", "invalid value: integer `-1`, expected u32")),
        bad("itemIds not a list", "get_item_icons_batch", {{"itemIds", 5}}, invalid("itemIds", "get_item_icons_batch", "invalid type: integer `5`, expected a sequence")),
        // boolean
        bad("value \"true\"", "set_update_deferred", {{"value", "true"}}, invalid("value", "set_update_deferred", "invalid type: string \"true\", expected a boolean")),
        bad("value 1", "set_update_deferred", {{"value", 1}}, invalid("value", "set_update_deferred", "invalid type: integer `1`, expected a boolean")),
        ok("value true", "set_update_deferred", {{"value", true}}, {{"deferred", "supplied"}, {"value", true}}),
        // list of AddonState
        ok("addonStates empty", "launch_game", launch_with(Json::array()), launch_with(Json::array())),
        ok("addonStates array element and extra key", "launch_game",
           launch_with(Json::array({Json::array({"a", "addon", true}), Json{{"name", "b"}, {"addon_type", "plugin"}, {"enabled", false}, {"x", 1}}})),
           launch_with(Json::array({Json{{"name", "a"}, {"addon_type", "addon"}, {"enabled", true}}, Json{{"name", "b"}, {"addon_type", "plugin"}, {"enabled", false}}}))),
        bad("addonStates element of two", "launch_game", launch_with(Json::array({Json::array({"a", "addon"})})),
            invalid("addonStates", "launch_game", "invalid length 2, expected struct AddonState with 3 elements")),
        bad("addonStates without enabled", "launch_game", launch_with(Json::array({Json{{"name", "a"}, {"addon_type", "addon"}}})),
            invalid("addonStates", "launch_game", "missing field `enabled`")),
        bad("launch_and_exit: handle supplies nothing, installPath first", "launch_and_exit", Json::object(),
            invalid("installPath", "launch_and_exit", "command launch_and_exit missing required key installPath")),
        bad("launch_and_exit: updatePending last", "launch_and_exit", launch_with(Json::array()),
            invalid("updatePending", "launch_and_exit", "command launch_and_exit missing required key updatePending")),
        // any JSON value
        ok("body null", "api_post", {{"path", "/x"}, {"body", nullptr}}, {{"path", "/x"}, {"body", nullptr}}),
        ok("body object", "api_post", {{"path", "/x"}, {"body", {{"a", {1, 2}}}}}, {{"path", "/x"}, {"body", {{"a", {1, 2}}}}}),
        bad("body missing", "api_post", {{"path", "/x"}}, invalid("body", "api_post", "command api_post missing required key body")),
        // channel
        ok("channel", "install_launcher_update", {{"onEvent", "__CHANNEL__:7"}}, {{"app", "supplied"}, {"pending", "supplied"}, {"onEvent", "channel 7"}}),
        bad("channel abc", "install_launcher_update", {{"onEvent", "abc"}},
            invalid("onEvent", "install_launcher_update", "invalid channel value `abc`, expected a string in the `__CHANNEL__:ID` format")),
        bad("channel without number", "install_launcher_update", {{"onEvent", "__CHANNEL__:"}},
            invalid("onEvent", "install_launcher_update", "invalid channel value `__CHANNEL__:`, expected a string in the `__CHANNEL__:ID` format")),
        bad("channel number too large", "install_launcher_update", {{"onEvent", "__CHANNEL__:4294967296"}},
            invalid("onEvent", "install_launcher_update", "invalid channel value `__CHANNEL__:4294967296`, expected a string in the `__CHANNEL__:ID` format")),
        bad("channel as number", "install_launcher_update", {{"onEvent", 7}},
            invalid("onEvent", "install_launcher_update", "invalid type: integer `7`, expected a string")),
        bad("channel missing", "install_launcher_update", Json::object(),
            invalid("onEvent", "install_launcher_update", "command install_launcher_update missing required key onEvent")),
        // payloads that hold no keys
        bad("array payload", "api_get", Json::array({"/x"}), invalid("path", "api_get", "command api_get missing required key path")),
        bad("null payload", "api_get", nullptr, invalid("path", "api_get", "command api_get missing required key path")),
        ok("no arguments, any payload", "logout", Json::array({1, 2}), Json::object()),
        ok("state only", "get_p2p_status", nullptr, {{"state", "supplied"}}),
    };
}

// Runs each row against its own application. A failed ASSERT leaves the whole test, so rows after
// it go unchecked, whereas a failed EXPECT lets the loop go on.
TEST(RegistryArguments, DecodeTable) {
    for (const Case& c : cases()) {
        // Adds the row's label to failure messages, which would otherwise point to the same line
        // for every row.
        SCOPED_TRACE(c.label);
        // New bodies for each row keep the call count below from including earlier rows. They are
        // declared before the application so that they outlive it.
        RecordingBodies bodies;
        HeadlessApp app({}, {}, bodies.table());
        Reply r = app.invoke(c.command, c.payload);
        // invoke has already returned the reply, so a body that ran has been recorded by this
        // point.
        auto calls = bodies.snapshot();
        if (c.received) {
            ASSERT_TRUE(r.ok) << r.error;
            // The recording body replies with the arguments it was given, which makes the reply a
            // view of the decoded values.
            EXPECT_EQ(r.value, *c.received);
            // One call rules out a body being run twice, which the reply alone would not show.
            ASSERT_EQ(calls.size(), 1u);
            EXPECT_EQ(calls[0].name, c.command);
        } else {
            ASSERT_FALSE(r.ok);
            EXPECT_EQ(r.error, c.error);
            // Arguments are decoded in full before the body starts; a partly valid payload must
            // have no effect.
            EXPECT_TRUE(calls.empty()) << "the body ran";
        }
    }
}

// A payload of raw bytes has no keys to look up, and any command that needs a key must refuse it.
// This differs from a null payload, for which get_settings runs with installPath as null: with
// bytes, even the optional key is an error.
TEST(RegistryArguments, BytesPayload) {
    RecordingBodies bodies;
    HeadlessApp app({}, {}, bodies.table());
    std::vector<std::uint8_t> bytes = {1, 2, 3};
    Reply r = app.invoke_bytes("api_get", bytes);
    EXPECT_EQ(r.error, invalid("path", "api_get",
                               "command api_get expected a value for key path but the IPC call used a bytes payload"));
    r = app.invoke_bytes("get_settings", bytes);
    EXPECT_EQ(r.error, invalid("installPath", "get_settings",
                               "command get_settings expected a value for key installPath but the IPC call used a "
                               "bytes payload"));
    // Neither refused call may have reached a body, so the count of 2 at the end belongs to the
    // two commands that follow.
    EXPECT_TRUE(bodies.snapshot().empty());
    // A command that reads nothing from the payload runs whatever it holds.
    r = app.invoke_bytes("logout", bytes);
    EXPECT_TRUE(r.ok) << r.error;
    // This command takes a state object from the shell and nothing from the payload, so the bytes
    // do not matter to it.
    r = app.invoke_bytes("is_update_deferred", bytes);
    EXPECT_TRUE(r.ok) << r.error;
    EXPECT_EQ(bodies.snapshot().size(), 2u);
}

// Stores an offer, then sends a channel value that cannot be decoded. The pending update is
// supplied ahead of onEvent in decoding order, so this shows that supplying it does not consume
// the offer when a later argument fails.
TEST(RegistryArguments, RejectedChannelLeavesThePendingUpdateInPlace) {
    RecordingBodies bodies;
    HeadlessApp app({}, {}, bodies.table());
    {
        // The guard lives in its own block, so the lock is free again before the command is
        // invoked and before it is taken once more below.
        auto g = app.state().pending_update.lock();
        ASSERT_TRUE(g.ok());
        **g = LauncherUpdateOffer{"1.0.46", "notes", std::nullopt, "http://127.0.0.1:9/pkg", "sig"};
    }
    Reply r = app.invoke("install_launcher_update", {{"onEvent", "abc"}});
    EXPECT_FALSE(r.ok);
    auto g = app.state().pending_update.lock();
    ASSERT_TRUE(g.ok());
    // The guard gives the optional; it must be seen to hold an offer before its version is read.
    ASSERT_TRUE((**g).has_value());
    EXPECT_EQ((**g)->version, "1.0.46");
}

// A body's error becomes the reply word for word, without the "invalid args" wrapper. The trailing
// colon and space must survive too.
TEST(RegistryReplies, BodyErrorTextIsTheReply) {
    BodyTable table;
    table.set("api_get", [](CommandContext&, const Args& a) -> Result<json::Json> {
        return err("API 404 Not Found on " + a.string("path") + ": ");
    });
    HeadlessApp app({}, {}, std::move(table));
    Reply r = app.invoke("api_get", {{"path", "/x"}});
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, "API 404 Not Found on /x: ");
}

// Copies of an invocation share one answer. The first resolve calls the callback and returns true;
// a later one through the copy returns false and its reply is dropped, leaving the count at 1.
TEST(RegistryReplies, InvocationAnswersOnce) {
    int answers = 0;
    Invocation inv("logout", json::Json::object(), [&](Reply) { ++answers; });
    Invocation copy = inv;
    EXPECT_TRUE(inv.resolve(Reply::success(nullptr)));
    EXPECT_FALSE(copy.resolve(Reply::failure("late")));
    EXPECT_TRUE(copy.resolved());
    EXPECT_EQ(answers, 1);
}

TEST(RegistryReplies, ConcurrentAsyncCallsEachGetTheirReply) {
    // Each body waits until both are running, so the two calls overlap.
    std::mutex mu;
    // Used with mu and running by both bodies at once. They are declared ahead of the application
    // because the body captures them by reference.
    std::condition_variable cv;
    int running = 0;
    BodyTable table;
    table.set("api_get", [&](CommandContext&, const Args& a) -> Result<json::Json> {
        std::unique_lock lock(mu);
        ++running;
        cv.notify_all();
        // The first body raises running to 1 and waits, which releases mu. The second raises it to
        // 2, passes without waiting, and its notification has woken the first to check again. If
        // the calls ran one after the other, the time limit would turn the first into an error
        // instead of a hang.
        if (!cv.wait_for(lock, std::chrono::seconds(30), [&] { return running >= 2; })) return err("did not overlap");
        return json::Json(a.string("path"));
    });
    HeadlessApp app({}, {}, std::move(table));
    // invoke blocks until its reply arrives, so overlapping calls need a thread each.
    auto first = std::async(std::launch::async, [&] { return app.invoke("api_get", {{"path", "/a"}}); });
    auto second = std::async(std::launch::async, [&] { return app.invoke("api_get", {{"path", "/b"}}); });
    Reply a = first.get(), b = second.get();
    ASSERT_TRUE(a.ok) << a.error;
    ASSERT_TRUE(b.ok) << b.error;
    // Both requests use the same command, so the differing paths show that the replies were not
    // swapped.
    EXPECT_EQ(a.value, "/a");
    EXPECT_EQ(b.value, "/b");
}

// An exception in a body must become an error reply, and the lock that the body held must stay
// poisoned for later commands. The two bodies share the p2p state, so the second one reveals what
// the first left behind.
TEST(RegistryReplies, ThrowingBodyPoisonsTheLockItHeld) {
    BodyTable table;
    table.set("start_p2p", [](CommandContext& ctx, const Args&) -> Result<json::Json> {
        auto guard = ctx.state.p2p.lock();
        if (!guard) return err(guard.error());
        // Unwinding destroys guard while the exception is leaving its holder, and that is what
        // poisons the lock.
        throw std::runtime_error("boom");
    });
    table.set("get_p2p_status", [](CommandContext& ctx, const Args&) -> Result<json::Json> {
        auto guard = ctx.state.p2p.lock();
        if (!guard) return err(guard.error());
        return json::Json(nullptr);
    });
    HeadlessApp app({}, {}, std::move(table));
    // Shows that the lock works beforehand, so the later failure can be put down to start_p2p.
    ASSERT_TRUE(app.invoke("get_p2p_status").ok);
    // The arguments have to be valid; otherwise decoding would fail and the throwing body would
    // not run.
    Reply r = app.invoke("start_p2p", {{"installPath", "x"}, {"uploadLimit", 0}});
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, "task panicked: boom");
    r = app.invoke("get_p2p_status");
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, "Lock error: poisoned lock: another task failed inside");
}

// Follows the deferral flag through one application and then reads it in a second. The flag lasts
// between calls but belongs to its application, so a new one starts at false.
TEST(RegistryReplies, DeferralFlag) {
    {
        HeadlessApp app;
        Reply r = app.invoke("is_update_deferred");
        ASSERT_TRUE(r.ok);
        EXPECT_EQ(r.value, false);
        r = app.invoke("set_update_deferred", {{"value", true}});
        ASSERT_TRUE(r.ok);
        EXPECT_TRUE(r.value.is_null());
        EXPECT_EQ(app.invoke("is_update_deferred").value, true);
        // The text "true" is not a boolean. It is refused during decoding, and the next read
        // confirms that the flag keeps its earlier value.
        r = app.invoke("set_update_deferred", {{"value", "true"}});
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(app.invoke("is_update_deferred").value, true);
    }
    HeadlessApp fresh;
    EXPECT_EQ(fresh.invoke("is_update_deferred").value, false);
}

}  // namespace
}  // namespace cvx::app
