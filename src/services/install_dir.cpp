#include "services/install_dir.hpp"

#include <system_error>

#include <fmt/format.h>

#include "core/files.hpp"
#include "core/text.hpp"
#include "platform/os_error.hpp"
#include "platform/private_file.hpp"
#include "services/folder_walk.hpp"
#include "services/launcher_config.hpp"

namespace cvx::services {

namespace {

bool entry_exists(const std::filesystem::path& p) {
    std::error_code ec;
    return std::filesystem::exists(p, ec) && !ec;
}

bool is_folder(const std::filesystem::path& p) {
    std::error_code ec;
    return std::filesystem::is_directory(p, ec) && !ec;
}

// The usual folders of a Windows installation. Drive-letter paths are not
// absolute on other systems, where they would name a folder inside the
// working folder; they are tested only where they are absolute paths.
constexpr std::array<const char*, 2> kFixedCandidates = {"C:\\Corvantis", "D:\\Corvantis"};

}  // namespace

bool is_install_dir(const std::filesystem::path& folder) { return entry_exists(folder / ".launcher"); }

std::filesystem::path install_path_file(const platform::KnownFolders& folders) {
    return launcher_dir(folders) / kInstallPathFile;
}

std::optional<std::filesystem::path> load_install_path(const platform::KnownFolders& folders) {
    auto content = files::read_all(install_path_file(folders));
    if (!content || !text::is_valid_utf8(*content)) return std::nullopt;
    // The path is what was saved, to the byte: a folder's name may begin or
    // end with a blank, and a twin without it may stand beside it. Only the
    // line end that an editor adds when the file is saved by hand is no part
    // of it; unless the folder's own name ends with it, as the launcher
    // saves such a name: the folder saved is then the one used, never its
    // twin without the line end.
    std::filesystem::path saved{*content};
    if (is_install_dir(saved)) return saved;
    std::string_view bare = *content;
    if (bare.ends_with("\r\n")) bare.remove_suffix(2);
    else if (bare.ends_with('\n') || bare.ends_with('\r')) bare.remove_suffix(1);
    else return std::nullopt;
    std::filesystem::path folder{std::string(bare)};
    if (!is_install_dir(folder)) return std::nullopt;
    return folder;
}

Status save_install_path(const platform::KnownFolders& folders, const std::filesystem::path& install_dir) {
    auto file = install_path_file(folders);
    // The launcher data folder, which also holds the player's tokens.
    if (auto ec = files::create_private_folder(file.parent_path()))
        return err(fmt::format("Failed to create install-path dir: {}", platform::os_error_text(ec)));
    // Beside the tokens, and as much the player's own.
    auto written = platform::write_private_file(file, text::path_text(install_dir));
    if (!written) return err(fmt::format("Failed to save install path: {}", written.error()));
    return {};
}

std::optional<std::filesystem::path> detect_install_path(const platform::KnownFolders& folders) {
    if (auto remembered = load_install_path(folders)) return remembered;

    // <local data>/Corvantis holds the launcher data folder (.launcher) as soon
    // as the launcher saves its configuration or tokens, so .launcher alone
    // does not make it an installation here: it must also hold the Game
    // folder that laying out an installation creates.
    if (auto local = folders.local_app_data()) {
        auto candidate = *local / "Corvantis";
        if (is_install_dir(candidate) && is_folder(candidate / "Game")) return candidate;
    }
    for (const char* fixed : kFixedCandidates) {
        std::filesystem::path candidate(fixed);
        if (candidate.is_absolute() && is_install_dir(candidate)) return candidate;
    }
    return std::nullopt;
}

std::filesystem::path layout_path(const std::filesystem::path& install_dir, std::string_view relative) {
    std::filesystem::path p = install_dir;
    std::string_view rest = relative;
    while (!rest.empty()) {
        auto slash = rest.find('/');
        p /= std::string(rest.substr(0, slash));
        if (slash == std::string_view::npos) break;
        rest.remove_prefix(slash + 1);
    }
    return p;
}

Status ensure_game_layout(const std::filesystem::path& install_dir) {
    // Level by level, as the game's files are written: a link where one of
    // these folders belongs would have them made wherever it leads.
    for (std::string_view relative : kGameLayout)
        if (auto made = relative == kGameLayout.front() ? make_launcher_folder(install_dir / relative)
                                                        : make_install_folder(install_dir, relative);
            !made)
            return err(fmt::format("Failed to create {}: {}", text::path_text(layout_path(install_dir, relative)),
                                   made.error()));
    return {};
}

}  // namespace cvx::services
