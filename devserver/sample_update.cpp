/*
 * Generates shell scripts as text; nothing is run or written here. The installer carries the whole
 * launcher build inside itself as a quoted here-document, so it needs no second download and the
 * shell expands nothing in the build.
 */
#include "devserver/sample_update.hpp"

#include <fmt/format.h>

namespace cvx::devserver {

// The text must end with a newline: the installer puts its here-document's end marker right behind
// it, and the marker counts only on a line of its own.
std::string sample_launcher_build(std::string_view version) {
    return fmt::format("#!/bin/sh\n# Corvantis launcher {0}, a sample build of the stand-in.\necho \"Corvantis launcher {0}\"\n",
                       version);
}

std::string sample_installer(std::string_view version, std::size_t min_size) {
    // Doubled braces come out of fmt as single ones for the shell. The wait is 1200 sleeps of 0.05
    // s, about 60 s; after that the launcher is replaced anyway and the record says "no".
    std::string script = fmt::format(R"sh(#!/bin/sh
# Sample installer of Corvantis launcher {version}. It waits until no process
# runs the launcher in the folder that {dir_var} names (as an installer must
# before it replaces a running program), puts launcher {version} in its
# place, and records its arguments there. Without that folder it does nothing.
dir="${{{dir_var}:-}}"
[ -n "$dir" ] && [ -d "$dir" ] || exit 0
target="$dir/{launcher}"
running() {{
    for exe in /proc/[0-9]*/exe; do
        [ "$exe" -ef "$target" ] && return 0
    done
    return 1
}}
i=0
while running && [ $i -lt 1200 ]; do
    sleep 0.05
    i=$((i + 1))
done
if running; then ended=no; else ended=yes; fi
cat > "$dir/{launcher}.new" <<'CVX_LAUNCHER_BUILD'
{build}CVX_LAUNCHER_BUILD
chmod 755 "$dir/{launcher}.new" && mv -f "$dir/{launcher}.new" "$dir/{launcher}"
{{ for a in "$@"; do printf '%s\n' "$a"; done; printf 'launcher-ended-first=%s\n' "$ended"; }} > "$dir/{record}.tmp"
mv -f "$dir/{record}.tmp" "$dir/{record}"
exit 0
)sh",
                                     fmt::arg("version", version), fmt::arg("dir_var", sample::kInstallDirVariable),
                                     fmt::arg("launcher", sample::kInstalledLauncher),
                                     fmt::arg("record", sample::kInstallerRecord),
                                     fmt::arg("build", sample_launcher_build(version)));
    // Never read by the shell, which has exited above.
    for (std::size_t line = 0; script.size() < min_size; ++line)
        script += fmt::format("# {:08x} payload of the sample installer of Corvantis launcher {}\n", line * 2654435761u,
                              version);
    // Padding goes in whole lines, so the result may pass min_size by part of a line.
    return script;
}

}  // namespace cvx::devserver
