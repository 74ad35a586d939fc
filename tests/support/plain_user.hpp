#pragma once
// A player's rights over files, for tests that CI runs as the administrator.
// While it lives, the calling thread (and every thread started from it, or
// from those, meanwhile) has no right to pass over a file's mode or owner:
// a read-only file cannot be opened for writing, and only its owner may
// change its mode, as for any other user. Threads that already ran keep the
// rights they had; so a test builds what must act as the player (the
// launcher under test) while it lives.
#include <cstdint>

namespace cvx::testing_support {

class AsPlainUser {
public:
    AsPlainUser();
    ~AsPlainUser();
    AsPlainUser(const AsPlainUser&) = delete;
    AsPlainUser& operator=(const AsPlainUser&) = delete;

private:
    std::uint32_t effective_[2] = {0, 0};
    bool changed_ = false;
};

}  // namespace cvx::testing_support
