/*
 * Starts from the test build settings and replaces the addresses, keys and CA file with those of
 * the given server.
 */
#include "support/stand_in_settings.hpp"

#include <algorithm>

#include "app/headless_app.hpp"

namespace cvx::testing_support {

app::BuildSettings stand_in_settings(const devserver::Server& server) {
    app::BuildSettings s = app::test_build_settings();
    s.api_base = server.api_base();
    s.download_base = server.download_base();
    s.relay_base = server.relay_base();
    s.ca_file = devserver::stand_in_ca_file();
    s.api_key = server.api_key();
    s.launcher_key = server.launcher_key();
    const auto& key = server.public_key();
    // The settings' key array must be at least as long as the server's key.
    std::copy(key.begin(), key.end(), s.manifest_public_key.begin());
    return s;
}

}  // namespace cvx::testing_support
