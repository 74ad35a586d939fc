#pragma once
#include <map>
#include <string>

#include "platform/registry.hpp"

namespace cvx::platform {

// Keys under HKEY_LOCAL_MACHINE with typed values, set by the test. A key that
// was never set is missing, with the text of set_missing_key_text.
class FakeRegistry : public Registry {
public:
    using Values = std::map<std::string, RegistryValue, std::less<>>;

    void set_value(const std::string& key, const std::string& name, RegistryValue value) {
        keys_[key][name] = std::move(value);
    }
    // A key that exists with no values.
    void add_key(const std::string& key) { keys_[key]; }
    void set_missing_key_text(std::string text) { missing_text_ = std::move(text); }

    Result<std::unique_ptr<RegistryKey>> open_local_machine(std::string_view subkey) const override {
        auto it = keys_.find(subkey);
        if (it == keys_.end()) return err(missing_text_);
        return std::unique_ptr<RegistryKey>(std::make_unique<Key>(it->second));
    }

private:
    class Key : public RegistryKey {
    public:
        explicit Key(Values values) : values_(std::move(values)) {}
        std::optional<RegistryValue> value(std::string_view name) const override {
            auto it = values_.find(name);
            if (it == values_.end()) return std::nullopt;
            return it->second;
        }

    private:
        Values values_;
    };

    std::map<std::string, Values, std::less<>> keys_;
    std::string missing_text_ = "The system cannot find the file specified. (os error 2)";
};

}  // namespace cvx::platform
