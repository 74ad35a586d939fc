#pragma once
// On Linux the game runs inside a Windows-compatibility prefix, whose
// machine-wide registry lives in the text hive system.reg. This reads
// HKEY_LOCAL_MACHINE values from there; key and value names match without
// regard to letter case, as they do in the hive's own lookups.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/registry.hpp"

namespace cvx::platform {

class WineRegistry : public Registry {
public:
    // `hive`: the prefix's system.reg; none: no prefix, every key is missing.
    explicit WineRegistry(std::optional<std::filesystem::path> hive);

    // The prefix's system.reg; none without a prefix.
    static std::optional<std::filesystem::path> hive_in(const std::optional<std::filesystem::path>& prefix);
    // system.reg in the prefix of wine_prefix(): $WINEPREFIX when set and not
    // empty, else $HOME/.wine; none when neither is set.
    static std::optional<std::filesystem::path> default_hive(const std::optional<std::string>& wineprefix,
                                                             const std::optional<std::string>& home);

    // The hive is read afresh at every open, so a value the game's tools just
    // wrote is seen.
    Result<std::unique_ptr<RegistryKey>> open_local_machine(std::string_view subkey) const override;

    const std::optional<std::filesystem::path>& hive() const { return hive_; }

private:
    std::optional<std::filesystem::path> hive_;
};

// The values of `subkey` in the hive text, or none when the key is absent.
// Exposed for tests of the hive format.
std::optional<std::unique_ptr<RegistryKey>> find_hive_key(std::string_view hive_text, std::string_view subkey);

}  // namespace cvx::platform
