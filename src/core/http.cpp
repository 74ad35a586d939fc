#include "core/http.hpp"

#include <cstdio>
#include <exception>
#include <mutex>

#include <curl/curl.h>
#include <fmt/format.h>

namespace cvx::http {

namespace {

constexpr long kBufferSize = 512 * 1024;
constexpr long kMaxRedirects = 10;

void global_init() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
        s.remove_suffix(1);
    return s;
}

struct SlistDeleter {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// What the C callbacks of one transfer share with the caller.
struct Transfer {
    CURL* curl = nullptr;
    const std::function<bool(long)>* on_headers = nullptr;
    const std::function<bool(std::string_view)>* on_data = nullptr;
    Headers headers;
    // Where the final headers are shown to the caller while the body streams.
    Headers* published = nullptr;
    bool headers_delivered = false;
    bool stopped = false;
    std::exception_ptr failure;

    const std::function<bool()>* stop_when = nullptr;
    // Stall watch: when bytes last moved, and how many had moved then.
    std::optional<std::chrono::milliseconds> stall_limit;
    std::chrono::steady_clock::time_point last_progress = std::chrono::steady_clock::now();
    curl_off_t moved = 0;
    bool stalled = false;

    long status() const {
        long code = 0;
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &code);
        return code;
    }

    bool has_header(std::string_view name) const {
        for (const auto& [k, v] : headers)
            if (iequals(k, name)) return true;
        return false;
    }

    // Normally called at the end of the final header block; the first body
    // block and the end of the transfer are fallbacks (libcurl passes on no
    // body of an interim or followed response).
    bool deliver_headers() {
        headers_delivered = true;
        if (published) *published = headers;
        return (*on_headers)(status());
    }
};

// libcurl calls it often while bytes move, and about once a second while
// none do; a transfer fails once nothing has moved for the stall limit, and
// stops when the caller no longer wants it.
int progress_callback(void* user, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t ulnow) {
    auto* t = static_cast<Transfer*>(user);
    try {
        if (t->stop_when && *t->stop_when && (*t->stop_when)()) {
            t->stopped = true;
            return 1;
        }
    } catch (...) {
        t->failure = std::current_exception();
        return 1;
    }
    if (!t->stall_limit) return 0;
    auto now = std::chrono::steady_clock::now();
    if (dlnow + ulnow != t->moved) {
        t->moved = dlnow + ulnow;
        t->last_progress = now;
        return 0;
    }
    if (now - t->last_progress >= *t->stall_limit) {
        t->stalled = true;
        return 1;
    }
    return 0;
}

std::string stall_text(std::chrono::milliseconds limit) {
    if (limit.count() % 1000 == 0) return fmt::format("Transfer stalled: nothing received for {} s", limit.count() / 1000);
    return fmt::format("Transfer stalled: nothing received for {} ms", limit.count());
}

size_t header_callback(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    std::string_view line(data, size * count);
    try {
        if (line.substr(0, 5) == "HTTP/") {
            t->headers.clear();  // a new response: interim or redirect headers are dropped
        } else if (trim(line).empty()) {
            // End of a header block. It is the final response unless it is
            // interim (1xx) or a redirect that libcurl is about to follow.
            long status = t->status();
            bool followed = status >= 300 && status <= 399 && t->has_header("Location");
            if (!t->headers_delivered && status >= 200 && !followed && !t->deliver_headers()) {
                t->stopped = true;
                return 0;
            }
        } else {
            auto colon = line.find(':');
            if (colon != std::string_view::npos && colon > 0)
                t->headers.emplace_back(std::string(trim(line.substr(0, colon))),
                                        std::string(trim(line.substr(colon + 1))));
        }
    } catch (...) {
        t->failure = std::current_exception();
        return 0;
    }
    return size * count;
}

size_t write_callback(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const size_t n = size * count;
    try {
        if (!t->headers_delivered && !t->deliver_headers()) {
            t->stopped = true;
            return 0;
        }
        if (!(*t->on_data)(std::string_view(data, n))) {
            t->stopped = true;
            return 0;
        }
    } catch (...) {
        t->failure = std::current_exception();
        return 0;
    }
    return n;
}

}  // namespace

