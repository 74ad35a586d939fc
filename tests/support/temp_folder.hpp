#pragma once
// A test's own folder and the file helpers every test group uses.
#include <filesystem>
#include <string>
#include <string_view>

namespace cvx::testing_support {

// A fresh folder under the system's temporary folder, removed with all it
// holds when the object goes.
class TempFolder {
public:
    TempFolder();
    ~TempFolder();
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::filesystem::path& relative) const { return path_ / relative; }

    // Writes a file below the folder, creating its folders; its path.
    std::filesystem::path write(const std::filesystem::path& relative, std::string_view content) const;
    // The bytes of a file below the folder.
    std::string read(const std::filesystem::path& relative) const;

private:
    std::filesystem::path path_;
};

// Writes the file whole, creating its folders; throws when it cannot.
void write_file(const std::filesystem::path& file, std::string_view content);

// The file's bytes; empty when it cannot be read.
std::string read_file(const std::filesystem::path& file);

// Lets everyone read and run the file, and its owner write it.
void make_executable(const std::filesystem::path& file);

}  // namespace cvx::testing_support
