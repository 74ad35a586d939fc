/*
 * Makes a uniquely named folder for a test, removes it afterwards, and reads and writes whole
 * files. The folder's members resolve a relative path and pass it to the free functions.
 */
#include "support/temp_folder.hpp"

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace cvx::testing_support {

namespace fs = std::filesystem;

TempFolder::TempFolder() {
    std::string pattern = (fs::temp_directory_path() / "cvx-test-XXXXXX").string();
    // mkdtemp fills in the X's in place, so the path is taken only afterwards.
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed for " + pattern);
    path_ = pattern;
}

TempFolder::~TempFolder() {
    std::error_code ec;
    // With an error code, a failed removal does not throw from the destructor.
    fs::remove_all(path_, ec);
}

fs::path TempFolder::write(const fs::path& relative, std::string_view content) const {
    fs::path file = path_ / relative;
    write_file(file, content);
    return file;
}

std::string TempFolder::read(const fs::path& relative) const { return read_file(path_ / relative); }

void write_file(const fs::path& file, std::string_view content) {
    if (file.has_parent_path()) fs::create_directories(file.parent_path());
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    // Closed before the check, so that a failure to flush the last bytes is noticed too.
    out.close();
    if (!out) throw std::runtime_error("cannot write " + file.string());
}

std::string read_file(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void make_executable(const fs::path& file) {
    fs::permissions(file, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
}

}  // namespace cvx::testing_support
