#pragma once
// A lock held on a file, taken without waiting. It goes away with its
// holder, also when the holder is killed, and no program the holder starts
// inherits it.
#include <filesystem>
#include <optional>

#include "core/result.hpp"

namespace cvx::platform {

class ExclusiveLock {
public:
    // The lock of `file` (created when missing; it stays, since removing it
    // would let a second holder lock a new file while the first holds the
    // old one). A symbolic link in its place is removed, never followed, and
    // so is a second name of a file elsewhere (that file keeps its other
    // names, its mode and its bytes); the lock is then made anew. None while
    // another holder, in this process or another, has it; "{file} is not a
    // file" when something else (a folder, a pipe, a device) stands there,
    // and the operating system's text for any other failure.
    static Result<std::optional<ExclusiveLock>> try_take(const std::filesystem::path& file);

    ExclusiveLock(ExclusiveLock&& other) noexcept;
    ExclusiveLock& operator=(ExclusiveLock&& other) noexcept;
    ExclusiveLock(const ExclusiveLock&) = delete;
    ExclusiveLock& operator=(const ExclusiveLock&) = delete;
    ~ExclusiveLock();

private:
    explicit ExclusiveLock(int fd) : fd_(fd) {}
    int fd_ = -1;
};

}  // namespace cvx::platform
