/*
 * Converts an AddonState to and from JSON; to_json writes the same three keys that the reader
 * requires, so a renamed key has to change in both.
 */
#include "services/addons/addon_state.hpp"

namespace cvx::services::addons {

json::Json to_json(const AddonState& s) {
    return json::Json{{"name", s.name}, {"addon_type", s.addon_type}, {"enabled", s.enabled}};
}

}  // namespace cvx::services::addons

namespace cvx::json {

services::addons::AddonState Reader<services::addons::AddonState>::read(const Json& v) {
    RecordReader r(v, "AddonState", 3);
    services::addons::AddonState s;
    s.name = r.required<std::string>("name");
    s.addon_type = r.required<std::string>("addon_type");
    s.enabled = r.required<bool>("enabled");
    r.finish();
    return s;
}

}  // namespace cvx::json
