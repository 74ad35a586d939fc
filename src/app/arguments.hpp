#pragma once
// Command arguments: the kinds an argument can have, how one is decoded from
// the payload of an invocation, and the decoded set a body receives.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"
#include "services/addons/addon_state.hpp"
#include "services/settings/game_settings.hpp"

namespace cvx::app {

enum class ArgKind {
    String,
    OptionalString,
    U32,
    Bool,
    // A boolean that may be missing or null.
    OptionalBool,
    U32List,
    AddonStateList,
    GameSettings,
    AnyJson,
    Channel,
    // Supplied by the shell; nothing is read from the payload.
    AppHandle,
    PendingUpdate,
    UpdateDeferred,
    P2PState,
};

struct ArgSignature {
    std::string_view key;
    ArgKind kind;
};

// An IPC channel of the interface, named in the payload as "__CHANNEL__:" and
// its number.
struct Channel {
    std::uint32_t id = 0;
    friend bool operator==(const Channel&, const Channel&) = default;
};

inline constexpr std::string_view kChannelPrefix = "__CHANNEL__:";

// A raw byte body in place of a JSON payload.
struct RawBytes {
    std::vector<std::uint8_t> bytes;
};

using Payload = std::variant<json::Json, RawBytes>;

class Args {
public:
    using Value = std::variant<std::monostate, std::string, std::optional<std::string>, std::uint32_t, bool,
                               std::optional<bool>, std::vector<std::uint32_t>, std::vector<services::addons::AddonState>,
                               services::settings::GameSettings, json::Json, Channel>;

    void set(std::string key, Value value);
    bool has(std::string_view key) const;

    // Each accessor expects the key decoded with its kind; anything else is a
    // programming error and throws std::logic_error.
    const std::string& string(std::string_view key) const;
    const std::optional<std::string>& optional_string(std::string_view key) const;
    std::uint32_t u32(std::string_view key) const;
    bool boolean(std::string_view key) const;
    std::optional<bool> optional_boolean(std::string_view key) const;
    const std::vector<std::uint32_t>& u32_list(std::string_view key) const;
    const std::vector<services::addons::AddonState>& addon_states(std::string_view key) const;
    const services::settings::GameSettings& game_settings(std::string_view key) const;
    const json::Json& json(std::string_view key) const;
    Channel channel(std::string_view key) const;

private:
    template <class T>
    const T& get(std::string_view key, const char* kind) const;

    std::vector<std::pair<std::string, Value>> values_;
};

// Decodes one argument of `command` from the payload. The error is the whole
// text the interface receives: "invalid args `{key}` for command `{command}`: {cause}".
Result<Args::Value> decode_argument(std::string_view command, const ArgSignature& sig, const Payload& payload);

// "invalid args `{}` for command `{}`: {}"
std::string invalid_args_text(std::string_view key, std::string_view command, std::string_view cause);

}  // namespace cvx::app
