#pragma once
// What the launcher is built for, in the words of the update feed.
#include <string_view>

namespace cvx::platform {

// The operating system: "linux" here, "windows" on Windows.
std::string_view target_os();

// The processor architecture: "x86_64", "aarch64", "i686", "armv7" or "riscv64".
std::string_view target_arch();

}  // namespace cvx::platform
