#pragma once
// How this build starts what Windows would start by itself: a Windows program
// (an .exe) runs inside the Windows-compatibility layer the player uses, wine
// or the program named by WINE, in the prefix whose registry the launcher
// reads (WineRegistry), so that the game, its tools and the settings they
// leave in the registry share one Windows.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/result.hpp"

namespace cvx::platform {

// "no Windows compatibility layer (wine) found: ..." starts every text of a
// start that failed for want of the layer.
inline constexpr std::string_view kNoLayerText = "no Windows compatibility layer (wine) found";

// $WINEPREFIX when set and not empty, else $HOME/.wine; none when neither is
// set. The layer's own default is the same.
std::optional<std::filesystem::path> wine_prefix(const std::optional<std::string>& wineprefix,
                                                 const std::optional<std::string>& home);

struct WindowsLayer {
    // The layer's program: WINE as set; none or empty means "wine". A name
    // without a folder is looked up in `search_path`.
    std::optional<std::string> program;
    // PATH as set.
    std::optional<std::string> search_path;
    // Given to the layer as WINEPREFIX.
    std::optional<std::filesystem::path> prefix;

    // WINE, PATH, WINEPREFIX and HOME of this process.
    static WindowsLayer from_environment();
};

// A program only Windows runs by itself: a file name ending in ".exe", in any
// letter case.
bool is_windows_program(const std::filesystem::path& program);

// The layer's program, or the error text that says there is none.
Result<std::filesystem::path> find_layer_program(const WindowsLayer& layer);

// What the layer's process gets: this process's environment with WINEPREFIX
// set to the layer's prefix (unchanged when the layer has none).
std::vector<std::string> layer_environment(const WindowsLayer& layer, char** environment);

}  // namespace cvx::platform
