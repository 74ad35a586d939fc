/*
 * Gives the operating system and processor names as fixed strings chosen at compile time; an
 * architecture without a branch here stops the build.
 */
#include "platform/target.hpp"

namespace cvx::platform {

std::string_view target_os() { return "linux"; }

std::string_view target_arch() {
#if defined(__x86_64__)
    return "x86_64";
#elif defined(__aarch64__)
    return "aarch64";
#elif defined(__i386__)
    return "i686";
#elif defined(__arm__)
    return "armv7";
#elif defined(__riscv) && __riscv_xlen == 64
    return "riscv64";
#else
#error "the update feed has no name for this processor architecture"
#endif
}

}  // namespace cvx::platform
