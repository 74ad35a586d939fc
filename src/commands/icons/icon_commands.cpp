/*
 * Serves item icons as data URLs out of one archive shared by the whole process. Both commands go
 * through the same IconSlot, which asks a chooser for the archive's path only when it holds no
 * archive with entries. The chooser therefore looks at the installation as it is at load time, not
 * at startup.
 */
#include "commands/icons/icon_commands.hpp"

#include <system_error>
#include <unordered_map>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "app/registry.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "services/install_dir.hpp"

namespace cvx::commands {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "app_lib::commands::icons";

// A path that cannot be examined, for instance for lack of rights, counts as absent instead of
// throwing.
bool file_exists(const fs::path& p) {
    std::error_code ec;
    return fs::exists(p, ec) && !ec;
}

}  // namespace

std::string IconSlot::data_url(std::uint32_t item_id, const ChooseFile& choose_file) {
    // Held through the load as well, so simultaneous first requests wait for one load instead of
    // each reading the file. choose_file runs under this lock and must not call back into the
    // slot: the mutex is not recursive.
    std::lock_guard lock(mu_);
    if (archive_ && !archive_->index.empty()) return services::settings::icon_data_url(*archive_, item_id);
    const fs::path file = choose_file();
    const std::string shown = text::path_text(file);
    log::info(kTarget, "icons.dat: attempting load from {}", shown);
    auto loaded = services::settings::load_icon_archive(file);
    if (!loaded) {
        log::warn(kTarget, "icons.dat failed to load from {}: {}", shown, loaded.error());
        // archive_ is left as it was, which is what makes the next request try the load again.
        return std::string(services::settings::kPlaceholderDataUrl);
    }
    log::info(kTarget, "icons.dat loaded: {} entries from {}", loaded->index.size(), shown);
    // The URL is made before the archive is moved into the slot, because `loaded` must not be read
    // after the move.
    std::string url = services::settings::icon_data_url(*loaded, item_id);
    archive_ = std::move(loaded).value();
    return url;
}

IconSlot& process_icon_slot() {
    // A function-local static is constructed once even when several threads arrive together. It is
    // handed out by reference, as its mutex makes it uncopyable.
    static IconSlot slot;
    return slot;
}

fs::path choose_icon_archive(const platform::KnownFolders* known_folders, const platform::Processes* processes) {
    if (known_folders) {
        if (auto remembered = services::load_install_path(*known_folders)) {
            fs::path candidate = *remembered / "Game" / "resources" / "icons.dat";
            if (file_exists(candidate)) return candidate;
        }
        // Reached when no path is remembered, and also when the remembered folder lacks the file,
        // so a stale path does not hide a working installation.
        if (auto detected = services::detect_install_path(*known_folders)) {
            fs::path candidate = *detected / "Game" / "resources" / "icons.dat";
            if (file_exists(candidate)) return candidate;
        }
    }
    if (processes) {
        if (auto exe = processes->current_executable()) {
            fs::path candidate = exe->parent_path() / "resources" / "icons.dat";
            if (file_exists(candidate)) return candidate;
        }
    }
    // Not checked for existence: if it is missing too, the load fails and the slot answers with
    // the placeholder. It is resolved against the process's working directory.
    return fs::path("resources/icons.dat");
}

std::string get_item_icon(IconSlot& slot, std::uint32_t item_id, const IconSlot::ChooseFile& choose_file) {
    return slot.data_url(item_id, choose_file);
}

json::Json get_item_icons_batch(IconSlot& slot, const std::vector<std::uint32_t>& item_ids,
                                const IconSlot::ChooseFile& choose_file) {
    log::info(kTarget, "get_item_icons_batch called with {} item IDs: [{}]", item_ids.size(),
              fmt::join(item_ids, ", "));
    // The reply object looks its keys up one by one; members are gathered
    // apart, one per distinct id, and handed over whole.
    std::vector<std::pair<std::string, json::Json>> members;
    // Maps an id to its index in `members`. For the ids 7, 9, 7 the members are 7 at index 0 and 9
    // at index 1; the second 7 replaces the value at 0. The reply then has two members, while the
    // counters below add up to three.
    std::unordered_map<std::uint32_t, std::size_t> member_of;
    std::size_t found = 0, placeholder = 0;
    for (std::uint32_t id : item_ids) {
        // The slot is locked for each id and not for the whole batch, so other requests can get in
        // between.
        std::string url = slot.data_url(id, choose_file);
        (url == services::settings::kPlaceholderDataUrl ? placeholder : found) += 1;
        // members.size() is read before the append and is thus the index the new member will get.
        // A repeated id keeps its later answer, which may be a real icon where the earlier one was
        // a placeholder.
        auto [at, fresh] = member_of.try_emplace(id, members.size());
        if (fresh)
            members.emplace_back(std::to_string(id), std::move(url));
        else
            members[at->second].second = std::move(url);
    }
    log::info(kTarget, "get_item_icons_batch result: {} found, {} placeholder", found, placeholder);
    return json::object_of_distinct_keys(std::move(members));
}

void register_icon_commands(app::BodyTable& table) {
    auto chooser = [](app::CommandContext& ctx) {
        // Holds ctx by reference, so the returned callable is good only for the duration of the
        // command call that made it.
        return [&ctx] { return choose_icon_archive(ctx.platform.known_folders.get(), ctx.platform.processes.get()); };
    };
    table.set("get_item_icon", [chooser](app::CommandContext& ctx, const app::Args& args) -> Result<json::Json> {
        return json::Json(get_item_icon(process_icon_slot(), args.u32("itemId"), chooser(ctx)));
    });
    table.set("get_item_icons_batch", [chooser](app::CommandContext& ctx, const app::Args& args) -> Result<json::Json> {
        return get_item_icons_batch(process_icon_slot(), args.u32_list("itemIds"), chooser(ctx));
    });
}

}  // namespace cvx::commands
