#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "shell/bridge.hpp"
#include "shell_test_support.hpp"

namespace cvx::shell {
namespace {

using testing::FakeWindow;
using testing::RecordingLink;

// The system's own close request goes to the page's close guard when the page
// has one, and is the page's alone: a new document starts without the old
// one's listeners.
TEST(Bridge, TheSystemsCloseRequestGoesToAGuardingPage) {
    FakeWindow window;
    auto link = std::make_shared<RecordingLink>();
    Bridge bridge({"1.0.45", "Corvantis", "net.corvantis.launcher", "test", "main"}, window, link, {});
    const auto send = [&](std::int64_t id, const std::string& cmd, json::Json args) {
        json::Json m = {{"t", "invoke"}, {"id", id}, {"cmd", cmd}, {"args", std::move(args)}};
        bridge.receive(json::dump_compact(m), Origin::Local);
        return link->reply(id);
    };

    EXPECT_FALSE(bridge.request_close());
    EXPECT_TRUE(link->of_kind("event").empty());

    EXPECT_EQ(send(1, "plugin:event|listen", {{"event", "cvx://close-requested"}, {"handler", 7}})["value"], 7);
    EXPECT_TRUE(bridge.request_close());
    auto events = link->of_kind("event");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0], json::Json({{"t", "event"}, {"id", 7}, {"event", "cvx://close-requested"}, {"payload", nullptr}}));

    EXPECT_EQ(send(2, "plugin:event|unlisten", {{"event", "cvx://close-requested"}, {"eventId", 7}})["ok"], true);
    EXPECT_FALSE(bridge.request_close());

    EXPECT_EQ(send(3, "plugin:event|listen", {{"event", "cvx://close-requested"}, {"handler", 8}})["ok"], true);
    bridge.forget_listeners();
    EXPECT_FALSE(bridge.request_close());
    EXPECT_EQ(link->of_kind("event").size(), 1u);
}

}  // namespace
}  // namespace cvx::shell
