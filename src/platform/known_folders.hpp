#pragma once
#include <filesystem>
#include <optional>

namespace cvx::platform {

class KnownFolders {
public:
    virtual ~KnownFolders() = default;
    // The per-user local application data folder; none when the lookup fails.
    virtual std::optional<std::filesystem::path> local_app_data() const = 0;
};

}  // namespace cvx::platform
