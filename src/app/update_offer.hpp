#pragma once
// One release that an update-feed check found newer than the running launcher.
#include <optional>
#include <string>

namespace cvx::app {

struct LauncherUpdateOffer {
    std::string version;
    std::string notes;
    std::optional<std::string> date;
    std::string download_url;
    std::string signature;
};

}  // namespace cvx::app
