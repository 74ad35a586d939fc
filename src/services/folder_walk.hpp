#pragma once
// Folders below the installation, reached one name at a time without ever
// following a symbolic link. The player (or a tool) may put a link where a
// folder of the installation belongs; nothing the launcher writes there may
// land where such a link points, and nothing seen through one counts as the
// installation's own.
#include <filesystem>
#include <string>
#include <string_view>

#include "core/result.hpp"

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
// What may stand in a folder's place and be removed for it.
enum class GivesWay {
    HoldsNothing,  // as above: a link, a named pipe, a socket, a device, an empty file
    LinkOnly,      // a link alone; anything else that is no folder fails
};
int open_folder_below(int root, std::string_view relative, bool make, std::string* file_in_the_way = nullptr,
                      GivesWay gives_way = GivesWay::HoldsNothing);

// Why open_folder_below failed with `error`, as a run tells it: the file in
// the way named ("Game/sub is a file where a folder belongs") when there is
// one, else the operating system's text.
std::string folder_failure_text(int error, std::string_view file_in_the_way);

// Makes `relative` a real folder of the installation `install_dir`, as
// open_folder_below does with `make`, so that paths through it stay inside
// the installation: a link in its place (or, with HoldsNothing, whatever
// else holds nothing) is replaced by the folder. The failure is told as
// folder_failure_text tells it.
Status make_install_folder(const std::filesystem::path& install_dir, std::string_view relative,
                           GivesWay gives_way = GivesWay::HoldsNothing);

// Makes an installation's own folder `launcher_dir` (its ".launcher") a real
// folder: a link in its place is replaced; anything else there stays and
// fails the call (a file there still makes the folder an installation).
Status make_launcher_folder(const std::filesystem::path& launcher_dir);

}  // namespace cvx::services
