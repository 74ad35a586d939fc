#pragma once
#include <optional>
#include <string>

#include "platform/known_folders.hpp"

namespace cvx::platform {

// The XDG base directories: $XDG_DATA_HOME when it is set to an absolute
// path, else $HOME/.local/share when HOME is an absolute path; otherwise the
// lookup fails. Read from the environment at every call.
class LinuxKnownFolders : public KnownFolders {
public:
    std::optional<std::filesystem::path> local_app_data() const override;

    // The rule itself, for given values of XDG_DATA_HOME and HOME (none: unset).
    static std::optional<std::filesystem::path> resolve(const std::optional<std::string>& xdg_data_home,
                                                        const std::optional<std::string>& home);
};

}  // namespace cvx::platform
