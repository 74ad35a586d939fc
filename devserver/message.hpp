#pragma once
// The request and response records that route handlers see. They carry no
// network type, so that routes are plain C++ and only server.cpp knows Beast.
#include <cstdint>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "devserver/faults.hpp"

namespace cvx::devserver {

// Which of the two listeners a request reached.
enum class HostKind { Api, Download };
std::string_view host_name(HostKind host);  // "api", "download"

struct Request {
    HostKind host = HostKind::Api;
    std::string method;  // "GET", "POST", ...
    std::string target;  // as sent: path and query
    std::string path;    // target without the query
    std::string query;   // after "?", without it
    std::vector<std::pair<std::string, std::string>> headers;  // names in lower case
    std::string body;
    // The address the request came from, such as "127.0.0.1".
    std::string remote_address;
    // For a prefix route: the part of `path` after the prefix.
    std::string rest;
    // The fault the script picked for this request, when there is one. The
    // server applies the transport faults itself; handlers only look at the
    // kinds that change content (signatures, manifests).
    std::optional<Fault> fault;

    // Case-insensitive lookup; the first header of that name.
    std::optional<std::string_view> header(std::string_view name) const;
};

struct Response {
    int status = 200;
    std::string content_type = "application/json";
    std::vector<std::pair<std::string, std::string>> headers;
    // The body: either owned text, or bytes shared with the release (chunks
    // are served without a copy unless a fault has to change them).
    std::string body;
    std::shared_ptr<const std::string> shared_body;
    // Sent without Content-Length: the body ends when the connection closes.
    bool close_delimited = false;
    // Sent only after this long (a service far away); the connection's
    // other requests wait meanwhile, the server's threads do not.
    std::chrono::milliseconds delay{0};

    std::string_view body_view() const { return shared_body ? std::string_view(*shared_body) : body; }
    // Makes the body owned, so that it can be changed.
    std::string& own_body();

    static Response json(int status, const nlohmann::ordered_json& value);
    static Response text(int status, std::string text, std::string content_type = "text/plain");
    static Response bytes(std::shared_ptr<const std::string> data);
    static Response bytes(std::string data);
    // {"error": message}
    static Response error(int status, std::string_view message);
};

}  // namespace cvx::devserver
