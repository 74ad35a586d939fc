#pragma once
// Whether an installed tree holds a release: every file of the release's
// table is there, a regular file of its size, and each of its 4 MiB stretches
// has the digest the table lists. Every install a benchmark times is checked
// so, outside the time: a faster figure from an install that skipped or
// mangled chunks is no figure. The files are hashed on every core.
#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "bench/bench_support.hpp"
#include "devserver/text.hpp"
#include "devserver/release.hpp"

namespace cvx::bench {

// The first difference found (by the file's order in the table), or none.
// Files whose path starts with one of `except` are not looked at.
inline std::optional<std::string> release_difference(const devserver::Release& release,
                                                     const std::filesystem::path& dir,
                                                     const std::vector<std::string>& except = {}) {
    namespace fs = std::filesystem;
    std::vector<const std::pair<const std::string, devserver::ReleaseFile>*> files;
    for (const auto& entry : release.files)
        if (std::none_of(except.begin(), except.end(), [&](const std::string& p) { return entry.first.starts_with(p); }))
            files.push_back(&entry);
    std::vector<std::optional<std::string>> found(files.size());
    std::atomic<std::size_t> next{0};
    auto check = [&] {
        std::string buffer(devserver::kChunkSize, '\0');
        for (std::size_t i = next++; i < files.size(); i = next++) {
            const auto& [path, file] = *files[i];
            const fs::path on_disk = dir / path;
            std::error_code ec;
            if (!fs::is_regular_file(fs::symlink_status(on_disk, ec)) || fs::file_size(on_disk, ec) != file.size ||
                ec) {
                found[i] = fmt::format("{} is missing, not a regular file or of another size", path);
                continue;
            }
            std::ifstream in(on_disk, std::ios::binary);
            for (std::size_t c = 0; c < file.chunks.size() && !found[i]; ++c) {
                in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
                const auto got = std::string_view(buffer.data(), static_cast<std::size_t>(in.gcount()));
                if (devserver::sha256_hex(got) != file.chunks[c])
                    found[i] = fmt::format("chunk {} of {} differs from the release", c, path);
            }
        }
    };
    const unsigned threads = std::clamp(std::thread::hardware_concurrency(), 1u, 8u);
    std::vector<std::thread> workers;
    for (unsigned t = 0; t < threads; ++t) workers.emplace_back(check);
    for (auto& w : workers) w.join();
    for (auto& f : found)
        if (f) return f;
    return std::nullopt;
}

// Fails the program when the tree under `dir` is not the release; `who`
// names the install in the message.
inline void expect_release(std::string_view program, const devserver::Release& release,
                           const std::filesystem::path& dir, std::string_view who,
                           const std::vector<std::string>& except = {}) {
    if (auto difference = release_difference(release, dir, except))
        fail(program, fmt::format("{}: the installed tree is not the release: {}", who, *difference));
}

}  // namespace cvx::bench
