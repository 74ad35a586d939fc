#pragma once
#include "platform/disk_space.hpp"

namespace cvx::platform {

// statvfs: the blocks available to unprivileged users times the fragment size.
class LinuxDiskSpace : public DiskSpace {
public:
    Result<std::uint64_t> available_bytes(const std::filesystem::path& folder) const override;
};

}  // namespace cvx::platform
