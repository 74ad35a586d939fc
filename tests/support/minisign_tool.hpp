#pragma once
// Debian's minisign program, run as the independent signer and verifier of
// the tests (tools/install-deps.sh installs it).
#include <filesystem>
#include <string>
#include <vector>

#include "core/result.hpp"

namespace cvx::testing_support {

// Runs `minisign` with the arguments in `folder`; the error names the exit
// code when it is not 0, or why it did not start.
Status run_minisign(const std::vector<std::string>& args, const std::filesystem::path& folder);

// A key pair made by minisign in `folder`: "update.pub" and "update.key"
// (no password).
struct MinisignPair {
    std::filesystem::path public_key_file;
    std::filesystem::path secret_key_file;
};
Result<MinisignPair> make_minisign_pair(const std::filesystem::path& folder, const std::string& name = "update");

}  // namespace cvx::testing_support
