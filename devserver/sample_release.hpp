#pragma once
// A deterministic sample release of the game files: the same options give
// the same bytes on every run and machine. It holds the files that exercise
// the installer's edge cases, and filler files up to a chosen size.
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "devserver/release.hpp"

namespace cvx::devserver {

namespace sample {
// Paths of the files with a role in tests.
inline constexpr const char* kEmpty = "Game/empty.dat";                                                  // 0 bytes
inline constexpr const char* kOneByte = "Game/one_byte.dat";                                            // 1 byte
inline constexpr const char* kExactChunk = "Game/SquareEnix/FINAL FANTASY XI/FFXiMain.dll";             // 4 MiB
inline constexpr const char* kChunkPlusOne = "Game/SquareEnix/FINAL FANTASY XI/ROM/0/0.DAT";            // 4 MiB + 1
inline constexpr const char* kMultiChunk = "Game/SquareEnix/FINAL FANTASY XI/ROM/1/10.DAT";             // 10 MiB; version 2 changes chunk 1
inline constexpr const char* kZeroHeadA = "Game/SquareEnix/FINAL FANTASY XI/ROM/2/20.DAT";              // starts with 4 MiB of zeros
inline constexpr const char* kZeroHeadB = "Game/SquareEnix/FINAL FANTASY XI/ROM/3/30.DAT";              // starts with 4 MiB of zeros
inline constexpr const char* kTwinA = "Game/SquareEnix/PlayOnlineViewer/data/ba/10.DAT";                // same bytes as kTwinB
inline constexpr const char* kTwinB = "Game/SquareEnix/FINAL FANTASY XI/ROM/4/40.DAT";
inline constexpr const char* kGrowing = "Game/SquareEnix/FINAL FANTASY XI/ROM/5/50.DAT";               // grows in version 2
inline constexpr const char* kAddedInV2 = "Game/SquareEnix/FINAL FANTASY XI/ROM/6/60.DAT";             // only in version 2
inline constexpr const char* kBootIni = "Game/config/boot/corvantis.ini";                                // user-owned
inline constexpr const char* kStartupScript = "Game/scripts/default.txt";                               // user-owned
}  // namespace sample

struct SampleOptions {
    // The release's total size in bytes. The edge-case files (about 30 MiB)
    // are always there; filler files make up the rest when this is larger.
    std::uint64_t size = 0;
    std::uint64_t seed = 0x5eed;
    // 1 gives "1.0.0"; 2 gives "1.0.1", which changes a file's content but
    // not its size, grows a file, adds a file and edits both user-owned files.
    int version = 1;
    // The files of other parts of the installation (icons, addons, plugins,
    // the Ashita tool), which the addon sync after an install also manages.
    bool installation_extras = true;
    // Small files besides, as a game release has tens of thousands of: this
    // many, of 1 to `small_file_max` bytes each, 128 to a folder.
    std::uint64_t small_files = 0;
    std::uint64_t small_file_max = 20 * 1024;
    // More files, by path, added as given (they replace a sample file of the
    // same path).
    std::map<std::string, std::string> extra_files;
};

std::string sample_version_name(int version);
ReleaseInfo sample_info(int version);

// Writes the sample below `dir` (created when missing; sample files already
// there are replaced) and answers the release, whose chunks are read from
// those files.
Release write_sample_release(const SampleOptions& options, const std::filesystem::path& dir);
// The same release held in memory; meant for small sizes.
Release make_sample_release(const SampleOptions& options);

// The sample's two user-owned texts of a version.
std::string sample_boot_ini(int version);
std::string sample_startup_script(int version);

}  // namespace cvx::devserver
