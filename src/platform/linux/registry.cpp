/*
 * Answers every request to open a key with the error text for ENOENT.
 */
#include "platform/linux/registry.hpp"

#include <cerrno>

#include "platform/os_error.hpp"

namespace cvx::platform {

Result<std::unique_ptr<RegistryKey>> LinuxRegistry::open_local_machine(std::string_view) const {
    return err(os_error_text(ENOENT));
}

}  // namespace cvx::platform
