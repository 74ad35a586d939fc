/*
 * Translates between the JSON text of the transports and the launcher's invoke messages, replies,
 * events and channel messages. Decoding parses the whole text strictly and then checks the fields
 * one after the other; when the parse fails, a second, tolerant walk looks only for the call's id,
 * so that the failure can still be answered. The encoders each give one JSON object as text, and
 * the batch functions join such texts without parsing them again. No state is kept between calls.
 */
#include "shell/ipc_codec.hpp"

#include <fmt/format.h>

namespace cvx::shell::ipc {

namespace {

Decoded failed(std::string error, std::optional<json::Json> id = std::nullopt) {
    Decoded d;
    d.failure = DecodeFailure{std::move(error), std::move(id)};
    return d;
}

// Walks the message's events without building it, so that neither depth nor
// size costs anything, and stops at the outer object's first "id".
class IdReader {
public:
    using J = json::Json;

    std::optional<J> id;

    bool null() { return scalar(std::nullopt); }
    bool boolean(bool) { return scalar(std::nullopt); }
    bool number_integer(J::number_integer_t v) { return scalar(J(v)); }
    bool number_unsigned(J::number_unsigned_t v) { return scalar(J(v)); }
    bool number_float(J::number_float_t, const J::string_t&) { return scalar(std::nullopt); }
    bool string(J::string_t&) { return scalar(std::nullopt); }
    bool binary(J::binary_t&) { return scalar(std::nullopt); }
    bool start_object(std::size_t) {
        if (!container()) return false;
        ++depth_;
        return true;
    }
    bool end_object() {
        --depth_;
        // False at the outer object's closing brace stops the parser, so text after the object is
        // not read.
        return depth_ > 0;
    }
    bool start_array(std::size_t) {
        // An outer array is no message.
        if (depth_ == 0 || !container()) return false;
        ++depth_;
        return true;
    }
    bool end_array() {
        --depth_;
        return true;
    }
    bool key(J::string_t& k) {
        // Keys of nested objects leave the flag alone: {"args":{"id":7},"id":3} gives 3.
        if (depth_ == 1) id_next_ = k == "id";
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

private:
    // A value of the outer object's "id" key ends the walk either way.
    bool scalar(std::optional<J> value) {
        // Returning false stops the parser. A scalar outside any object does so too, as it is no
        // message.
        if (depth_ != 1 || !id_next_) return depth_ > 0;
        if (value) id = std::move(value);
        return false;
    }
    bool container() { return depth_ != 1 || !id_next_; }

    int depth_ = 0;
    bool id_next_ = false;
};

}  // namespace

std::optional<json::Json> read_invoke_id(std::string_view text) {
    IdReader reader;
    // The result is ignored, since a walk that found the id also ends with false.
    json::Json::sax_parse(text, &reader, json::Json::input_format_t::json, /*strict=*/false);
    return reader.id;
}

Decoded decode_invoke(std::string_view text) {
    auto parsed = json::parse_strict(text);
    if (!parsed) return failed(fmt::format("invalid IPC message: {}", parsed.error()), read_invoke_id(text));
    const json::Json& v = *parsed;
    if (!v.is_object()) return failed("invalid IPC message: not an object");
    std::optional<json::Json> id;
    // Read before the other checks, so that their failures can carry it. An id of 1.5 or "7" is no
    // integer and leaves it empty.
    if (auto it = v.find("id"); it != v.end() && (it->is_number_integer() || it->is_number_unsigned())) id = *it;
    auto t = v.find("t");
    if (t == v.end() || !t->is_string() || *t != "invoke") return failed("invalid IPC message: `t` is not \"invoke\"", id);
    if (!id) return failed("invalid IPC message: `id` is not an integer");
    auto cmd = v.find("cmd");
    if (cmd == v.end() || !cmd->is_string()) return failed("invalid IPC message: `cmd` is not a string", id);
    json::Json args = json::Json::object();
    if (auto a = v.find("args"); a != v.end()) args = *a;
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

std::string encode_event_text(std::uint32_t listener, std::string_view event, std::string_view payload) {
    // The payload goes in unchanged and must be valid JSON already; only the event name is quoted
    // and escaped here. Doubled braces stand for single ones in fmt.
    return fmt::format(R"({{"t":"event","id":{},"event":{},"payload":{}}})", listener,
                       json::dump_compact(json::Json(std::string(event))), payload);
}

std::string encode_channel(std::uint32_t channel, const json::Json& message) {
    json::Json m = json::Json::object();
    m["t"] = "channel";
    m["id"] = channel;
    m["message"] = message;
    return json::dump_compact(m);
}

std::string encode_batch(const std::vector<std::string>& messages) {
    // One message goes out bare, and a reader tells it from a batch by the missing '['. An empty
    // list gives "[]".
    return messages.size() == 1 ? messages.front() : encode_array(messages);
}

std::string encode_array(const std::vector<std::string>& messages) {
    // Two brackets and one comma per message, one byte more than needed: texts of 10 and 20 bytes
    // reserve 34 and fill 33.
    std::size_t size = 2 + messages.size();
    for (const auto& m : messages) size += m.size();
    std::string out;
    out.reserve(size);
    out += '[';
    for (const auto& m : messages) {
        if (out.size() > 1) out += ',';
        out += m;
    }
    out += ']';
    return out;
}

}  // namespace cvx::shell::ipc
