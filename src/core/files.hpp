#pragma once
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include <sys/types.h>

#include "core/result.hpp"

namespace cvx::files {

// Reads a whole file. The error text is the operating system's.
Result<std::string> read_all(const std::filesystem::path& file);

// Writes all of `content` to an open descriptor, resuming after short writes
// and interruptions. The error text is the operating system's.
Status write_fd(int fd, std::string_view content);

// Writes a whole file in place (create or truncate).
Status write_all(const std::filesystem::path& file, std::string_view content);

// Which step of a replace failed, for callers whose texts tell them apart.
enum class ReplaceStep { Write, Rename };

// Durable replace: write a temporary file in the same folder, flush it to
// disk, rename it over `file`, flush the folder. A crash at any moment leaves
// either the old or the new content, never a mix. Every call writes its own
// temporary file (the name, ".tmp.", the process id and a number unique within
// the process), so replaces of one file from several threads or processes
// never write into each other's; one that was cut short leaves its temporary
// file, which nothing reads. On failure `failed_step`, when given, tells
// whether writing or renaming failed.
Status atomic_replace(const std::filesystem::path& file, std::string_view content,
                      ReplaceStep* failed_step = nullptr);

// The same for the entry `name` of the open folder `dir_fd`. A symbolic link
// at `name` is replaced, never followed.
Status atomic_replace_at(int dir_fd, const std::string& name, std::string_view content,
                         ReplaceStep* failed_step = nullptr);

// Creates the temporary file that a replace of the entry `name` of the open
// folder `dir_fd` writes (named as above, never an existing file), open for
// writing with `mode`; sets `temp` to its name. Returns the descriptor, or -1
// with errno set.
int create_temp_at(int dir_fd, const std::string& name, mode_t mode, std::string& temp);

// atomic_replace for a file only its owner may read or write (mode 0600): the
// new file has that mode from its first byte on, whatever the old one had.
Status atomic_replace_private(const std::filesystem::path& file, std::string_view content);

// Creates the folder with every missing level above it, each for its owner
// alone (mode 0700, whatever the umask); takes the group's and others' rights
// from the folder when it is already there and this user's (one of another
// user's with such rights is an error, "Operation not permitted").
std::error_code create_private_folder(const std::filesystem::path& folder);

// The mode of the folders the launcher makes for the game: the player's to
// change, everyone's to read and enter.
inline constexpr mode_t kSharedFolderMode = 0755;

// Creates the folder with every missing level above it, as
// std::filesystem::create_directories does (links on the way are followed),
// but each level made with `mode` less the umask: a umask may narrow it,
// never widen it (one of 000 would otherwise let every local user add or
// replace files in it); nor may it take the owner's own rights (see
// keep_owner_rights). An existing folder is left as it is.
std::error_code create_folders(const std::filesystem::path& folder, mode_t mode = kSharedFolderMode);

// Gives the open folder `fd`, just made, back the owner's rights to read,
// write and enter it that a umask such as 0177 took: its owner could not
// put anything in it otherwise. The group's and others' rights stay as the
// umask left them.
void keep_owner_rights(int fd);

}  // namespace cvx::files
