#pragma once
#include "platform/file_manager.hpp"
#include "platform/processes.hpp"

namespace cvx::platform {

// Opens folders with xdg-open, the desktop's own choice of file manager.
class XdgFileManager : public FileManager {
public:
    explicit XdgFileManager(Processes& processes) : processes_(processes) {}
    Status open(const std::string& path) override;

private:
    Processes& processes_;
};

}  // namespace cvx::platform
