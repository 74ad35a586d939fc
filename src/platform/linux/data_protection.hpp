#pragma once
// Per-user data protection on Linux: AES-256-GCM under a key that only this
// user can read. The key lives in the Secret Service (the desktop keyring)
// when one answers, otherwise in a key file of mode 0600 in a folder of mode
// 0700 in the user's configuration folder, outside the launcher data folder,
// so that a copy of the data folder alone does not carry the key.
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/data_protection.hpp"

namespace cvx::platform {

class LinuxDataProtection : public DataProtection {
public:
    struct Options {
        // Folder of the key file; see default_key_folder().
        std::filesystem::path key_folder;
        // Ask the Secret Service first. It is asked only when a D-Bus session
        // is announced in the environment, and never for longer than the limit.
        bool use_secret_service = true;
        std::chrono::milliseconds secret_service_timeout{3000};
    };

    static constexpr std::string_view kKeyFileName = "protect.key";

    explicit LinuxDataProtection(Options options);

    // $XDG_CONFIG_HOME/corvantis when that is absolute, else ~/.config/corvantis;
    // ./.corvantis when neither is known.
    static std::filesystem::path default_key_folder();

    Result<std::string> protect(std::string_view plain) const override;
    Result<std::string> unprotect(std::string_view protected_bytes) const override;

    std::filesystem::path key_file() const { return options_.key_folder / kKeyFileName; }

private:
    // The key that protects new data, made when there is none yet.
    Result<std::string> sealing_key() const;
    // Every key this user has, for opening data sealed under any of them.
    std::vector<std::string> opening_keys() const;

    std::optional<std::string> secret_service_key(bool create) const;
    Result<std::string> file_key(bool create) const;

    Options options_;
    mutable std::mutex mu_;
    // The Secret Service is asked once per process: its key, or none when it
    // did not answer or holds none and cannot take one.
    mutable bool service_asked_ = false;
    mutable bool service_down_ = false;
    mutable bool service_store_tried_ = false;
    mutable std::optional<std::string> service_key_;
    mutable std::optional<std::string> file_key_;
};

}  // namespace cvx::platform
