/*
 * Writes a shell script in place of the layer program and reads back what that script recorded. A
 * test builds the object, passes the result of layer() to the code under test, then asks for the
 * arguments and prefix of the last start. The two record files are the only link between script
 * and object, so each start overwrites the record before it.
 */
#include "support/fake_wine.hpp"

#include "support/nul_text.hpp"

#include <fstream>
#include <iterator>

#include <fmt/format.h>

namespace cvx::testing_support {

namespace {

// A missing file reads as an empty string: the stream fails to open and the first iterator already
// equals the end.
std::string read(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace

FakeWine::FakeWine(const std::filesystem::path& folder, const std::string& name)
    : program_(folder / name), args_file_(folder / (name + ".args")), prefix_file_(folder / (name + ".prefix")) {
    std::filesystem::create_directories(folder);
    // Each record appears whole, through a rename, before the program runs.
    std::ofstream(program_) << fmt::format(
        "#!/bin/sh\n"
        "for a in \"$@\"; do printf '%s\\0' \"$a\"; done > '{0}.tmp' && mv '{0}.tmp' '{0}'\n"
        "printf '%s' \"$WINEPREFIX\" > '{1}.tmp' && mv '{1}.tmp' '{1}'\n"
        "exec /bin/sh \"$@\"\n",
        args_file_.string(), prefix_file_.string());
    std::filesystem::permissions(program_, std::filesystem::perms::owner_all);
}

platform::WindowsLayer FakeWine::layer(std::optional<std::filesystem::path> prefix, bool by_wine_variable) const {
    platform::WindowsLayer layer;
    // The search path that does not exist leaves `program` as the one way to the script.
    if (by_wine_variable) {
        layer.program = program_.string();
        layer.search_path = "/nonexistent";
    } else {
        layer.search_path = program_.parent_path().string();
    }
    layer.prefix = std::move(prefix);
    return layer;
}

std::vector<std::string> FakeWine::arguments() const { return split_nul(read(args_file_)); }

std::string FakeWine::prefix() const { return read(prefix_file_); }

void FakeWine::forget() const {
    std::error_code ec;
    std::filesystem::remove(args_file_, ec);
    std::filesystem::remove(prefix_file_, ec);
}

}  // namespace cvx::testing_support
