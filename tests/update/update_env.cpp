#include "update/update_env.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "app/app_config.hpp"
#include "support/stand_in_settings.hpp"

namespace cvx::update_test {

app::BuildSettings UpdateStandIn::settings() const {
    app::BuildSettings s = testing_support::stand_in_settings(server);
    s.update_public_key = updates.public_key_base64();
    return s;
}

std::string UpdateStandIn::endpoint() const { return server.api_base() + std::string(app::kUpdatePath); }

services::update::Updater UpdateStandIn::updater(const std::string& current, services::update::Limits limits) const {
    services::update::UpdaterEnvironment env;
    env.target.target = "linux";
    env.target.arch = "x86_64";
    auto version = semver::Version::parse(current);
    EXPECT_TRUE(version) << version.error();
    if (version) env.target.current_version = *version;
    env.request.limits = limits;
    auto u = services::update::Updater::setup(app::updater_entry(settings()), env);
    // gtest's ASSERT macros need a void function, so a refused setup throws to end the test.
    if (!u) throw std::runtime_error(u.error());
    return std::move(*u);
}

std::size_t UpdateStandIn::feed_requests() const {
    // The prefix stops before target, architecture and version, so a request for any of them
    // counts.
    return server.log().count_prefix("/api/v1/launcher/update/");
}

services::update::Limits guarded_limits() {
    services::update::Limits l;
    l.connect_timeout = std::chrono::minutes(2);
    l.stall_limit = std::chrono::minutes(2);
    l.feed_timeout = std::chrono::minutes(3);
    l.package_timeout = std::chrono::minutes(3);
    return l;
}

services::update::Limits short_stall_limits() {
    services::update::Limits l = guarded_limits();
    l.stall_limit = std::chrono::seconds(1);
    return l;
}

}  // namespace cvx::update_test
