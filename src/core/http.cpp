#include "core/http.hpp"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstdio>
#include <exception>
#include <mutex>
#include <set>

#include <curl/curl.h>
#include <fmt/format.h>

#include "core/log.hpp"

namespace cvx::http {

namespace {

constexpr const char* kTarget = "app_lib::core::http";

constexpr long kBufferSize = 512 * 1024;
constexpr int kMaxRedirects = 10;
// A redirect's own body is read and dropped up to this much (so that the
// connection can serve the next hop); beyond it the connection is given up.
constexpr std::size_t kMaxRedirectBody = 64 * 1024;
// Headers that carry the service's keys and the player's token: they go to
// the origin a request was made for and nowhere else.
constexpr std::string_view kKeyHeaders[] = {"X-API-Key", "X-Launcher-Key", "Authorization"};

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

struct UrlDeleter {
    void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using UrlHandle = std::unique_ptr<CURLU, UrlDeleter>;

std::optional<std::string> url_part(CURLU* url, CURLUPart part, unsigned flags = 0) {
    char* out = nullptr;
    if (curl_url_get(url, part, &out, flags) != CURLUE_OK || !out) return std::nullopt;
    std::string text(out);
    curl_free(out);
    return text;
}

// Scheme, host and port (the scheme's own when none is written); hosts
// compared without regard to case.
struct Origin {
    std::string scheme;
    std::string host;
    std::string port;

