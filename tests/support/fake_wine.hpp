#pragma once
// A stand-in of the Windows-compatibility layer: a script that records how it
// was asked to run a program (its arguments and WINEPREFIX), then runs that
// program, a shell script standing in for the .exe, as the layer would run
// the real one: in the same process, so that the process id is the program's.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/linux/windows_layer.hpp"

namespace cvx::testing_support {

class FakeWine {
public:
    // Writes the script `name` into `folder`.
    explicit FakeWine(const std::filesystem::path& folder, const std::string& name = "wine");

    const std::filesystem::path& program() const { return program_; }
    // A layer that finds this script: by name in a PATH of its folder alone,
    // or, with `by_wine_variable`, as WINE names it.
    platform::WindowsLayer layer(std::optional<std::filesystem::path> prefix, bool by_wine_variable = false) const;

    // What the last start gave the layer; empty before any.
    std::vector<std::string> arguments() const;
    std::string prefix() const;
    // Drops the records, so that a later look shows whether the layer ran again.
    void forget() const;

private:
    std::filesystem::path program_;
    std::filesystem::path args_file_;
    std::filesystem::path prefix_file_;
};

}  // namespace cvx::testing_support
