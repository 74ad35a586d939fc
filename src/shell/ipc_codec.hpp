#pragma once
// The JSON messages between the page and the launcher, the same on every
// transport (the web view's message handler, the loopback WebSocket).
//   page -> host: {"t":"invoke","id":N,"cmd":NAME,"args":{...}}
//   host -> page: {"t":"reply","id":N,"ok":true,"value":V}
//                 {"t":"reply","id":N,"ok":false,"error":TEXT}
//                 {"t":"event","id":LISTENER,"event":NAME,"payload":V}
//                 {"t":"channel","id":CHANNEL,"message":V}
// The host sends what it has queued for the page at once: one message, or
// several in their order as one array.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"

namespace cvx::shell::ipc {

struct InvokeMessage {
    json::Json id;  // an integer, echoed as given
    std::string cmd;
    // Any JSON value; {} when the message has none. Whatever is not an
    // object holds no keys, so every required argument is missing.
    json::Json args;
};

struct DecodeFailure {
    std::string error;
    // The call's id when it could be read, so that the page gets its answer.
    std::optional<json::Json> id;
};

// Either the message, or why it is not one.
struct Decoded {
    std::optional<InvokeMessage> message;
    DecodeFailure failure;
};

// Every message whose id can be read gets an answer, also one that cannot be
// decoded (a repeated key, text after the object, nesting too deep, a lone
// surrogate escape): the failure then carries the id.
Decoded decode_invoke(std::string_view text);

// The top-level "id" of a message, read as far as the text allows: the value
// of the first "id" key of the outer object when it is an integer; none
// otherwise. Nothing after it matters, not even a fault or the text being
// cut short (the beginning of a message over a transport's size limit).
std::optional<json::Json> read_invoke_id(std::string_view text);

std::string encode_reply_ok(const json::Json& id, const json::Json& value);
std::string encode_reply_error(const json::Json& id, std::string_view error);
// `payload` is the payload's compact JSON text, written once for all listeners.
std::string encode_event_text(std::uint32_t listener, std::string_view event, std::string_view payload);
std::string encode_channel(std::uint32_t channel, const json::Json& message);

// Encoded messages sent together: the one message, or the array of them.
std::string encode_batch(const std::vector<std::string>& messages);
// The array of them, whatever their number.
std::string encode_array(const std::vector<std::string>& messages);

}  // namespace cvx::shell::ipc
