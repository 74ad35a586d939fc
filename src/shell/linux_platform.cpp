#include "shell/linux_platform.hpp"

#include "platform/credential_store.hpp"
#include "platform/linux/data_protection.hpp"
#include "platform/linux/disk_space.hpp"
#include "platform/linux/file_manager.hpp"
#include "platform/linux/known_folders.hpp"
#include "platform/linux/processes.hpp"
#include "platform/linux/wine_registry.hpp"

namespace cvx::shell {

app::Platform linux_platform() {
    app::Platform p;
    p.known_folders = std::make_shared<platform::LinuxKnownFolders>();
    // The game and its tools run in the prefix whose registry the settings read.
    auto layer = platform::WindowsLayer::from_environment();
    auto processes = std::make_shared<platform::LinuxProcesses>(layer);
    p.processes = processes;
    p.disk_space = std::make_shared<platform::LinuxDiskSpace>();
    p.registry = std::make_shared<platform::WineRegistry>(platform::WineRegistry::hive_in(layer.prefix));
    // The file manager borrows the process starter; the deleter keeps it alive.
    p.file_manager = std::shared_ptr<platform::FileManager>(
        new platform::XdgFileManager(*processes), [keep = processes](platform::FileManager* f) { delete f; });
    platform::LinuxDataProtection::Options protection;
    protection.key_folder = platform::LinuxDataProtection::default_key_folder();
    p.data_protection = std::make_shared<platform::LinuxDataProtection>(protection);
    p.credential_store = std::make_shared<platform::MemoryCredentialStore>();
    return p;
}

}  // namespace cvx::shell
