#pragma once
// Folders below the installation, reached one name at a time without ever
// following a symbolic link. The player (or a tool) may put a link where a
// folder of the installation belongs; nothing the launcher writes there may
// land where such a link points, and nothing seen through one counts as the
// installation's own.
#include <filesystem>
#include <string_view>

namespace cvx::services {

// Opens the installation folder itself, created when missing. It may be a
// link: the player chose it. Returns the descriptor or -errno.
int open_install_root(const std::filesystem::path& install_dir);

// Opens the folder `relative` ("/"-separated, no empty, "." or ".." part;
// empty for `root` itself) below the open folder `root`. With `make`, a
// missing folder is created and a link where a folder belongs is removed
// (never what it points to) and a real folder made in its place; without it
// nothing changes and a link fails like anything else that is not a folder.
// Returns the descriptor or -errno.
int open_folder_below(int root, std::string_view relative, bool make);

}  // namespace cvx::services
