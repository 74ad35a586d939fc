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

// Limits that let a stall end the request within a few seconds.
services::update::Limits quick_limits();

}  // namespace cvx::update_test
