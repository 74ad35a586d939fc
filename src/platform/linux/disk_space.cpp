/*
 * Reports how much space is left on the file system that holds a folder.
 */
#include "platform/linux/disk_space.hpp"

#include <cerrno>
#include <sys/statvfs.h>

#include "platform/os_error.hpp"

namespace cvx::platform {

Result<std::uint64_t> LinuxDiskSpace::available_bytes(const std::filesystem::path& folder) const {
    struct statvfs st {};
    if (::statvfs(folder.c_str(), &st) != 0) return err(os_error_text(errno));
    // Widened before multiplying: 3,000,000 blocks of 4096 bytes make 12,288,000,000, more than 32
    // bits hold.
    return static_cast<std::uint64_t>(st.f_bavail) * static_cast<std::uint64_t>(st.f_frsize);
}

}  // namespace cvx::platform