    bool operator==(const Origin& o) const { return scheme == o.scheme && iequals(host, o.host) && port == o.port; }
};

std::optional<Origin> origin_of(const std::string& url) {
    UrlHandle h(curl_url());
    if (!h || curl_url_set(h.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return std::nullopt;
    auto scheme = url_part(h.get(), CURLUPART_SCHEME);
    auto host = url_part(h.get(), CURLUPART_HOST);
    auto port = url_part(h.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
    if (!scheme || !host || !port) return std::nullopt;
    return Origin{*scheme, *host, *port};
}

// `location` read against the address that answered with it.
std::optional<std::string> resolve(const std::string& base, const std::string& location) {
    UrlHandle h(curl_url());
    if (!h || curl_url_set(h.get(), CURLUPART_URL, base.c_str(), 0) != CURLUE_OK) return std::nullopt;
    if (curl_url_set(h.get(), CURLUPART_URL, location.c_str(), 0) != CURLUE_OK) return std::nullopt;
    return url_part(h.get(), CURLUPART_URL);
}

bool is_followed_status(long status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// The hosts a request could not reach, each logged once until one reaches it
// again: a run that tries hundreds of chunks against a host that is down
// would otherwise fill the log with one line.
class UnreachableHosts {
public:
    // "scheme://host:port" of an address, or the address itself.
    static std::string host_of(const std::string& url) {
        auto o = origin_of(url);
        return o ? fmt::format("{}://{}:{}", o->scheme, o->host, o->port) : url;
    }
    // True the first time the host is found out of reach.
    bool first(const std::string& host) {
        std::lock_guard lock(mu_);
        bool fresh = hosts_.insert(host).second;
        any_.store(true);
        return fresh;
    }
    // A request to `url` reached its host.
    void reached(const std::string& url) {
        if (!any_.load()) return;
        const std::string host = host_of(url);
        std::lock_guard lock(mu_);
        hosts_.erase(host);
        any_.store(!hosts_.empty());
    }

private:
    std::mutex mu_;
    std::set<std::string> hosts_;
    std::atomic<bool> any_{false};
};

UnreachableHosts& unreachable_hosts() {
    static UnreachableHosts hosts;
    return hosts;
}

// One request as it goes out: the first, or one a redirect leads to.
struct Hop {
    std::string url;
    std::string method;
    std::optional<std::string> body;
    Headers headers;
    const std::function<bool()>* stop_when = nullptr;
};

// What a redirect leads to: the next hop's address, the 3xx as the answer,
// or a failure.
struct RedirectDecision {
    enum class Kind { Follow, Answer, Refuse } kind = Kind::Answer;
    std::string text;  // the address to follow, or the failure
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

    // Judges a redirect's Location; the body of one followed is dropped.
    const std::function<RedirectDecision(const std::string& location)>* on_redirect = nullptr;
    std::optional<std::string> follow_to;
    std::optional<std::string> refused;
    std::size_t dropped = 0;

    const std::function<bool()>* stop_when = nullptr;

    // Stall watch: when bytes last moved, and how many had moved then.
    std::optional<std::chrono::milliseconds> stall_limit;
    StallClock clock;  // empty: the steady clock
    std::chrono::steady_clock::time_point now() const { return clock ? clock() : std::chrono::steady_clock::now(); }
    std::chrono::steady_clock::time_point last_progress = std::chrono::steady_clock::now();
    curl_off_t moved = 0;
    bool stalled = false;

    // A connection to the host was made (or one kept from before was taken),
    // TLS included, and the request could go out on it.
    bool connected = false;

    long status() const {
        long code = 0;
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &code);
        return code;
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

int prereq_callback(void* user, char*, char*, int, int) {
    static_cast<Transfer*>(user)->connected = true;
    return CURL_PREREQFUNC_OK;
}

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
    auto now = t->now();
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
            // interim (1xx) or a redirect to be followed.
            long status = t->status();
            if (t->headers_delivered || status < 200) return size * count;
            if (is_followed_status(status)) {
                if (auto location = find_header(t->headers, "Location")) {
                    RedirectDecision decision = (*t->on_redirect)(*location);
                    if (decision.kind == RedirectDecision::Kind::Follow) {
                        t->follow_to = std::move(decision.text);
                        return size * count;
                    }
                    if (decision.kind == RedirectDecision::Kind::Refuse) {
                        t->refused = std::move(decision.text);
                        return 0;
                    }
                }
            }
            if (!t->deliver_headers()) {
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
    if (t->follow_to) {
        t->dropped += n;
        return t->dropped <= kMaxRedirectBody ? n : 0;
    }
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

namespace {

// A hop's outcome: the final status, or the address a redirect leads to.
struct HopOutcome {
    long status = 0;
    std::optional<std::string> next;
};

}  // namespace

struct Client::Impl {
    CURL* curl = nullptr;
    char error_buffer[CURL_ERROR_SIZE] = {};
    Headers last_headers;

    ~Impl() {
        if (curl) curl_easy_cleanup(curl);
    }

    Result<HopOutcome> perform(const Options& options, const Hop& hop, std::optional<std::chrono::milliseconds> timeout,
                               const std::function<RedirectDecision(const std::string&)>& on_redirect,
                               const std::function<bool(long status)>& on_headers,
                               const std::function<bool(std::string_view block)>& on_data);
};

Result<HopOutcome> Client::Impl::perform(const Options& options, const Hop& hop,
                                         std::optional<std::chrono::milliseconds> timeout,
                                         const std::function<RedirectDecision(const std::string&)>& on_redirect,
                                         const std::function<bool(long status)>& on_headers,
                                         const std::function<bool(std::string_view block)>& on_data) {
    CURL* c = curl;
    // A reset clears the options of the previous request but keeps the
    // connection cache and TLS sessions, which is what the reuse is for.
    curl_easy_reset(c);
    error_buffer[0] = '\0';
    last_headers.clear();

    Transfer t;
    t.curl = c;
    t.on_headers = &on_headers;
    t.on_data = &on_data;
    t.on_redirect = &on_redirect;
    t.published = &last_headers;

    curl_easy_setopt(c, CURLOPT_URL, hop.url.c_str());
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error_buffer);
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    // Redirects are followed here, hop by hop, so that each can be judged.
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!options.ca_file.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, options.ca_file.c_str());
    curl_easy_setopt(c, CURLOPT_BUFFERSIZE, kBufferSize);
    curl_easy_setopt(c, CURLOPT_TCP_NODELAY, 1L);
    curl_easy_setopt(c, CURLOPT_TCP_KEEPALIVE, 1L);
    // Proxies from the environment are not used: the launcher talks to its
    // own hosts directly, and loopback tests must not be diverted.
    curl_easy_setopt(c, CURLOPT_PROXY, "");

    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, timeout ? static_cast<long>(timeout->count()) : 0L);
    if (options.connect_timeout)
        curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.connect_timeout->count()));
    if (options.stall_limit || hop.stop_when) {
        t.stall_limit = options.stall_limit;
        if (options.stall_clocks) t.clock = options.stall_clocks();
        t.last_progress = t.now();
        t.stop_when = hop.stop_when;
        curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, progress_callback);
        curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);
        curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    }

