#pragma once
// A small scriptable HTTP/1.1 server on 127.0.0.1 for tests: handlers per
// path, and replies that can stall, stream in pieces, or cut the connection.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace cvx::test {

struct TestCertificates;

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// One request as the server received it.
struct HttpExchange {
    std::string method;
    std::string target;  // path and query
    std::string path;    // target without the query
    HeaderList headers;
    std::string body;
    std::size_t connection = 0;  // which accepted connection carried it (1, 2, ...)

    std::optional<std::string> header(std::string_view name) const;
};

struct HttpReply {
    int status = 200;
    // Written after the code on the status line; empty writes nothing there.
    std::string reason = "OK";
    HeaderList headers;
    // The body, sent in these pieces (one piece when only `body` is set).
    std::string body;
    std::vector<std::string> pieces;
    // Called on the server's thread before each piece after the first; a test
    // can hold the rest of the body back until its client saw the first part.
    std::function<void(std::size_t piece)> before_piece;
    // Read the request, then answer nothing until the server stops.
    bool stall = false;
    // Send the headers (with the full length) and this many body bytes, then
    // stall until the server stops.
    std::optional<std::size_t> stall_after_bytes;
    // Send the headers (with the full length) and this many body bytes, then
    // close the connection.
    std::optional<std::size_t> cut_after_bytes;
    // Close the connection after this reply.
    bool close = false;
    // A body made piece by piece, for bodies too large to hold or without
    // end: called for each next piece until it returns false or the client
    // goes away. Without `stated_length` no length is sent and the end of the
    // body is the end of the connection.
    std::function<bool(std::string& piece)> produce;
    std::optional<std::uint64_t> stated_length;

    static HttpReply text(int status, std::string reason, std::string body);
};

using HttpHandler = std::function<HttpReply(const HttpExchange&)>;

class HttpTestServer {
public:
    // Binds 127.0.0.1 (or the loopback address given, such as 127.0.0.2, a
    // host of its own) on a free port and starts serving at once.
    HttpTestServer();
    explicit HttpTestServer(std::string address);
    // The same over TLS with the given server certificate.
    explicit HttpTestServer(const TestCertificates& tls, std::string address = "127.0.0.1");
    ~HttpTestServer();  // releases stalled replies and closes every connection
    HttpTestServer(const HttpTestServer&) = delete;
    HttpTestServer& operator=(const HttpTestServer&) = delete;

    unsigned short port() const;
    // "http://<address>:<port><path>" ("https://" with TLS)
    std::string url(std::string_view path) const;

    // Exact path match (the query is ignored); unknown paths get 404.
    void on(const std::string& path, HttpHandler handler);

    std::vector<HttpExchange> requests() const;
    std::size_t connections() const;

private:
    HttpTestServer(const TestCertificates* tls, std::string address);
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace cvx::test
