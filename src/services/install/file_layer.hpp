#pragma once
// The disk side of a download run: where a chunk's bytes go, when they become
// durable, and where the patch state is saved. A run calls them in the order
// that lets a recorded chunk be trusted after a power cut: the chunk is
// written, then flushed, and only then named in a saved state. Tests put a
// layer of their own in between to watch that order or to fill the disk.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/result.hpp"
#include "services/install/chunk_plan.hpp"
#include "services/install/manifest.hpp"
#include "services/install/patch_state.hpp"

namespace cvx::services::install {

// Why a chunk could not be written. `disk_full`, when the volume has no room
// left (so no later chunk of the run can be written either), holds the
// operating system's text alone.
struct WriteFailure {
    std::string text;
    std::optional<std::string> disk_full;
};

// The file a chunk went into, told apart from any file that takes its name
// later: a file deleted and made anew may get the old one's inode number,
// not its birth time as well.
struct FileIdentity {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::int64_t born_seconds = 0;
    std::uint32_t born_nanoseconds = 0;
    friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

// A chunk written, and the file it went into; or why it was not.
using WriteOutcome = std::variant<FileIdentity, WriteFailure>;

// Called before a write gives the file of `task` its full length: a file of
// another length (one just made where a file vanished, or one the player
// changed) holds none of the chunks recorded for it. A failure stops the
// write: "Failed to pre-allocate {}: {failure}".
using BeforeSizing = std::function<Status(const ChunkTask& task)>;

class FileLayer {
public:
    virtual ~FileLayer() = default;
    // The write steps for one chunk: the file's folders are created, the file
    // is opened without truncating (created when missing) and given its full
    // length when that differs (after `before_sizing`), and the bytes go to
    // the chunk's offset. Whatever else stands where the file belongs (a
    // named pipe, a socket, a device, an empty folder) is removed first; a
    // folder that holds anything stays, and the write fails. So is whatever
    // holds nothing where one of its folders belongs (a named pipe, a
    // socket, a device, an empty file); a file with content there stays, and
    // the write fails with "Failed to create dirs for {}: {folder} is a file
    // where a folder belongs". A file that has a second name (perhaps
    // outside the installation) gets one of its own before anything about
    // it changes, its mode included. Texts:
    // "Refusing to write {}: not a safe relative path", "Failed to create
    // dirs for {}: {}", "Failed to open {} for writing: {}", "Failed to
    // pre-allocate {}: {}", "Write error for {}: {}".
    virtual WriteOutcome write(const ChunkTask& task, std::string_view bytes, const BeforeSizing& before_sizing) = 0;
    // Makes every chunk whose write returned before this call durable.
    virtual Status flush() = 0;
    virtual Status save_state(const PatchState& state) = 0;
    // The files now at the manifest paths, one for each path: none where no
    // regular file of the installation is (missing, a link, a folder, or
    // reached through a link).
    virtual std::vector<std::optional<FileIdentity>> identify(const std::vector<std::string>& paths) = 0;
    // The lengths of the files now at the manifest paths, looked up as
    // `identify` does; none where no regular file of the installation is.
    virtual std::vector<std::optional<std::uint64_t>> lengths(const std::vector<std::string>& paths) = 0;
};

// The operating system's disk, for the installation `install_dir` whose state
// lives in `launcher_dir`. It never follows a symbolic link below the
// installation folder: a link where a folder or a game file belongs is
// replaced by a real one, so nothing is written outside. A game file that is
// read-only is made writable first.
std::shared_ptr<FileLayer> system_file_layer(const std::filesystem::path& install_dir,
                                             const std::filesystem::path& launcher_dir);

// One chunk through the system layer, without flushing; returns the number of
// bytes written.
Result<std::uint64_t> write_chunk(const std::filesystem::path& install_dir, const ChunkTask& task,
                                  std::string_view bytes);

// Creates the manifest's empty files that are missing or not empty (they have
// no chunk, so no run would ever write them), with the same care as chunk
// writes. "Failed to create {}: {}".
Status create_empty_files(const Manifest& manifest, const std::filesystem::path& install_dir);

}  // namespace cvx::services::install
