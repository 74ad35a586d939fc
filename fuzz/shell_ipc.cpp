// What the page sends the launcher: request paths of the embedded interface,
// IPC messages, and the arguments of a command decoded from a message's
// payload. The first byte picks the decoder (and, for arguments, the kind).
#include <cstdint>
#include <string>

#include "app/arguments.hpp"
#include "core/json.hpp"
#include "fuzz_input.hpp"
#include "shell/asset_table.hpp"
#include "shell/ipc_codec.hpp"

namespace {

using cvx::fuzz::check;
namespace app = cvx::app;
namespace ipc = cvx::shell::ipc;
namespace json = cvx::json;

// Every candidate is a key of the table's form: "/" and a path.
void request_path(std::string_view path) {
    for (const auto& key : cvx::shell::map_path(path)) check(key.starts_with('/'), "a lookup key starts with \"/\"");
}

// The launcher's answer to any message is one the page can read, and a
// message the launcher cannot decode is answered whenever its id can be read.
void invoke(std::string_view text) {
    auto decoded = ipc::decode_invoke(text);
    auto id = ipc::read_invoke_id(text);
    check(!id || id->is_number_integer(), "an id read is an integer");
    std::string reply;
    if (decoded.message) {
        check(id && *id == decoded.message->id, "the id read is the message's");
        reply = ipc::encode_reply_ok(decoded.message->id, decoded.message->args);
    } else if (decoded.failure.id) {
        check(id && *id == *decoded.failure.id, "the id read is the one answered");
        reply = ipc::encode_reply_error(*decoded.failure.id, decoded.failure.error);
    } else {
        return;
    }
    check(json::parse_strict(reply).ok(), "a reply is strict JSON");
}

constexpr app::ArgKind kKinds[] = {
    app::ArgKind::String,         app::ArgKind::OptionalString, app::ArgKind::U32,     app::ArgKind::Bool, app::ArgKind::OptionalBool,
    app::ArgKind::U32List,        app::ArgKind::AddonStateList, app::ArgKind::GameSettings,
    app::ArgKind::AnyJson,        app::ArgKind::Channel,        app::ArgKind::AppHandle,
};

// Parts: argument key, payload JSON.
void argument(std::string_view rest, std::uint8_t kind_index) {
    auto [key, payload_text] = cvx::fuzz::split<2>(rest);
    auto payload = json::parse_strict(payload_text);
    if (!payload) return;
    app::ArgSignature sig{key, kKinds[kind_index % std::size(kKinds)]};
    (void)app::decode_argument("fuzz_command", sig, app::Payload(std::move(*payload)));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto in = cvx::fuzz::take_selector(data, size);
    switch (in.selector % 3) {
        case 0: request_path(in.rest); break;
        case 1: invoke(in.rest); break;
        case 2: argument(in.rest, static_cast<std::uint8_t>(in.selector / 3)); break;
    }
    return 0;
}
