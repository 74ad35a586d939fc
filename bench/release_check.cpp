// cvx-release-check: whether installed trees hold the release that lies in a
// folder (as the stand-in writes its sample there), for benchmarks that do
// not run in a C++ program of their own. Exits 0 when every tree holds it;
// otherwise names the first difference and exits 1. Files whose path in the
// release starts with an --except prefix are not looked at.
//
//   cvx-release-check --release DIR [--except PREFIX]... TREE...
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "bench/bench_support.hpp"
#include "bench/release_check.hpp"
#include "devserver/release.hpp"

int main(int argc, char** argv) {
    constexpr const char* kProgram = "cvx-release-check";
    std::filesystem::path release_dir;
    constexpr const char* kUsage = "usage: cvx-release-check --release DIR [--except PREFIX]... TREE...";
    std::vector<std::filesystem::path> trees;
    std::vector<std::string> except;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--release" && i + 1 < argc) release_dir = argv[++i];
        else if (arg == "--except" && i + 1 < argc) except.emplace_back(argv[++i]);
        else if (!arg.starts_with("--")) trees.emplace_back(arg);
        else cvx::bench::fail(kProgram, kUsage);
    }
    if (release_dir.empty() || trees.empty()) cvx::bench::fail(kProgram, kUsage);
    const auto release = cvx::devserver::Release::from_folder(release_dir, {});
    for (const auto& tree : trees) cvx::bench::expect_release(kProgram, release, tree, tree.string(), except);
    return 0;
}
