/*
 * Builds responses and looks up request headers for the route handlers. The factories fill either
 * the owned body or the shared one, and body_view picks the shared bytes when both could apply.
 */
#include "devserver/message.hpp"

#include "devserver/text.hpp"

namespace cvx::devserver {

std::string_view host_name(HostKind host) { return host == HostKind::Api ? "api" : "download"; }

std::optional<std::string_view> Request::header(std::string_view name) const {
    for (const auto& [k, v] : headers)
        if (iequals(k, name)) return std::string_view(v);
    return std::nullopt;
}

std::string& Response::own_body() {
    // The pointer has to go once its bytes are copied: body_view prefers it, so later changes to
    // the body would not show there.
    if (shared_body) {
        body = *shared_body;
        shared_body.reset();
    }
    return body;
}

Response Response::json(int status, const nlohmann::ordered_json& value) {
    Response r;
    r.status = status;
    // Bytes that are not valid UTF-8 come out as U+FFFD; the default handler would throw.
    r.body = value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    return r;
}

Response Response::text(int status, std::string text, std::string content_type) {
    Response r;
    r.status = status;
    r.content_type = std::move(content_type);
    r.body = std::move(text);
    return r;
}

Response Response::bytes(std::shared_ptr<const std::string> data) {
    Response r;
    r.content_type = "application/octet-stream";
    r.shared_body = std::move(data);
    return r;
}

Response Response::bytes(std::string data) {
    Response r;
    r.content_type = "application/octet-stream";
    r.body = std::move(data);
    return r;
}

Response Response::error(int status, std::string_view message) {
    return json(status, nlohmann::ordered_json{{"error", message}});
}

}  // namespace cvx::devserver
