#pragma once
// This process's environment, read where a facility takes its defaults.
#include <cstdlib>
#include <optional>
#include <string>

namespace cvx::platform {

// The variable's value; none when it is not set (an empty value is a value).
inline std::optional<std::string> environment_variable(const char* name) {
    const char* v = std::getenv(name);
    if (!v) return std::nullopt;
    return std::string(v);
}

}  // namespace cvx::platform