    const std::string& method = hop.method;
    if (method == "GET" && !hop.body) {
        curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
    } else if (method == "HEAD") {
        curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
    } else {
        if (method != "POST") curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
        if (hop.body) {
            curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(hop.body->size()));
            curl_easy_setopt(c, CURLOPT_POSTFIELDS, hop.body->data());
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
    for (const auto& [name, value] : hop.headers)
        append(value.empty() ? name + ";" : name + ": " + value);
    // A body is sent at once, without waiting for "100 Continue".
    if (hop.body) append("Expect:");
    if (header_list) curl_easy_setopt(c, CURLOPT_HTTPHEADER, header_list.get());

    curl_easy_setopt(c, CURLOPT_PREREQFUNCTION, prereq_callback);
    curl_easy_setopt(c, CURLOPT_PREREQDATA, &t);
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, header_callback);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, write_callback);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);

    CURLcode rc = curl_easy_perform(c);
    if (t.connected) unreachable_hosts().reached(hop.url);
    last_headers = std::move(t.headers);
    if (t.failure) std::rethrow_exception(t.failure);
    if (t.refused) return err(std::move(*t.refused));
    // A redirect's body was only dropped: however it ended, the next hop is known.
    if (t.follow_to) return HopOutcome{t.status(), std::move(t.follow_to)};
    if (rc == CURLE_OK) {
        if (!t.headers_delivered) t.deliver_headers();
        return HopOutcome{t.status(), std::nullopt};
    }
    if (t.stopped) return HopOutcome{t.status(), std::nullopt};
    if (t.stalled) return err(stall_text(*t.stall_limit));

    std::string detail = std::string(trim(error_buffer));
    std::string text = detail.empty() ? curl_easy_strerror(rc) : fmt::format("{}: {}", curl_easy_strerror(rc), detail);
    const bool never_connected = rc == CURLE_COULDNT_RESOLVE_HOST || rc == CURLE_COULDNT_CONNECT ||
                                 (rc == CURLE_OPERATION_TIMEDOUT && !t.connected);
    if (!never_connected) return err(std::move(text));
    const std::string host = UnreachableHosts::host_of(hop.url);
    if (unreachable_hosts().first(host)) log::warn(kTarget, "{} cannot be reached: {}", host, text);
    return err(kUnreachableText);
}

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

namespace {

// A body held whole, up to a cap: a stated length beyond it is refused before
// any byte comes, a body that outgrows it is given up at once. The body is
// held once, sized from the stated length when there is one.
struct CappedBody {
    std::uint64_t limit = 0;
    std::string body;
    bool too_large = false;

    bool start(const Headers& headers) {
        auto length = find_header(headers, "Content-Length");
        if (auto stated = length ? parse_content_length(*length) : std::nullopt) {
            too_large = *stated > limit;
            if (!too_large) body.reserve(static_cast<std::size_t>(*stated));
        }
        return !too_large;
    }
    bool add(std::string_view block) {
        if (body.size() + block.size() > limit) {
            too_large = true;
            return false;
        }
        body.append(block);
        return true;
    }
    std::string failure() const { return fmt::format("the answer is larger than the {} allowed", size_text(limit)); }
};

}  // namespace

Result<Response> Client::send(const Request& request) {
    CappedBody read{request.max_body};
    // The length a HEAD answer states is that of a body it does not send.
    std::function<bool(long)> on_headers = [&](long) {
        return request.method == "HEAD" || read.start(impl_->last_headers);
    };
    std::function<bool(std::string_view)> on_data = [&](std::string_view block) { return read.add(block); };
    auto status = stream(request, on_headers, on_data);
    if (!status) return err(status.error());
    if (read.too_large) return err(read.failure());
    Response response;
    response.status = *status;
    response.headers = std::move(impl_->last_headers);
    response.body = std::move(read.body);
    return response;
}

