/*
 * Gives the store its one-step operations, each of which opens an entry, uses it once and lets it
 * go on return, and supplies the entry that keeps its secret in memory. A failed open is passed on
 * with its own error text, and the entry is then not touched.
 */
#include "platform/credential_store.hpp"

#include <optional>

namespace cvx::platform {

namespace {

class MemoryEntry : public CredentialEntry {
public:
    Status set_secret(std::string_view secret) override {
        secret_ = std::string(secret);
        return {};
    }
    Result<std::string> get_secret() override {
        if (!secret_) return err(std::string(kCredentialNotFound));
        return *secret_;
    }
    Status delete_secret() override {
        // Deleting twice without a set in between fails the second time.
        if (!secret_) return err(std::string(kCredentialNotFound));
        secret_.reset();
        return {};
    }

private:
    // Optional, so that an empty secret that was set differs from no secret: the first is
    // returned, the second reads as not found.
    std::optional<std::string> secret_;
};

}  // namespace

Status CredentialStore::set(std::string_view service, std::string_view account, std::string_view secret) {
    auto entry = open(service, account);
    if (!entry) return err(entry.error());
    return (*entry)->set_secret(secret);
}

Result<std::string> CredentialStore::get(std::string_view service, std::string_view account) {
    auto entry = open(service, account);
    if (!entry) return err(entry.error());
    return (*entry)->get_secret();
}

Status CredentialStore::remove(std::string_view service, std::string_view account) {
    auto entry = open(service, account);
    if (!entry) return err(entry.error());
    return (*entry)->delete_secret();
}

Result<std::unique_ptr<CredentialEntry>> MemoryCredentialStore::open(std::string_view, std::string_view) {
    return std::unique_ptr<CredentialEntry>(std::make_unique<MemoryEntry>());
}

}  // namespace cvx::platform
