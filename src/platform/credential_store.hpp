#pragma once
// A credential store: secrets kept per service name and account name.
#include <memory>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace cvx::platform {

// The text of reading or deleting an entry that holds nothing.
inline constexpr std::string_view kCredentialNotFound = "No matching entry found in secure storage";

// One entry, for one service and account. Each operation can fail.
class CredentialEntry {
public:
    virtual ~CredentialEntry() = default;
    virtual Status set_secret(std::string_view secret) = 0;
    // Fails with kCredentialNotFound when the entry holds nothing.
    virtual Result<std::string> get_secret() = 0;
    // Fails with kCredentialNotFound when the entry holds nothing.
    virtual Status delete_secret() = 0;
};

class CredentialStore {
public:
    virtual ~CredentialStore() = default;
    virtual Result<std::unique_ptr<CredentialEntry>> open(std::string_view service, std::string_view account) = 0;

    // One operation on a freshly opened entry each.
    Status set(std::string_view service, std::string_view account, std::string_view secret);
    Result<std::string> get(std::string_view service, std::string_view account);
    Status remove(std::string_view service, std::string_view account);
};

// The launcher's client: every opened entry lives in memory only, starts
// empty and is gone with the entry object. A secret set through one entry is
// never seen through another, so nothing outlives the operation that set it.
class MemoryCredentialStore : public CredentialStore {
public:
    Result<std::unique_ptr<CredentialEntry>> open(std::string_view service, std::string_view account) override;
};

}  // namespace cvx::platform
