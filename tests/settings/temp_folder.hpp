/*
 * Gives a test its own scratch directory: the constructor creates it, write and read take paths
 * below it and throw when the file operation fails, and the destructor deletes the whole tree.
 */
#pragma once
#include <filesystem>
#include <random>
#include <string>
#include <string_view>

#include "core/files.hpp"

namespace cvx::test {

// A fresh folder under the system's temporary folder, removed at the end.
class TempFolder {
public:
    TempFolder() {
        std::random_device rd;
        // Two random numbers keep tests that run side by side apart; create_directories would
        // accept a folder that already exists.
        path_ = std::filesystem::temp_directory_path() / ("cvx-settings-" + std::to_string(rd()) + std::to_string(rd()));
        std::filesystem::create_directories(path_);
    }
    ~TempFolder() {
        std::error_code ec;
        // The error_code overload reports a file system failure instead of throwing, which would
        // end the process from a destructor.
        std::filesystem::remove_all(path_, ec);
    }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;

    const std::filesystem::path& path() const { return path_; }

    // Writes a file (creating its folders) and returns its path.
    std::filesystem::path write(const std::filesystem::path& relative, std::string_view content) const {
        auto p = path_ / relative;
        std::filesystem::create_directories(p.parent_path());
        auto ok = files::write_all(p, content);
        if (!ok) throw std::runtime_error(ok.error());
        return p;
    }

    std::string read(const std::filesystem::path& relative) const {
        auto r = files::read_all(path_ / relative);
        if (!r) throw std::runtime_error(r.error());
        return *r;
    }

private:
    std::filesystem::path path_;
};

}  // namespace cvx::test
