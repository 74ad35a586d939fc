#pragma once
#include "platform/known_folders.hpp"

namespace cvx::platform {

// A local data folder chosen by the test, or a failed lookup (none).
class FakeKnownFolders : public KnownFolders {
public:
    explicit FakeKnownFolders(std::optional<std::filesystem::path> local = std::nullopt) : local_(std::move(local)) {}
    void set_local_app_data(std::optional<std::filesystem::path> local) { local_ = std::move(local); }
    std::optional<std::filesystem::path> local_app_data() const override { return local_; }

private:
    std::optional<std::filesystem::path> local_;
};

}  // namespace cvx::platform
