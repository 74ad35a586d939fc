#pragma once
// Which 4 MiB chunks a run must fetch. Planning looks at the files on disk and
// the patch state; a verify run additionally hashes every chunk of every file
// whose size is right, so content damage is repaired too.
//
// A manifest path is read in the installation's spelling ("\\" as "/", empty
// and "." components dropped) to find its file; tasks and chunk keys keep the
// manifest's own spelling. A path that would still leave the installation is
// left out with a warning. A file seen through a symbolic link below the
// installation folder counts as missing: the writer replaces such links by
// real files and folders, and never writes through one.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "services/install/manifest.hpp"
#include "services/install/patch_state.hpp"

namespace cvx::services::install {

struct ChunkTask {
    std::string file;
    std::string hash;
    std::uint64_t file_size = 0;
    std::uint64_t index = 0;
};

// The boot ini and the startup script, in the installation's spelling: the
// player's once present.
bool is_user_owned(std::string_view path);
// Files under Game/polplugins/DATs/, never reported by the update check.
bool is_overlay_data(std::string_view path);


// Chunks of an install or patch run: every chunk of a file that is missing, of
// the wrong size or (single-chunk files) of the wrong digest, and otherwise
// every chunk the patch state does not list.
std::vector<ChunkTask> compute_diff(const Manifest& manifest, const PatchState& state,
                                    const std::filesystem::path& install_dir);

// What a verify's check tells while it hashes: once, the chunks and bytes it
// is about to hash; then each chunk hashed, from the hashing threads.
struct HashListener {
    std::function<void(std::uint64_t chunks, std::uint64_t bytes)> planned;
    std::function<void(const std::string& file, std::uint64_t bytes)> hashed;
};

// Chunks of a verify run: every chunk of a file that is missing or of the
// wrong size, and every chunk of the other files whose bytes do not hash to
// its digest. Hashes on `threads` threads (0: one per core).
std::vector<ChunkTask> compute_repair_chunks(const Manifest& manifest,
                                             const std::filesystem::path& install_dir, unsigned threads = 0,
                                             const HashListener* listener = nullptr);

// Bytes the tasks still need on the volume: per file, what is planned, but no
// more than the file lacks of its full size on disk.
std::uint64_t space_needed(const std::vector<ChunkTask>& tasks, const std::filesystem::path& install_dir);

bool file_needs_update(const std::filesystem::path& install_dir, const PatchState& state,
                       std::string_view path, const ManifestFile& file);

std::vector<std::pair<std::string, ManifestFile>> collect_files_needing_update(
    const std::map<std::string, ManifestFile>& files, const std::filesystem::path& install_dir,
    const PatchState& state);

}  // namespace cvx::services::install