const char* reason_phrase(long code) {
    switch (code) {
        case 100: return "Continue";
        case 101: return "Switching Protocols";
        case 102: return "Processing";
        case 103: return "Early Hints";
        case 200: return "OK";
        case 201: return "Created";
        case 202: return "Accepted";
        case 203: return "Non-Authoritative Information";
        case 204: return "No Content";
        case 205: return "Reset Content";
        case 206: return "Partial Content";
        case 207: return "Multi-Status";
        case 208: return "Already Reported";
        case 226: return "IM Used";
        case 300: return "Multiple Choices";
        case 301: return "Moved Permanently";
        case 302: return "Found";
        case 303: return "See Other";
        case 304: return "Not Modified";
        case 305: return "Use Proxy";
        case 307: return "Temporary Redirect";
        case 308: return "Permanent Redirect";
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 402: return "Payment Required";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 406: return "Not Acceptable";
        case 407: return "Proxy Authentication Required";
        case 408: return "Request Timeout";
        case 409: return "Conflict";
        case 410: return "Gone";
        case 411: return "Length Required";
        case 412: return "Precondition Failed";
        case 413: return "Payload Too Large";
        case 414: return "URI Too Long";
        case 415: return "Unsupported Media Type";
        case 416: return "Range Not Satisfiable";
        case 417: return "Expectation Failed";
        case 418: return "I'm a teapot";
        case 421: return "Misdirected Request";
        case 422: return "Unprocessable Entity";
        case 423: return "Locked";
        case 424: return "Failed Dependency";
        case 425: return "Too Early";
        case 426: return "Upgrade Required";
        case 428: return "Precondition Required";
        case 429: return "Too Many Requests";
        case 431: return "Request Header Fields Too Large";
        case 451: return "Unavailable For Legal Reasons";
        case 500: return "Internal Server Error";
        case 501: return "Not Implemented";
        case 502: return "Bad Gateway";
        case 503: return "Service Unavailable";
        case 504: return "Gateway Timeout";
        case 505: return "HTTP Version Not Supported";
        case 506: return "Variant Also Negotiates";
        case 507: return "Insufficient Storage";
        case 508: return "Loop Detected";
        case 510: return "Not Extended";
        case 511: return "Network Authentication Required";
        default: return nullptr;
    }
}

std::string status_text(long code) {
    const char* phrase = reason_phrase(code);
    return fmt::format("{} {}", code, phrase ? phrase : "<unknown status code>");
}

std::optional<std::string> find_header(const Headers& headers, std::string_view name) {
    for (const auto& [k, v] : headers)
        if (iequals(k, name)) return v;
    return std::nullopt;
}

std::optional<std::string> Response::header(std::string_view name) const { return find_header(headers, name); }

struct Client::Impl {
    CURL* curl = nullptr;
    char error_buffer[CURL_ERROR_SIZE] = {};
    Headers last_headers;

    ~Impl() {
        if (curl) curl_easy_cleanup(curl);
    }
};

Client::Client(Options options, std::unique_ptr<Impl> impl) : options_(std::move(options)), impl_(std::move(impl)) {}

Client::~Client() = default;

const Headers& Client::last_response_headers() const { return impl_->last_headers; }

Result<std::unique_ptr<Client>> Client::create(Options options) {
    global_init();
    if (!options.ca_file.empty()) {
        // Checked here so that a bad bundle fails the client, not each request.
        std::FILE* f = std::fopen(options.ca_file.c_str(), "rb");
        if (!f) return err(fmt::format("cannot read CA file {}", options.ca_file));
        std::fclose(f);
    }
    auto impl = std::make_unique<Impl>();
    impl->curl = curl_easy_init();
    if (!impl->curl) return err("the HTTP library could not create a connection handle");
    return std::unique_ptr<Client>(new Client(std::move(options), std::move(impl)));
}

