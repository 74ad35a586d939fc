#pragma once
// The build settings of a launcher built for a running local stand-in: its
// hosts, its keys and the public half of its signing key.
#include "app/build_settings.hpp"
#include "devserver/server.hpp"

namespace cvx::testing_support {

app::BuildSettings stand_in_settings(const devserver::Server& server);

}  // namespace cvx::testing_support
