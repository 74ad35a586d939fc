#pragma once
// Folders below the installation, reached one name at a time without ever
// following a symbolic link. The player (or a tool) may put a link where a
// folder of the installation belongs; nothing the launcher writes there may
// land where such a link points, and nothing seen through one counts as the
// installation's own.
#include <filesystem>
#include <string>
#include <string_view>

namespace cvx::services {

// Opens the installation folder itself, created when missing. It may be a
// link: the player chose it. Returns the descriptor or -errno.
int open_install_root(const std::filesystem::path& install_dir);

// Opens the folder `relative` ("/"-separated, no empty, "." or ".." part;
// empty for `root` itself) below the open folder `root`. With `make`, a
// missing folder is created (mode 0755 at most, whatever the umask), and
// whatever holds nothing where a folder belongs (a link, never what it
// points to; a named pipe, a socket, a device, an empty file) is removed and
// a real folder made in its place. A file with content there is the
// player's: it stays, the call fails with -ENOTDIR, and `file_in_the_way`,
// when given, is set to its path ("Game/sub"). Without `make` nothing
// changes and anything that is not a folder fails. Returns the descriptor
// or -errno.
int open_folder_below(int root, std::string_view relative, bool make, std::string* file_in_the_way = nullptr);

}  // namespace cvx::services
