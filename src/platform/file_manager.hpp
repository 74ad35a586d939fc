#pragma once
#include <string>

#include "core/result.hpp"

namespace cvx::platform {

class FileManager {
public:
    virtual ~FileManager() = default;
    // Shows `path` in the desktop's file manager. The text is passed on exactly
    // as given, as one argument. Does not wait for the file manager; the error
    // text is the operating system's, for a file manager that cannot be started.
    virtual Status open(const std::string& path) = 0;
};

}  // namespace cvx::platform
