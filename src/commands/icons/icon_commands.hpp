#pragma once
// Item icons for the character views, served from icons.dat as data URLs.
// The archive is loaded on first use and kept for the life of the process;
// an archive that failed to load, or loaded empty, is tried again at the next
// request. Neither command fails: what cannot be served is a placeholder.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "platform/known_folders.hpp"
#include "platform/processes.hpp"
#include "services/settings/icon_archive.hpp"

namespace cvx::app {
class BodyTable;
}

namespace cvx::commands {

class IconSlot {
public:
    using ChooseFile = std::function<std::filesystem::path()>;

    // The icon's data URL; loads the archive from `choose_file()` first when
    // the slot holds none with entries.
    std::string data_url(std::uint32_t item_id, const ChooseFile& choose_file);

private:
    std::mutex mu_;
    std::optional<services::settings::IconArchive> archive_;
};

// The one slot of the process.
IconSlot& process_icon_slot();

// The first of: the remembered installation's Game/resources/icons.dat, the
// detected installation's, resources/icons.dat beside the executable, that
// exists; otherwise the relative "resources/icons.dat". Either facility may
// be null.
std::filesystem::path choose_icon_archive(const platform::KnownFolders* known_folders,
                                          const platform::Processes* processes);

std::string get_item_icon(IconSlot& slot, std::uint32_t item_id, const IconSlot::ChooseFile& choose_file);
json::Json get_item_icons_batch(IconSlot& slot, const std::vector<std::uint32_t>& item_ids,
                                const IconSlot::ChooseFile& choose_file);

void register_icon_commands(app::BodyTable& table);

}  // namespace cvx::commands
