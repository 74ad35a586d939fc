#pragma once
// Per-user protection of small secrets kept in files: only the same user on
// the same machine can read the protected bytes back.
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace cvx::platform {

class DataProtection {
public:
    virtual ~DataProtection() = default;
    // Bytes in, protected bytes out (both as byte strings).
    virtual Result<std::string> protect(std::string_view plain) const = 0;
    // Fails when `protected_bytes` is not data protected for this user, which
    // is how a caller tells an old plain file from a protected one.
    virtual Result<std::string> unprotect(std::string_view protected_bytes) const = 0;
};

}  // namespace cvx::platform
