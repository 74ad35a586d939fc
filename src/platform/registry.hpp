#pragma once
// Read-only access to the machine-wide registry (HKEY_LOCAL_MACHINE), where
// the game's own tools keep their settings.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace cvx::platform {

enum class RegistryValueType { String, ExpandString, MultiString, Dword, Qword, Binary, Other };

// A value as the registry stores it: for the three string types `data` holds
// UTF-16LE code units, NUL terminators included.
struct RegistryValue {
    RegistryValueType type = RegistryValueType::Other;
    std::string data;

    // A string-typed value holding `utf8` encoded as the registry would store
    // it (UTF-16LE with one terminating NUL; MultiString: "\n" separates the
    // strings, and the list ends with two NULs).
    static RegistryValue from_text(RegistryValueType type, std::string_view utf8);
    static RegistryValue from_dword(std::uint32_t value);
};

// The value as text: only the three string types are text; the UTF-16 is
// decoded (an unpaired surrogate becomes U+FFFD), trailing NULs are dropped,
// and in a MultiString every remaining NUL becomes "\n". Expandable strings
// are not expanded. None for every other type.
std::optional<std::string> registry_value_text(const RegistryValue& value);

class RegistryKey {
public:
    virtual ~RegistryKey() = default;
    // None when the value is missing or cannot be read.
    virtual std::optional<RegistryValue> value(std::string_view name) const = 0;
};

class Registry {
public:
    virtual ~Registry() = default;
    // Opens `subkey` (backslash-separated) of HKEY_LOCAL_MACHINE for reading.
    // The error text is the operating system's.
    virtual Result<std::unique_ptr<RegistryKey>> open_local_machine(std::string_view subkey) const = 0;
};

}  // namespace cvx::platform
