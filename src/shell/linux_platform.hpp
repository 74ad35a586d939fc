#pragma once
// The Linux platform facilities, as the launcher's own programs use them.
#include "app/platform_set.hpp"

namespace cvx::shell {

app::Platform linux_platform();

}  // namespace cvx::shell
