#pragma once
// HTTP client over libcurl. One Client owns one connection handle and reuses
// it across requests, so consecutive requests to one host share a kept-alive
// connection and TLS session. A Client is not thread-safe: give each worker
// its own. TLS peer and host verification are always on.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.hpp"

namespace cvx::http {

using Headers = std::vector<std::pair<std::string, std::string>>;

// The time as one transfer's stall watch reads it.
using StallClock = std::function<std::chrono::steady_clock::time_point()>;

struct Options {
    // Bounds a whole request, from connecting to the end of the body. None:
    // no limit.
    std::optional<std::chrono::milliseconds> timeout;
    std::optional<std::chrono::milliseconds> connect_timeout;
    // A transfer during which nothing moves for this long fails with
    // "Transfer stalled: nothing received for {}", however much time the
    // total timeout would still allow. Noticed to within about a second.
    std::optional<std::chrono::milliseconds> stall_limit;
    // Makes the clock that times the stall of one transfer, once for each
    // transfer, so that a test can move the time of a transfer it holds
    // alone. Empty: the steady clock.
    std::function<StallClock()> stall_clocks;
    // A CA bundle to trust instead of the system's (tests with their own CA).
    std::string ca_file;
};

// How a request follows redirects. Neither way follows one from https to
// http (that is a failure), and neither sends the service's keys or the
// player's token (X-API-Key, X-Launcher-Key, Authorization) to an origin
// (scheme, host and port) other than the one asked for.
enum class Redirects {
    // Followed to any origin; the keys are left out from the first hop
    // that leaves the origin asked for on.
    FollowWithoutKeys,
    // Followed within the origin asked for; a redirect to another one is the
    // answer, as it came.
    SameOrigin,
};

// What a request fails with when no connection to its host could be made:
// the name does not resolve, nothing takes the connection, or it is not
// taken in time. These hosts are the service's, and the words are the ones a
// player can act on; libcurl's own account of it, which names the address
// and the system's reason, goes to the log, once for each host until a
// request reaches it again.
inline constexpr const char* kUnreachableText = "cannot reach the Corvantis service; check your internet connection";

// The most of a body that send() holds. The service's answers that are read
// whole (JSON of a few KB to a few MB) stay far below it; a host that sends
// more, or never ends, costs the launcher no more than this.
inline constexpr std::uint64_t kMaxBodyBytes = 16ull * 1024 * 1024;

struct Request {
    std::string method = "GET";
    std::string url;
    Headers headers;
    std::optional<std::string> body;
    // Replaces the client's total timeout for this request only.
    std::optional<std::chrono::milliseconds> timeout;
    // send() gives up a body larger than this, stated or sent, before more of
    // it is held, and fails with "the answer is larger than the {} allowed".
    // stream() leaves the bound to its caller.
    std::uint64_t max_body = kMaxBodyBytes;
    Redirects redirects = Redirects::FollowWithoutKeys;
    // Asked while the transfer runs, also while no byte moves (to within
    // about a second); true stops it as a callback of stream() returning
    // false does.
    std::function<bool()> stop_when;
};

struct Response {
    long status = 0;
    Headers headers;  // of the final response, in the order received
    std::string body;

    // First header of that name, compared without regard to ASCII case.
    std::optional<std::string> header(std::string_view name) const;
};

// The first header of that name, compared without regard to ASCII case.
std::optional<std::string> find_header(const Headers& headers, std::string_view name);

// "404 Not Found"; "599 <unknown status code>" for a code without a standard phrase.
std::string status_text(long code);
// The standard reason phrase, or nullptr.
const char* reason_phrase(long code);

class Client;

// The Content-Length value as a byte count; none unless it is a plain
// decimal number.
std::optional<std::uint64_t> parse_content_length(std::string_view value);

// "64 MiB" for whole mebibytes, "1000 bytes" otherwise.
std::string size_text(std::uint64_t bytes);

// An answer whose body is wanted only when it succeeded.
struct SuccessfulRead {
    long status = 0;  // 0: no answer came
    std::string body;  // the whole body, for a status in 200..299
    // Why the answer or its body could not be had: the client's text, or
    // "the answer is larger than the {} allowed".
    std::optional<std::string> failure;
    // The failure is that the body was larger than allowed.
    bool too_large = false;
};

// Sends the request; for a status in 200..299 reads the body whole if it is
// at most the request's `max_body`, for any other status reads none of it. A
// body larger than that, stated or sent, is given up before more of it is
// held. The body is held once, sized from the stated length when there is one.
SuccessfulRead read_successful(Client& client, const Request& request);

class Client {
public:
    // Fails when the handle cannot be made or the CA file cannot be read; the
    // error is the description alone (callers add their own context).
    static Result<std::unique_ptr<Client>> create(Options options = {});
    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    // Sends the request and reads the whole response, whatever its status,
    // up to the request's `max_body`.
    // Redirects are followed as the request says (at most 10, to http and
    // https only); the timeout bounds them all together.
    Result<Response> send(const Request& request);

    // Sends the request and hands the body over in blocks as it arrives.
    // `on_headers` is called once with the final status, before any body
    // block (also when the body is empty); returning false skips the body.
    // `on_data` returning false stops the transfer. In both cases the result
    // is still the status: the caller knows why it stopped. A failure while
    // connecting or sending is reported before `on_headers` is ever called, so
    // a caller can tell a failed send from a broken body.
    Result<long> stream(const Request& request, const std::function<bool(long status)>& on_headers,
                        const std::function<bool(std::string_view block)>& on_data);

    // Headers of the final response of the last request made; during
    // stream(), those of the response at hand from `on_headers` on.
    const Headers& last_response_headers() const;

    const Options& options() const { return options_; }

private:
    struct Impl;
    explicit Client(Options options, std::unique_ptr<Impl> impl);

    Options options_;
    std::unique_ptr<Impl> impl_;
};

}  // namespace cvx::http
