#pragma once
// The platform facilities handed to commands. Commands reach the operating
// system only through these; tests put fakes in where an outcome must be
// forced. A facility left empty is not available to the commands.
#include <memory>

#include "platform/credential_store.hpp"
#include "platform/data_protection.hpp"
#include "platform/disk_space.hpp"
#include "platform/file_manager.hpp"
#include "platform/known_folders.hpp"
#include "platform/processes.hpp"
#include "platform/registry.hpp"

namespace cvx::app {

struct Platform {
    std::shared_ptr<platform::KnownFolders> known_folders;
    std::shared_ptr<platform::Processes> processes;
    std::shared_ptr<platform::DiskSpace> disk_space;
    std::shared_ptr<platform::Registry> registry;
    std::shared_ptr<platform::FileManager> file_manager;
    std::shared_ptr<platform::DataProtection> data_protection;
    std::shared_ptr<platform::CredentialStore> credential_store;
};

}  // namespace cvx::app
