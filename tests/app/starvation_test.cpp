// Calls that wait for a long time (a tool that runs on, a host that accepts
// and never answers) hold up nothing else: a quick command still answers
// while every one of them is pending.
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "app/headless_app.hpp"
#include "app_test_support.hpp"
#include "commands/auth/auth_commands.hpp"
#include "devserver/faults.hpp"
#include "devserver/server.hpp"
#include "platform/linux/processes.hpp"
#include "support/stand_in_settings.hpp"
#include "support/waiting.hpp"

namespace cvx::app {
namespace {

namespace fs = std::filesystem;

// Counts replies and wakes whoever waits for a number of them.
class Replies {
public:
    Invocation::Resolver collector() {
        return [this](Reply r) {
            std::lock_guard lock(mu_);
            replies_.push_back(std::move(r));
            cv_.notify_all();
        };
    }
    std::size_t count() {
        std::lock_guard lock(mu_);
        return replies_.size();
    }
    bool wait_for(std::size_t n, std::chrono::seconds limit) {
        std::unique_lock lock(mu_);
        return cv_.wait_for(lock, limit, [&] { return replies_.size() >= n; });
    }
    std::vector<Reply> all() {
        std::lock_guard lock(mu_);
        return replies_;
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<Reply> replies_;
};

std::size_t files_starting_with(const fs::path& dir, const std::string& prefix) {
    std::size_t n = 0;
    for (const auto& e : fs::directory_iterator(dir))
        if (e.path().filename().string().starts_with(prefix)) ++n;
    return n;
}

using testing_support::eventually;

TEST(Starvation, SixteenHungToolsAndSixteenSilentHostsLeaveAQuickCommandFree) {
    constexpr int kHung = 16;
    testing::TempFolder dir;
    auto server = std::make_unique<devserver::Server>();
    server->faults().on_path("/api/v1/news", devserver::Fault::stall(devserver::kMaxStall), devserver::FaultScript::kAlways);

    // The tool says it started, then runs until the test lets it go by
    // creating the release file (a tool started after that ends at once).
    const fs::path release = dir.path() / "release";
    const fs::path tool = dir.path() / "tool.sh";
    std::ofstream(tool) << "#!/bin/sh\ntouch '" << dir.path().string() << "/started.'$$\nwhile [ ! -e '"
                        << release.string() << "' ]; do sleep 0.05; done\n";
    fs::permissions(tool, fs::perms::owner_all);

    Platform platform;
    platform.processes = std::make_shared<platform::LinuxProcesses>();
    // The stalled requests must outlast the test, however slow the machine.
    BodyTable bodies = default_body_table();
    commands::AuthOptions patient;
    patient.pass_through_timeout = std::chrono::minutes(10);
    commands::register_auth_commands(bodies, patient);
    Replies hung;
    HeadlessApp app(testing_support::stand_in_settings(*server), platform, std::move(bodies));
    // Lets every hung call go, also when an assertion ends the test early:
    // the tools see the release file, the stalls end with the server.
    const auto let_go = [&] {
        std::ofstream{release};
        server.reset();
    };
    struct AtExit {
        const std::function<void()> fn;
        ~AtExit() { fn(); }
    } at_exit{[&] { let_go(); }};
    for (int i = 0; i < kHung; ++i) {
        ASSERT_TRUE(app.dispatch("run_executable", json::Json{{"path", tool.string()}}, hung.collector()));
        ASSERT_TRUE(app.dispatch("api_get_public", json::Json{{"path", "/news?type=news"}}, hung.collector()));
    }
    // Every hung call is under way: its tool has started, its request has arrived.
    ASSERT_TRUE(eventually([&] { return files_starting_with(dir.path(), "started.") == kHung; }));
    ASSERT_TRUE(eventually([&] { return server->log().count("/api/v1/news") == kHung; }));

    auto quick = std::make_shared<std::promise<Reply>>();
    auto quick_reply = quick->get_future();
    ASSERT_TRUE(app.dispatch("get_server_status", json::Json::object(), [quick](Reply r) { quick->set_value(r); }));
    ASSERT_EQ(quick_reply.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    // The quick reply came while every hung call was still pending.
    EXPECT_EQ(hung.count(), 0u);
    auto status = quick_reply.get();
    ASSERT_TRUE(status.ok) << status.error;
    EXPECT_EQ(status.value["online"], true);

    let_go();
    ASSERT_TRUE(hung.wait_for(2 * kHung, std::chrono::seconds(60)));
    std::size_t tools_done = 0;
    for (const auto& r : hung.all())
        if (r.ok && r.value.is_null()) ++tools_done;
    EXPECT_EQ(tools_done, static_cast<std::size_t>(kHung));
}

}  // namespace
}  // namespace cvx::app
