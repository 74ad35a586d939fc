#pragma once
#include "platform/registry.hpp"

namespace cvx::platform {

// Linux has no registry: every key is missing.
class LinuxRegistry : public Registry {
public:
    Result<std::unique_ptr<RegistryKey>> open_local_machine(std::string_view subkey) const override;
};

}  // namespace cvx::platform
