#pragma once
// The build settings of a launcher built for a running local stand-in: its
// hosts and relay, its keys, the public half of its signing key and the
// certificate authority of its relay.
#include "app/build_settings.hpp"
#include "devserver/server.hpp"

namespace cvx::testing_support {

app::BuildSettings stand_in_settings(const devserver::Server& server);

}  // namespace cvx::testing_support
