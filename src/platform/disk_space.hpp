#pragma once
#include <cstdint>
#include <filesystem>

#include "core/result.hpp"

namespace cvx::platform {

class DiskSpace {
public:
    virtual ~DiskSpace() = default;
    // Bytes free for the calling user on the volume that holds `folder`
    // (per-user quotas and reserved blocks respected). The error text is the
    // operating system's.
    virtual Result<std::uint64_t> available_bytes(const std::filesystem::path& folder) const = 0;
};

}  // namespace cvx::platform
