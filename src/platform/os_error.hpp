#pragma once
// The operating system's description of an error number, in the one form every
// launcher text uses: "No such file or directory (os error 2)".
#include <cstring>
#include <string>
#include <system_error>

#include <fmt/format.h>

namespace cvx::platform {

inline std::string os_error_text(int error_number) {
    return fmt::format("{} (os error {})", std::strerror(error_number), error_number);
}

inline std::string os_error_text(const std::error_code& ec) {
    if (ec.category() == std::system_category() || ec.category() == std::generic_category())
        return os_error_text(ec.value());
    return ec.message();
}

}  // namespace cvx::platform
