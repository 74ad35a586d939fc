// cvx-release-check: whether installed trees hold the release that lies in a
// folder (as the stand-in writes its sample there), for benchmarks that do
// not run in a C++ program of their own. Exits 0 when every tree holds it;
// otherwise names the first difference and exits 1.
//
//   cvx-release-check --release DIR TREE...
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
    std::vector<std::filesystem::path> trees;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--release" && i + 1 < argc) release_dir = argv[++i];
        else if (!arg.starts_with("--")) trees.emplace_back(arg);
        else cvx::bench::fail(kProgram, "usage: cvx-release-check --release DIR TREE...");
    }
    if (release_dir.empty() || trees.empty()) cvx::bench::fail(kProgram, "usage: cvx-release-check --release DIR TREE...");
    const auto release = cvx::devserver::Release::from_folder(release_dir, {});
    for (const auto& tree : trees) cvx::bench::expect_release(kProgram, release, tree, tree.string());
    return 0;
}
