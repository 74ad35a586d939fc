#pragma once
// One addon's or plugin's name, kind and enabled flag, as the launch commands
// receive them for the startup script.
#include <string>

#include "core/json.hpp"

namespace cvx::services::addons {

struct AddonState {
    std::string name;
    std::string addon_type;  // "addon" or "plugin"; other values are carried along
    bool enabled = false;

    friend bool operator==(const AddonState&, const AddonState&) = default;
};

json::Json to_json(const AddonState& state);

}  // namespace cvx::services::addons

namespace cvx::json {

// The three keys required, or an array of exactly three values.
template <>
struct Reader<services::addons::AddonState> {
    static services::addons::AddonState read(const Json& v);
};

}  // namespace cvx::json
