/*
 * Starts the minisign program, waits for it to end and turns its outcome into a Status, with key
 * generation built on top.
 */
#include "support/minisign_tool.hpp"

#include <fmt/format.h>

#include "platform/linux/processes.hpp"

namespace cvx::testing_support {

Status run_minisign(const std::vector<std::string>& args, const std::filesystem::path& folder) {
    platform::LinuxProcesses processes;
    auto code = processes.run_and_wait({"minisign", args, folder});
    // No exit code at all means the program never ran, which is told apart from a run that failed.
    if (!code) return err(fmt::format("minisign did not start ({}); run tools/install-deps.sh", code.error()));
    if (*code != 0) return err(fmt::format("minisign ended with {}", *code));
    return {};
}

Result<MinisignPair> make_minisign_pair(const std::filesystem::path& folder, const std::string& name) {
    MinisignPair pair{folder / (name + ".pub"), folder / (name + ".key")};
    // -W makes the key without a password, so nothing waits for input, and -f overwrites a pair of
    // the same name.
    auto made = run_minisign({"-G", "-W", "-f", "-p", pair.public_key_file.string(), "-s", pair.secret_key_file.string()},
                             folder);
    if (!made) return err(made.error());
    return pair;
}

}  // namespace cvx::testing_support
