/*
 * Turns one named entry of an IPC payload into a typed variant value and hands it back through
 * accessors that insist on that exact type. decode_argument sorts out kinds that need no payload,
 * raw bytes and missing keys, then leaves a present value to convert, whose ReadError it turns
 * into the error text. Args keeps the decoded values in insertion order and searches them
 * linearly.
 */
#include "app/arguments.hpp"

#include <charconv>
#include <stdexcept>

#include <fmt/format.h>

namespace cvx::app {

// Appends without looking for the key. Lookups stop at the first match, so a second value under
// the same key is never seen.
void Args::set(std::string key, Value value) { values_.emplace_back(std::move(key), std::move(value)); }

// True for an entry holding the empty alternative too, which every accessor would still refuse.
bool Args::has(std::string_view key) const {
    for (const auto& [k, v] : values_)
        if (k == key) return true;
    return false;
}

// Matches the stored alternative exactly, with no conversion: a key decoded as OptionalString
// throws when read through string(), even if it holds text. The reference points into values_, so
// a later set() may leave it dangling.
template <class T>
const T& Args::get(std::string_view key, const char* kind) const {
    for (const auto& [k, v] : values_) {
        if (k != key) continue;
        if (const T* p = std::get_if<T>(&v)) return *p;
        throw std::logic_error(fmt::format("argument `{}` was not decoded as {}", key, kind));
    }
    throw std::logic_error(fmt::format("no argument `{}`", key));
}

const std::string& Args::string(std::string_view key) const { return get<std::string>(key, "a string"); }
const std::optional<std::string>& Args::optional_string(std::string_view key) const {
    return get<std::optional<std::string>>(key, "an optional string");
}
// Returned by value, so unlike the references above it stays usable after a later set().
std::uint32_t Args::u32(std::string_view key) const { return get<std::uint32_t>(key, "u32"); }
bool Args::boolean(std::string_view key) const { return get<bool>(key, "a boolean"); }
std::optional<bool> Args::optional_boolean(std::string_view key) const {
    return get<std::optional<bool>>(key, "an optional boolean");
}
const std::vector<std::uint32_t>& Args::u32_list(std::string_view key) const {
    return get<std::vector<std::uint32_t>>(key, "a list of u32");
}
const std::vector<services::addons::AddonState>& Args::addon_states(std::string_view key) const {
    return get<std::vector<services::addons::AddonState>>(key, "a list of AddonState");
}
const services::settings::GameSettings& Args::game_settings(std::string_view key) const {
    return get<services::settings::GameSettings>(key, "GameSettings");
}
const json::Json& Args::json(std::string_view key) const { return get<json::Json>(key, "a JSON value"); }
Channel Args::channel(std::string_view key) const { return get<Channel>(key, "a channel"); }

std::string invalid_args_text(std::string_view key, std::string_view command, std::string_view cause) {
    return fmt::format("invalid args `{}` for command `{}`: {}", key, command, cause);
}

namespace {

// A new kind counts as read from the payload unless it is listed here. It then also needs a case
// in convert, or it decodes to the empty alternative and its accessor throws.
bool reads_payload(ArgKind kind) {
    switch (kind) {
        case ArgKind::AppHandle:
        case ArgKind::PendingUpdate:
        case ArgKind::UpdateDeferred:
        case ArgKind::P2PState:
            return false;
        default:
            return true;
    }
}

// "__CHANNEL__:7" gives 7. A text shorter than the prefix just fails the comparison, since substr
// clamps the length.
std::optional<std::uint32_t> parse_channel_id(std::string_view text) {
    if (text.substr(0, kChannelPrefix.size()) != kChannelPrefix) return std::nullopt;
    auto digits = text.substr(kChannelPrefix.size());
    if (digits.empty()) return std::nullopt;
    std::uint32_t id = 0;
    auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), id);
    // Requiring the parse to reach the end rejects "7x". Signs and spaces fail as well, and
    // 4294967296 fails as out of range.
    if (ec != std::errc{} || ptr != digits.data() + digits.size()) return std::nullopt;
    return id;
}

