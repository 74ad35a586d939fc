#pragma once
// The sample addons and plugins: the curated catalogue the service offers,
// the approved packages of its addons manifest, and the files an installation
// of the sample release brings along (Ashita's loader stand-in, some addons
// and plugins, among them ones the manifest does not approve).
#include <map>
#include <string>
#include <vector>

namespace cvx::devserver {

struct CuratedAddon {
    std::string name;
    std::string addon_type;  // "addon" or "plugin"
    std::string description;
    std::string version;
    bool default_enabled = false;
};

struct AddonFile {
    std::string path;  // relative to the installation, "/" separators
    std::string content;
};

struct AddonPackage {
    std::string name;
    std::string addon_type;
    std::string prefix;
    std::vector<AddonFile> files;
};

struct AddonRelease {
    std::string version = "2025.01.15";
    std::string published_at = "2025-01-15T12:00:00Z";
    std::vector<AddonPackage> packages;
};

namespace sample {
inline constexpr const char* kLoader = "Game/ashita-cli.exe";
// Written by the loader stand-in into its working folder (Game).
inline constexpr const char* kLoaderArgsFile = "ashita-cli.args";   // its arguments, each ended by NUL
inline constexpr const char* kLoaderStartFile = "ashita-cli.started";  // its pid and working folder, one a line
// Created by a test beside the stand-in to make it end.
inline constexpr const char* kLoaderStopFile = "ashita-cli.stop";
}  // namespace sample

// The loader stand-in: a shell script that records its arguments and stays
// alive until the stop file appears beside it, or for at most `seconds`.
std::string loader_stand_in_script(int seconds = 120);

// distance, fps, timestamp (addons); hardwaremouse, screenshot (plugins).
std::vector<CuratedAddon> sample_curated_addons();
// The approved packages of the five curated entries.
AddonRelease sample_addon_release();

// The files of the sample release besides the game's own: the loader stand-in,
// the addons distance, fps and libs, the unapproved addon oldaddon, and the
// plugins hardwaremouse, thirdparty and the unapproved legacy. Both manifests
// list distance, fps (the release's copy is older) and hardwaremouse, and the
// cleanup removes oldaddon and legacy: the case where the game update and the
// addon sync must not undo each other.
std::map<std::string, std::string> sample_installation_extras(int version);

}  // namespace cvx::devserver
