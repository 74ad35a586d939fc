/*
 * Finds the program that runs Windows executables and builds the environment it is started with.
 * The settings are taken from environment variables into one WindowsLayer value; the program
 * lookup works from that value alone, and the environment copy from it and the variable array it
 * is handed.
 */
#include "platform/linux/windows_layer.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <string_view>

#include <fmt/format.h>

#include "platform/linux/environment.hpp"

namespace cvx::platform {

namespace {

bool runnable(const std::filesystem::path& file) {
    struct stat st {};
    // The regular-file test is needed because X_OK also succeeds on a folder that may be entered.
    // Symbolic links are followed.
    return ::stat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(file.c_str(), X_OK) == 0;
}

}  // namespace

std::optional<std::filesystem::path> wine_prefix(const std::optional<std::string>& wineprefix,
                                                 const std::optional<std::string>& home) {
    if (wineprefix && !wineprefix->empty()) return std::filesystem::path(*wineprefix);
    if (home && !home->empty()) return std::filesystem::path(*home) / ".wine";
    return std::nullopt;
}

WindowsLayer WindowsLayer::from_environment() {
    return WindowsLayer{environment_variable("WINE"), environment_variable("PATH"), wine_prefix(environment_variable("WINEPREFIX"), environment_variable("HOME"))};
}

bool is_windows_program(const std::filesystem::path& program) {
    std::string ext = program.extension().string();
    // The extension includes its dot, so "Setup.EXE" gives four characters that fold to ".exe". A
    // file named just ".exe" has no extension and is refused.
    if (ext.size() != 4) return false;
    for (auto& c : ext) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    return ext == ".exe";
}

Result<std::filesystem::path> find_layer_program(const WindowsLayer& layer) {
    const bool named = layer.program && !layer.program->empty();
    const std::string name = named ? *layer.program : "wine";
    auto missing = [&] {
        if (named) return err(fmt::format("{}: WINE names {}, which cannot be run", kNoLayerText, name));
        return err(fmt::format("{}: install wine, or name its program in WINE", kNoLayerText));
    };
    // A name with a slash is a path and is never searched for in the folders below.
    if (name.find('/') != std::string::npos) {
        if (runnable(name)) return std::filesystem::path(name);
        return missing();
    }
    // As the shell looks a command up; an empty entry (the working folder)
    // is skipped, so that no folder the launcher happens to be in decides
    // what runs the game.
    std::string_view path = layer.search_path ? std::string_view(*layer.search_path) : "/usr/local/bin:/usr/bin:/bin";
    while (true) {
        auto colon = path.find(':');
        std::string_view dir = path.substr(0, colon);
        if (!dir.empty()) {
            std::filesystem::path candidate = std::filesystem::path(dir) / name;
            if (runnable(candidate)) return candidate;
        }
        // Tested after the folder is tried, so the text behind the last colon still counts:
        // "/a::/b" tries /a, then /b.
        if (colon == std::string_view::npos) break;
        path.remove_prefix(colon + 1);
    }
    return missing();
}

std::vector<std::string> layer_environment(const WindowsLayer& layer, char** environment) {
    std::vector<std::string> out;
    constexpr std::string_view kPrefix = "WINEPREFIX=";
    for (char** e = environment; e && *e; ++e) {
        std::string_view entry(*e);
        // Inherited entries are dropped when the layer has its own prefix, so the one added at the
        // end has no rival.
        if (layer.prefix && entry.starts_with(kPrefix)) continue;
        out.emplace_back(entry);
    }
    if (layer.prefix) out.push_back(std::string(kPrefix) + layer.prefix->string());
    return out;
}

}  // namespace cvx::platform
