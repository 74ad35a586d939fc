#pragma once
// Files that hold secrets or programs about to run: readable and writable
// (and, for a program, runnable) by their owner alone.
#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace cvx::platform {

// Writes the whole file in place (create or truncate) so that only the
// current user can read it, also when the file existed before with a wider
// mode. The error text is the operating system's.
Status write_private_file(const std::filesystem::path& file, std::string_view content);

// Makes a new folder under `parent` that only the current user can list or
// enter, named `prefix` followed by random characters. The error text is the
// operating system's.
Result<std::filesystem::path> make_private_folder(const std::filesystem::path& parent, std::string_view prefix);

// Writes a new program file that only the current user can read, write and
// run. An existing file or link of that name is an error, never reused.
Status write_private_program(const std::filesystem::path& file, std::string_view content);

// Whether what this user makes inside `folder` stays where it was put: no
// other user may rename or replace it. The path is followed as the system
// follows it, link by link. Fails, naming the folder or link and why, when
// the folder, one above it or a link on the way belongs to a user other than
// this one or the administrator, or a folder can be written by others
// without being sticky (as /tmp is). A folder of this user's that only its
// group may write is accepted when that group is the user's private group
// (see is_private_group): a umask of 002 makes such folders, and no one else
// is in that group.
Status check_folder_kept_from_others(const std::filesystem::path& folder);

// The same walk, before the folders are made: the part of `path` that exists
// is followed, and fails only on a link or a folder that belongs to another
// user (not the administrator). Nothing is made or followed through such a
// link.
Status check_path_owned_by_me(const std::filesystem::path& path);

// Whether `gid` is the private group of the user `uid`: the user's primary
// group, of the user's own name, naming no other member, and no other
// account's primary group.
bool is_private_group(uid_t uid, gid_t gid);

// Removes the folder `name` inside `parent` with all it holds, never following
// a link: a link inside is removed as a link. Only a folder (not a link) that
// belongs to this user is removed. The error text is the operating system's.
Status remove_own_folder(const std::filesystem::path& parent, const std::string& name);

}  // namespace cvx::platform
