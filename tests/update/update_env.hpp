#pragma once
// Shared parts of the launcher update tests: the service stand-in with its
// update feed, the launcher's settings for it, and an updater with limits of
// the test's choosing.
#include <optional>
#include <string>

#include "app/build_settings.hpp"
#include "devserver/server.hpp"
#include "devserver/update_service.hpp"
#include "services/update/updater.hpp"
#include "support/scoped_env.hpp"

namespace cvx::update_test {

struct UpdateStandIn {
    devserver::Server server;
    devserver::UpdateService updates{server};

    // A launcher built for this stand-in, with its update key.
    app::BuildSettings settings() const;
    // The feed endpoint as the configuration names it.
    std::string endpoint() const;
    // An updater for it, running `current` on linux x86_64.
    services::update::Updater updater(const std::string& current = "1.0.45",
                                      services::update::Limits limits = {}) const;
    // How many times the feed was asked.
    std::size_t feed_requests() const;
};

// Environment variables, which the launcher's code and the programs it
// starts read, set for one test.
using testing_support::ScopedEnv;

// Limits for requests that must succeed, or fail for a reason of their own:
// their times only keep a broken test from hanging.
services::update::Limits guarded_limits();
// Limits whose stall limit ends within a second or so a request that the
// stand-in holds for good: only for requests that must fail.
services::update::Limits short_stall_limits();

}  // namespace cvx::update_test
