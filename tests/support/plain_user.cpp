/*
 * Clears three file capabilities from the calling thread's effective set and puts the saved set
 * back at the end. The permitted set is left alone, which is what allows the rights to be raised
 * again, and both steps must run on the same thread.
 */
#include "support/plain_user.hpp"

#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <stdexcept>

namespace cvx::testing_support {

namespace {

struct Caps {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2]{};

    void get() {
        if (::syscall(SYS_capget, &header, data) != 0) throw std::runtime_error("capget failed");
    }
    void set() {
        if (::syscall(SYS_capset, &header, data) != 0) throw std::runtime_error("capset failed");
    }
};

// The rights over files that the administrator has and a player has not.
constexpr int kFileRights[] = {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH, CAP_FOWNER};

}  // namespace

AsPlainUser::AsPlainUser() {
    Caps caps;
    caps.get();
    effective_[0] = caps.data[0].effective;
    effective_[1] = caps.data[1].effective;
    // Each word holds 32 capabilities: number 3 is bit 3 of word 0.
    for (int right : kFileRights) caps.data[right / 32].effective &= ~(1u << (right % 32));
    // Nothing was held, so the destructor has nothing to restore.
    if (caps.data[0].effective == effective_[0] && caps.data[1].effective == effective_[1]) return;
    caps.set();
    changed_ = true;
}

AsPlainUser::~AsPlainUser() {
    if (!changed_) return;
    Caps caps;
    // An exception leaving a destructor would end the process.
    try {
        caps.get();
        caps.data[0].effective = effective_[0];
        caps.data[1].effective = effective_[1];
        caps.set();
    } catch (...) {
    }
}

}  // namespace cvx::testing_support