// Converts a present value; throws json::ReadError with the cause.
Args::Value convert(ArgKind kind, const json::Json& v) {
    using json::read;
    // Each case names its alternative with in_place_type, because several alternatives can be
    // built from the same value and the accessors depend on which one is held.
    switch (kind) {
        case ArgKind::String:
            return Args::Value(std::in_place_type<std::string>, read<std::string>(v));
        case ArgKind::OptionalString:
            return Args::Value(std::in_place_type<std::optional<std::string>>, read<std::optional<std::string>>(v));
        case ArgKind::U32:
            return Args::Value(std::in_place_type<std::uint32_t>, read<std::uint32_t>(v));
        case ArgKind::Bool:
            return Args::Value(std::in_place_type<bool>, read<bool>(v));
        case ArgKind::OptionalBool:
            return Args::Value(std::in_place_type<std::optional<bool>>, read<std::optional<bool>>(v));
        case ArgKind::U32List:
            return Args::Value(std::in_place_type<std::vector<std::uint32_t>>, read<std::vector<std::uint32_t>>(v));
        case ArgKind::AddonStateList:
            return Args::Value(std::in_place_type<std::vector<services::addons::AddonState>>,
                               read<std::vector<services::addons::AddonState>>(v));
        case ArgKind::GameSettings:
            return Args::Value(std::in_place_type<services::settings::GameSettings>,
                               read<services::settings::GameSettings>(v));
        // A JSON null that is present passes through as a value; only a missing key is an error
        // for this kind.
        case ArgKind::AnyJson:
            return Args::Value(std::in_place_type<json::Json>, v);
        case ArgKind::Channel: {
            auto text = read<std::string>(v);
            auto id = parse_channel_id(text);
            // Thrown rather than returned, so that decode_argument wraps it with the key and
            // command like any other read failure.
            if (!id)
                throw json::ReadError(fmt::format("invalid channel value `{}`, expected a string in the `{}ID` format",
                                                  text, kChannelPrefix));
            return Args::Value(std::in_place_type<Channel>, Channel{*id});
        }
        default:
            return Args::Value{};
    }
}

}  // namespace

Result<Args::Value> decode_argument(std::string_view command, const ArgSignature& sig, const Payload& payload) {
    // The empty alternative only marks that the payload was not consulted, so these kinds succeed
    // even with a raw byte body.
    if (!reads_payload(sig.kind)) return Args::Value{};
    // Checked before the optional kinds get their defaults, so a byte body is an error for them
    // too.
    if (std::holds_alternative<RawBytes>(payload))
        return err(invalid_args_text(
            sig.key, command,
            fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload", command,
                        sig.key)));
    const auto& object = std::get<json::Json>(payload);
    const json::Json* value = nullptr;
    // A payload that is not an object, such as an array, is treated as having no keys: optional
    // kinds become empty and the rest report a missing key.
    if (object.is_object()) {
        auto it = object.find(std::string(sig.key));
        if (it != object.end()) value = &*it;
    }
    if (!value) {
        // The empty optional is stored under its own type so that optional_string() finds it; the
        // variant's default alternative would make that accessor throw.
        if (sig.kind == ArgKind::OptionalString)
            return Args::Value(std::in_place_type<std::optional<std::string>>, std::nullopt);
        if (sig.kind == ArgKind::OptionalBool) return Args::Value(std::in_place_type<std::optional<bool>>, std::nullopt);
        return err(invalid_args_text(sig.key, command,
                                     fmt::format("command {} missing required key {}", command, sig.key)));
    }
    try {
        // A null under an optional key arrives here, since only absence is handled above.
        // Exceptions other than ReadError pass through to the caller.
        return convert(sig.kind, *value);
    } catch (const json::ReadError& e) {
        return err(invalid_args_text(sig.key, command, e.what()));
    }
}

}  // namespace cvx::app