Result<long> Client::stream(const Request& request, const std::function<bool(long status)>& on_headers,
                            const std::function<bool(std::string_view block)>& on_data) {
    const auto asked = origin_of(request.url);
    Hop hop{request.url, request.method, request.body, request.headers};
    if (request.stop_when) hop.stop_when = &request.stop_when;

    std::function<RedirectDecision(const std::string&)> judge = [&](const std::string& location) {
        using Kind = RedirectDecision::Kind;
        auto target = resolve(hop.url, location);
        auto to = target ? origin_of(*target) : std::nullopt;
        if (!to) return RedirectDecision{Kind::Refuse, fmt::format("Refused a redirect to `{}`: not an address", location)};
        if (to->scheme != "http" && to->scheme != "https")
            return RedirectDecision{Kind::Refuse,
                                    fmt::format("Refused a redirect to {}: only http and https are followed", *target)};
        auto from = origin_of(hop.url);
        if (from && from->scheme == "https" && to->scheme == "http")
            return RedirectDecision{Kind::Refuse, fmt::format("Refused a redirect from https to http: {}", *target)};
        if (request.redirects == Redirects::SameOrigin && !(asked && *to == *asked))
            return RedirectDecision{Kind::Answer, {}};
        return RedirectDecision{Kind::Follow, std::move(*target)};
    };

    // One time limit for the request and every redirect it takes.
    const auto limit = request.timeout ? request.timeout : options_.timeout;
    const auto started = std::chrono::steady_clock::now();
    for (int redirects = 0;; ++redirects) {
        std::optional<std::chrono::milliseconds> left;
        if (limit) {
            auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
            left = std::max(std::chrono::milliseconds(1), *limit - spent);
        }
        auto outcome = impl_->perform(options_, hop, left, judge, on_headers, on_data);
        if (!outcome) return err(outcome.error());
        if (!outcome->next) return outcome->status;
        if (redirects == kMaxRedirects) return err(fmt::format("Maximum ({}) redirects followed", kMaxRedirects));

        // As browsers do: a 303, and a 301 or 302 of a POST, become a GET
        // without a body; 307 and 308 repeat the request as it was.
        const long status = outcome->status;
        if ((status == 303 && hop.method != "HEAD") || ((status == 301 || status == 302) && hop.method == "POST")) {
            hop.method = "GET";
            hop.body.reset();
        }
        auto to = origin_of(*outcome->next);
        if (!(asked && to && *to == *asked))
            std::erase_if(hop.headers, [](const auto& header) {
                for (std::string_view key : kKeyHeaders)
                    if (iequals(header.first, key)) return true;
                return false;
            });
        hop.url = std::move(*outcome->next);
    }
}

std::optional<std::uint64_t> parse_content_length(std::string_view value) {
    if (value.empty()) return std::nullopt;
    for (char c : value)
        if (c < '0' || c > '9') return std::nullopt;
    std::uint64_t n = 0;
    auto [ptr, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
    if (ec != std::errc{} || ptr != value.data() + value.size()) return std::nullopt;
    return n;
}

std::string size_text(std::uint64_t bytes) {
    constexpr std::uint64_t kMiB = 1024 * 1024;
    if (bytes >= kMiB && bytes % kMiB == 0) return fmt::format("{} MiB", bytes / kMiB);
    return fmt::format("{} bytes", bytes);
}

SuccessfulRead read_successful(Client& client, const Request& request) {
    SuccessfulRead read;
    CappedBody body{request.max_body};
    auto status = client.stream(
        request,
        [&](long s) {
            read.status = s;
            if (s < 200 || s > 299) return false;
            return body.start(client.last_response_headers());
        },
        [&](std::string_view block) { return body.add(block); });
    if (!status) {
        read.failure = status.error();
    } else if (body.too_large) {
        read.failure = body.failure();
        read.too_large = true;
    }
    if (!read.failure) read.body = std::move(body.body);
    return read;
}

}  // namespace cvx::http
