#pragma once
// Files that hold secrets or programs about to run: readable and writable
// (and, for a program, runnable) by their owner alone.
#include <filesystem>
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
// other user may rename or replace it. Fails, naming the folder and why,
// when the folder or one above it (links resolved) belongs to a user other
// than this one or the administrator, or can be written by others without
// being sticky (as /tmp is).
Status check_folder_kept_from_others(const std::filesystem::path& folder);

}  // namespace cvx::platform
