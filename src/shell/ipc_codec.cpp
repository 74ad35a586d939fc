#include "shell/ipc_codec.hpp"

#include <fmt/format.h>

namespace cvx::shell::ipc {

namespace {

Decoded failed(std::string error, std::optional<json::Json> id = std::nullopt) {
    Decoded d;
    d.failure = DecodeFailure{std::move(error), std::move(id)};
    return d;
}

}  // namespace

Decoded decode_invoke(std::string_view text) {
    auto parsed = json::parse_strict(text);
    if (!parsed) return failed(fmt::format("invalid IPC message: {}", parsed.error()));
    const json::Json& v = *parsed;
    if (!v.is_object()) return failed("invalid IPC message: not an object");
    std::optional<json::Json> id;
    if (auto it = v.find("id"); it != v.end() && (it->is_number_integer() || it->is_number_unsigned())) id = *it;
    auto t = v.find("t");
    if (t == v.end() || !t->is_string() || *t != "invoke") return failed("invalid IPC message: `t` is not \"invoke\"", id);
    if (!id) return failed("invalid IPC message: `id` is not an integer");
    auto cmd = v.find("cmd");
    if (cmd == v.end() || !cmd->is_string()) return failed("invalid IPC message: `cmd` is not a string", id);
    json::Json args = json::Json::object();
    if (auto a = v.find("args"); a != v.end()) {
        if (!a->is_object()) return failed("invalid IPC message: `args` is not an object", id);
        args = *a;
    }
    Decoded d;
    d.message = InvokeMessage{*id, cmd->get<std::string>(), std::move(args)};
    return d;
}

std::string encode_reply_ok(const json::Json& id, const json::Json& value) {
    json::Json m = json::Json::object();
    m["t"] = "reply";
    m["id"] = id;
    m["ok"] = true;
    m["value"] = value;
    return json::dump_compact(m);
}

std::string encode_reply_error(const json::Json& id, std::string_view error) {
    json::Json m = json::Json::object();
    m["t"] = "reply";
    m["id"] = id;
    m["ok"] = false;
    m["error"] = std::string(error);
    return json::dump_compact(m);
}

std::string encode_event(std::uint32_t listener, std::string_view event, const json::Json& payload) {
    json::Json m = json::Json::object();
    m["t"] = "event";
    m["id"] = listener;
    m["event"] = std::string(event);
    m["payload"] = payload;
    return json::dump_compact(m);
}

std::string encode_channel(std::uint32_t channel, const json::Json& message) {
    json::Json m = json::Json::object();
    m["t"] = "channel";
    m["id"] = channel;
    m["message"] = message;
    return json::dump_compact(m);
}

}  // namespace cvx::shell::ipc