Result<Response> Client::send(const Request& request) {
    Response response;
    std::function<bool(long)> on_headers = [](long) { return true; };
    std::function<bool(std::string_view)> on_data = [&](std::string_view block) {
        response.body.append(block);
        return true;
    };
    auto status = stream(request, on_headers, on_data);
    if (!status) return err(status.error());
    response.status = *status;
    response.headers = std::move(impl_->last_headers);
    return response;
}

Result<long> Client::stream(const Request& request, const std::function<bool(long status)>& on_headers,
                            const std::function<bool(std::string_view block)>& on_data) {
    CURL* c = impl_->curl;
    // A reset clears the options of the previous request but keeps the
    // connection cache and TLS sessions, which is what the reuse is for.
    curl_easy_reset(c);
    impl_->error_buffer[0] = '\0';
    impl_->last_headers.clear();

    Transfer t;
    t.curl = c;
    t.on_headers = &on_headers;
    t.on_data = &on_data;
    t.published = &impl_->last_headers;

    curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, impl_->error_buffer);
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(c, CURLOPT_MAXREDIRS, kMaxRedirects);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!options_.ca_file.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, options_.ca_file.c_str());
    curl_easy_setopt(c, CURLOPT_BUFFERSIZE, kBufferSize);
    curl_easy_setopt(c, CURLOPT_TCP_NODELAY, 1L);
    curl_easy_setopt(c, CURLOPT_TCP_KEEPALIVE, 1L);
    // Proxies from the environment are not used: the launcher talks to its
    // own hosts directly, and loopback tests must not be diverted.
    curl_easy_setopt(c, CURLOPT_PROXY, "");

    auto timeout = request.timeout ? request.timeout : options_.timeout;
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, timeout ? static_cast<long>(timeout->count()) : 0L);
    if (options_.connect_timeout)
        curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options_.connect_timeout->count()));
    if (options_.stall_limit || request.stop_when) {
        t.stall_limit = options_.stall_limit;
        if (request.stop_when) t.stop_when = &request.stop_when;
        curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, progress_callback);
        curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);
        curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    }

    const std::string& method = request.method;
    if (method == "GET" && !request.body) {
        curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
    } else if (method == "HEAD") {
        curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
    } else {
        if (method != "POST") curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
        if (request.body) {
            curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
            curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.body->data());
        } else if (method == "POST") {
            curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
            curl_easy_setopt(c, CURLOPT_POSTFIELDS, "");
        }
    }

    std::unique_ptr<curl_slist, SlistDeleter> header_list;
    auto append = [&](const std::string& line) {
        curl_slist* next = curl_slist_append(header_list.get(), line.c_str());
        if (!next) throw std::bad_alloc();
        (void)header_list.release();
        header_list.reset(next);
    };
    for (const auto& [name, value] : request.headers)
        append(value.empty() ? name + ";" : name + ": " + value);
    // A body is sent at once, without waiting for "100 Continue".
    if (request.body) append("Expect:");
    if (header_list) curl_easy_setopt(c, CURLOPT_HTTPHEADER, header_list.get());

    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, header_callback);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, write_callback);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);

    CURLcode rc = curl_easy_perform(c);
    impl_->last_headers = std::move(t.headers);
    if (t.failure) std::rethrow_exception(t.failure);
    if (rc == CURLE_OK) {
        if (!t.headers_delivered) t.deliver_headers();
        return t.status();
    }
    if (t.stopped) return t.status();
    if (t.stalled) return err(stall_text(*t.stall_limit));

    std::string detail = std::string(trim(impl_->error_buffer));
    if (detail.empty()) return err(curl_easy_strerror(rc));
    return err(fmt::format("{}: {}", curl_easy_strerror(rc), detail));
}

}  // namespace cvx::http
