#pragma once
#include <string>
#include <vector>

#include "platform/disk_space.hpp"

namespace cvx::platform {

// Answers a set number of bytes, or fails with a set text; remembers the
// folders asked about.
class FakeDiskSpace : public DiskSpace {
public:
    explicit FakeDiskSpace(std::uint64_t available = 0) : available_(available) {}
    void set_available(std::uint64_t bytes) { available_ = bytes; error_.clear(); }
    void set_failure(std::string text) { error_ = std::move(text); }

    Result<std::uint64_t> available_bytes(const std::filesystem::path& folder) const override {
        asked_.push_back(folder);
        if (!error_.empty()) return err(error_);
        return available_;
    }
    const std::vector<std::filesystem::path>& asked() const { return asked_; }

private:
    std::uint64_t available_;
    std::string error_;
    mutable std::vector<std::filesystem::path> asked_;
};

}  // namespace cvx::platform
