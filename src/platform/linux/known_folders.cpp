#include "platform/linux/known_folders.hpp"

#include "platform/linux/environment.hpp"

namespace cvx::platform {

std::optional<std::filesystem::path> LinuxKnownFolders::resolve(const std::optional<std::string>& xdg_data_home,
                                                                const std::optional<std::string>& home) {
    // A relative value is to be ignored (XDG Base Directory rules); it would
    // otherwise move the launcher's data with the working folder.
    if (xdg_data_home && !xdg_data_home->empty()) {
        std::filesystem::path p(*xdg_data_home);
        if (p.is_absolute()) return p;
    }
    if (home && !home->empty()) {
        std::filesystem::path p(*home);
        if (p.is_absolute()) return p / ".local" / "share";
    }
    return std::nullopt;
}

std::optional<std::filesystem::path> LinuxKnownFolders::local_app_data() const {
    return resolve(environment_variable("XDG_DATA_HOME"), environment_variable("HOME"));
}

}  // namespace cvx::platform
