/*
 * Drives the HTTP client over real loopback sockets. A test registers handlers on a local server
 * that script the reply, including stalls, cuts and endless bodies, then calls send or stream and
 * compares the result with what the server recorded. An HTTP status, even 404 or 503, is a
 * successful result, while errors stand for transfers that could not be completed or were refused.
 * The tests go from plain exchanges to redirects between origins, transport failures, size caps
 * and TLS checks. Server records grow with each request, so tests that share a server across cases
 * count from a mark taken before the case.
 */
#include <gtest/gtest.h>
#include <fmt/format.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <thread>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "core/crypto.hpp"
#include "core/http.hpp"
#include "core/log.hpp"
#include "support/http_test_server.hpp"
#include "support/peak_memory.hpp"
#include "support/temp_folder.hpp"
#include "support/test_certificates.hpp"
#include "support/waiting.hpp"

namespace {

using namespace std::chrono_literals;
using cvx::test::HttpExchange;
using cvx::test::HttpReply;
using cvx::test::HttpTestServer;

// EXPECT is used because ASSERT cannot leave a function that returns a value. The message after <<
// is evaluated just when the check fails, so error() is not asked of a good result.
std::unique_ptr<cvx::http::Client> make_client(cvx::http::Options options = {}) {
    auto c = cvx::http::Client::create(std::move(options));
    EXPECT_TRUE(c.ok()) << c.error();
    return c.ok() ? std::move(*c) : nullptr;
}

cvx::http::Request get(std::string url) {
    cvx::http::Request r;
    r.url = std::move(url);
    return r;
}

TEST(HttpStatusText, StandardPhraseOrUnknown) {
    // 299 and 599 lie in known classes but have no standard phrase, and 999 lies outside the
    // classes; the three must give the same placeholder.
    const std::pair<long, const char*> cases[] = {
        {200, "200 OK"},
        {204, "204 No Content"},
        {404, "404 Not Found"},
        {429, "429 Too Many Requests"},
        {500, "500 Internal Server Error"},
        {503, "503 Service Unavailable"},
        {299, "299 <unknown status code>"},
        {599, "599 <unknown status code>"},
        {999, "999 <unknown status code>"},
    };
    for (const auto& [code, text] : cases) EXPECT_EQ(cvx::http::status_text(code), text);
}

TEST(HttpClient, StatusComesFromTheWireAndPhraseFromOwnTable) {
    HttpTestServer server;
    const std::pair<int, const char*> replies[] = {{200, "OK"}, {404, "Nope"}, {503, ""}, {599, "Custom"}};
    // The captures copy status and reason into the handler, which runs later, when this loop's
    // variables are gone.
    for (const auto& [status, reason] : replies)
        server.on("/s" + std::to_string(status), [status = status, reason = reason](const HttpExchange&) {
            return HttpReply::text(status, reason, "body of " + std::to_string(status));
        });
    auto client = make_client();
    // The odd, empty and custom reasons sent above must not disturb the parsing: the number and
    // the body are what has to arrive.
    for (const auto& [status, reason] : replies) {
        auto r = client->send(get(server.url("/s" + std::to_string(status))));
        ASSERT_TRUE(r.ok()) << r.error();
        EXPECT_EQ(r->status, status);
        EXPECT_EQ(r->body, "body of " + std::to_string(status));  // read whatever the status
    }
    EXPECT_EQ(cvx::http::status_text(404), "404 Not Found");
}

TEST(HttpClient, SendsMethodHeadersAndBodyAndReadsResponseHeaders) {
    HttpTestServer server;
    server.on("/echo", [](const HttpExchange& ex) {
        auto reply = HttpReply::text(201, "Created", ex.method + " " + ex.target + " " + ex.body);
        reply.headers.emplace_back("X-Served-By", "test");
        return reply;
    });
    auto client = make_client();
    cvx::http::Request post;
    post.method = "POST";
    post.url = server.url("/echo?x=1");
    post.headers = {{"X-API-Key", "api-key"}, {"Content-Type", "application/json"}};
    post.body = std::string(5000, 'b');  // large enough that a client would ask for 100-continue
    cvx::http::Request del;
    del.method = "DELETE";
    del.url = server.url("/echo");
    del.headers = {{"Authorization", "Bearer t"}};

    auto r1 = client->send(post);
    ASSERT_TRUE(r1.ok()) << r1.error();
    EXPECT_EQ(r1->status, 201);
    EXPECT_EQ(r1->body, "POST /echo?x=1 " + std::string(5000, 'b'));
    EXPECT_EQ(r1->header("x-served-by"), "test");
    EXPECT_EQ(r1->header("content-length"), std::to_string(r1->body.size()));
    EXPECT_EQ(r1->header("missing"), std::nullopt);

    auto r2 = client->send(del);
    ASSERT_TRUE(r2.ok()) << r2.error();
    EXPECT_EQ(r2->body, "DELETE /echo ");

    // The two sends ran one after the other, so the first record is the POST and the second the
    // DELETE.
    auto seen = server.requests();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].header("X-API-Key"), "api-key");
    EXPECT_EQ(seen[0].header("Content-Type"), "application/json");
    EXPECT_EQ(seen[0].header("Expect"), std::nullopt);
    EXPECT_EQ(seen[0].header("Authorization"), std::nullopt);
    EXPECT_EQ(seen[1].header("Authorization"), "Bearer t");
    EXPECT_EQ(seen[1].header("X-API-Key"), std::nullopt);  // nothing carried over from the previous request
}

TEST(HttpClient, OneClientReusesItsConnection) {
    HttpTestServer server;
    server.on("/a", [](const HttpExchange&) { return HttpReply::text(200, "OK", "a"); });
    auto client = make_client();
    // Three requests in a row must share one accepted connection; a client that connected anew for
    // each would bring the count to 3.
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(client->send(get(server.url("/a"))).ok());
    EXPECT_EQ(server.connections(), 1u);
}

TEST(HttpClient, FollowsRedirectAndReportsTheFinalResponse) {
    HttpTestServer server;
    server.on("/old", [&](const HttpExchange&) {
        auto r = HttpReply::text(302, "Found", "moved");
        // A relative address, which the client has to resolve against the URL that it asked for.
        r.headers.emplace_back("Location", "/new");
        r.headers.emplace_back("X-Old", "1");
        return r;
    });
    server.on("/new", [](const HttpExchange&) { return HttpReply::text(200, "OK", "here"); });
    auto client = make_client();
    auto r = client->send(get(server.url("/old")));
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, "here");
    EXPECT_EQ(r->header("X-Old"), std::nullopt);

    std::vector<long> statuses;
    // The status callback must stay silent for the intermediate 302. If it were called for each
    // response, the list would be 302, 200 and the caller could take the redirect for the answer.
    auto streamed = client->stream(
        get(server.url("/old")),
        [&](long s) {
            statuses.push_back(s);
            return true;
        },
        [](std::string_view) { return true; });
    ASSERT_TRUE(streamed.ok()) << streamed.error();
    EXPECT_EQ(statuses, std::vector<long>{200});
}

// Two hosts on loopback (127.0.0.1 and 127.0.0.2, over http and https) that
// log every header: a redirect from one to the other never carries the
// service's keys or the player's token, and https never falls to http.
struct TwoHosts {
    cvx::testing_support::TempFolder dir;
    // One certificate names both addresses, so a redirect between the https hosts cannot fail on
    // the name check and the tests see the redirect rules alone.
    cvx::test::TestCertificates certificates = cvx::test::TestCertificates::make("IP:127.0.0.1,IP:127.0.0.2");
    // The comma expression writes the CA file while the members are being built and then yields
    // true. It needs dir and certificates, so both must stay declared above it.
    bool ca_written = (certificates.write_ca(dir / "ca.pem"), true);
    HttpTestServer a_http{"127.0.0.1"};
    HttpTestServer a_https{certificates, "127.0.0.1"};
    // The same address as a_http but another server with its own port, which makes it a different
    // origin.
    HttpTestServer a_other_port{"127.0.0.1"};
    HttpTestServer b_http{"127.0.0.2"};
    HttpTestServer b_https{certificates, "127.0.0.2"};

    TwoHosts() {
        for (auto* s : all()) {
            // Echoes method and body, so the final answer tells how the redirected request was
            // made: a GET without a body gives "end GET " with a trailing space.
            s->on("/end", [](const HttpExchange& ex) { return HttpReply::text(200, "OK", "end " + ex.method + " " + ex.body); });
            // Sends on to the address in the query, with the status in the path.
            for (int status : {301, 302, 303, 307, 308})
                s->on("/to/" + std::to_string(status), [status](const HttpExchange& ex) {
                    auto r = HttpReply::text(status, "Moved", "moved");
                    r.headers.emplace_back("Location", ex.target.substr(ex.target.find('?') + 1));
                    return r;
                });
        }
    }
    // Points at members, so the list is valid as long as this object stays where it is. The
    // constructor can use it because its body runs after the members are built.
    std::vector<HttpTestServer*> all() { return {&a_http, &a_https, &a_other_port, &b_http, &b_https}; }
    // Makes a new client on each call; it trusts the CA written above, so the https hosts are
    // accepted.
    std::unique_ptr<cvx::http::Client> client(std::optional<std::chrono::milliseconds> timeout = {}) {
        return make_client({.timeout = timeout, .ca_file = (dir / "ca.pem").string()});
    }
};

TEST(HttpRedirects, KeysStayWithTheOriginAskedForAndHttpsNeverFallsToHttp) {
    TwoHosts h;
    using cvx::http::Redirects;
    // Holds references and pointers to the servers in h, which therefore has to outlive the table.
    struct Case {
        const char* name;
        HttpTestServer& first;
        std::string location;  // where the first host sends the request
        Redirects redirects;
        std::string outcome;    // the body that ends the request, "302" for the redirect as the answer, or an error part
        HttpTestServer* second;  // the host that must see the second request, if any
        bool keys_there;         // whether that request carries the keys
    };
    const Case cases[] = {
        {"same origin", h.a_http, "/end", Redirects::FollowWithoutKeys, "end GET ", &h.a_http, true},
        {"same origin, absolute", h.a_https, h.a_https.url("/end"), Redirects::FollowWithoutKeys, "end GET ", &h.a_https, true},
        {"another host", h.a_http, h.b_http.url("/end"), Redirects::FollowWithoutKeys, "end GET ", &h.b_http, false},
        {"another port of the same host", h.a_http, h.a_other_port.url("/end"), Redirects::FollowWithoutKeys,
         "end GET ", &h.a_other_port, false},
        {"https to another https host", h.a_https, h.b_https.url("/end"), Redirects::FollowWithoutKeys, "end GET ",
         &h.b_https, false},
        {"http up to https", h.a_http, h.b_https.url("/end"), Redirects::FollowWithoutKeys, "end GET ", &h.b_https, false},
        {"https to http on another host", h.a_https, h.b_http.url("/end"), Redirects::FollowWithoutKeys,
         "Refused a redirect from https to http: " + h.b_http.url("/end"), nullptr, false},
        {"https to http on the same host", h.a_https, h.a_http.url("/end"), Redirects::FollowWithoutKeys,
         "Refused a redirect from https to http", nullptr, false},
        {"https to http, same origin only", h.a_https, h.a_http.url("/end"), Redirects::SameOrigin,
         "Refused a redirect from https to http", nullptr, false},
        {"same origin only: kept", h.a_https, "/end", Redirects::SameOrigin, "end GET ", &h.a_https, true},
        {"same origin only: another host is the answer", h.a_http, h.b_http.url("/end"), Redirects::SameOrigin, "302",
         nullptr, false},
        {"another scheme", h.a_http, "ftp://127.0.0.2/end", Redirects::FollowWithoutKeys,
         "only http and https are followed", nullptr, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The servers keep their records from case to case, so each case remembers how many there
        // were and looks at the newer ones.
        std::map<HttpTestServer*, std::size_t> before;
        for (auto* s : h.all()) before[s] = s->requests().size();
        cvx::http::Request request = get(c.first.url("/to/302?" + c.location));
        // The second name is written in lower case and looked up below in another spelling, so the
        // match may not depend on case. Accept is no secret: it must survive each redirect, which
        // shows that the keys are removed and not the headers as a whole.
        request.headers = {{"X-API-Key", "api-key"}, {"x-launcher-key", "launcher-key"},
                           {"Authorization", "Bearer token"}, {"Accept", "text/plain"}};
        request.redirects = c.redirects;
        // A client made for this case alone, so no open connection passes from one case to the
        // next.
        auto r = h.client()->send(request);

        // The outcome text picks the check: a followed redirect ends in the echo, "302" means that
        // the redirect itself is handed back as a good answer, and anything else is part of an
        // error.
        if (c.outcome.starts_with("end")) {
            ASSERT_TRUE(r.ok()) << r.error();
            EXPECT_EQ(r->status, 200);
            EXPECT_EQ(r->body, c.outcome);
        } else if (c.outcome == "302") {
            ASSERT_TRUE(r.ok()) << r.error();
            EXPECT_EQ(r->status, 302);
            EXPECT_EQ(r->header("Location"), c.location);
        } else {
            ASSERT_FALSE(r.ok());
            EXPECT_NE(r.error().find(c.outcome), std::string::npos) << r.error();
        }
        // The first host saw the keys; every later request went where the
        // case says, and carried them only back to the origin asked for.
        auto first = c.first.requests();
        ASSERT_GT(first.size(), before[&c.first]);
        EXPECT_EQ(first[before[&c.first]].header("X-API-Key"), "api-key");
        std::vector<HttpExchange> later;
        for (auto* s : h.all()) {
            auto seen = s->requests();
            // Skips the request that started the case. If the first host had 5 records and now has
            // 7, index 5 is the original request and index 6 is the one that came back by
            // redirect.
            const std::size_t from = before[s] + (s == &c.first ? 1 : 0);
            for (std::size_t i = from; i < seen.size(); ++i) later.push_back(seen[i]);
            // A host may have a later request exactly when it is the one named in the case. With a
            // null second no host matches, so a refused redirect must not have touched any of
            // them.
            EXPECT_EQ(seen.size() > from, s == c.second);
        }
        ASSERT_EQ(later.size(), c.second ? 1u : 0u);
        for (const auto& ex : later) {
            for (const char* key : {"X-API-Key", "X-Launcher-Key", "Authorization"})
                EXPECT_EQ(ex.header(key).has_value(), c.keys_there) << key;
            EXPECT_EQ(ex.header("Accept"), "text/plain");
        }
    }
}

TEST(HttpRedirects, MethodBodyChainsAndTheirLimits) {
    TwoHosts h;
    auto client = h.client();
    struct Case {
        const char* name;
        int status;
        const char* method;
        std::string body;  // what the end sees
    };
    // The expected body shows both rules at once: 307 and 308 keep method and payload, 303 and a
    // redirected POST turn into a GET without payload, and a DELETE is kept with its payload even
    // on 302.
    const Case cases[] = {
        {"307 repeats a POST with its body", 307, "POST", "end POST payload"},
        {"308 repeats a POST with its body", 308, "POST", "end POST payload"},
        {"303 asks with GET", 303, "POST", "end GET "},
        {"302 of a POST asks with GET", 302, "POST", "end GET "},
        {"302 of a DELETE keeps it", 302, "DELETE", "end DELETE payload"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        cvx::http::Request request;
        request.method = c.method;
        // The target lies on the other host, so method and body are checked on a redirect that
        // changes the origin.
        request.url = h.a_http.url("/to/" + std::to_string(c.status) + "?" + h.b_http.url("/end"));
        request.body = "payload";
        auto r = client->send(request);
        ASSERT_TRUE(r.ok()) << r.error();
        EXPECT_EQ(r->body, c.body);
    }

    // A chain that comes back to the origin asked for stays without the keys.
    auto back = get(h.a_http.url("/to/302?" + h.b_http.url("/to/302?" + h.a_http.url("/end"))));
    back.headers = {{"X-API-Key", "api-key"}};
    // The cases above have already left records on this host, so the chain is counted from here.
    auto before = h.a_http.requests().size();
    auto r = client->send(back);
    ASSERT_TRUE(r.ok()) << r.error();
    auto seen = h.a_http.requests();
    // Host a sees the first and the third request of the chain, hence plus 2. The last record is
    // the return visit, and the key dropped on the way to host b must not come back there.
    ASSERT_EQ(seen.size(), before + 2);
    EXPECT_EQ(seen.back().header("X-API-Key"), std::nullopt);

    // One time limit covers the request and every redirect it takes.
    h.a_http.on("/slow", [](const HttpExchange& ex) {
        // Each slow answer takes 300 ms and the chain needs two of them, about 600 ms against a
        // limit of 500. A limit that started again at each redirect would let the request pass.
        std::this_thread::sleep_for(300ms);
        auto reply = HttpReply::text(302, "Found", "");
        // The target includes the query, so the first visit leads to "/slow?again" and the second
        // one leads out to "/end".
        reply.headers.emplace_back("Location", ex.target == "/slow" ? "/slow?again" : "/end");
        return reply;
    });
    auto slow = h.client(500ms)->send(get(h.a_http.url("/slow")));
    ASSERT_FALSE(slow.ok());
    EXPECT_NE(slow.error().find("timed out"), std::string::npos) << slow.error();

    // Ten redirects are followed, not eleven.
    h.a_http.on("/loop", [&](const HttpExchange&) {
        auto reply = HttpReply::text(302, "Found", "");
        reply.headers.emplace_back("Location", "/loop");
        return reply;
    });
    auto looped = client->send(get(h.a_http.url("/loop")));
    ASSERT_FALSE(looped.ok());
    EXPECT_EQ(looped.error(), "Maximum (10) redirects followed");
}

TEST(HttpClient, StreamsTheBodyAsItArrives) {
    HttpTestServer server;
    std::string first(300000, 'x'), second(200000, 'y');
    std::promise<void> first_seen;
    // Shared because the handler captures the future by copy, and a plain std::future can only be
    // moved.
    auto first_seen_future = first_seen.get_future().share();
    server.on("/chunk", [&](const HttpExchange&) {
        HttpReply r;
        r.pieces = {first, second};
        // The rest is held back until the client has handed on the first part:
        // a client that buffered the whole body would time out here.
        r.before_piece = [first_seen_future](std::size_t) { first_seen_future.wait_for(10s); };
        return r;
    });
    auto client = make_client({.timeout = 20s});
    cvx::crypto::Sha256 hash;
    std::size_t received = 0;
    long status_seen = 0;
    bool signalled = false;
    auto status = client->stream(
        get(server.url("/chunk")),
        [&](long s) {
            EXPECT_EQ(received, 0u);  // before any body
            status_seen = s;
            return true;
        },
        [&](std::string_view block) {
            hash.update(block);
            received += block.size();
            // Blocks need not end where the server's pieces do, so the test is "at least" the
            // first piece. The flag keeps set_value to one call, since a second one on the same
            // promise throws.
            if (!signalled && received >= first.size()) {
                signalled = true;
                first_seen.set_value();
            }
            return true;
        });
    ASSERT_TRUE(status.ok()) << status.error();
    EXPECT_EQ(*status, 200);
    EXPECT_EQ(status_seen, 200);
    EXPECT_TRUE(signalled);
    EXPECT_EQ(received, first.size() + second.size());
    // Hashing block by block checks content and order, which the byte count alone would not.
    EXPECT_EQ(hash.finish_hex(), cvx::crypto::sha256_hex(first + second));
}

TEST(HttpClient, HeadersCallbackCanSkipTheBody) {
    HttpTestServer server;
    server.on("/missing", [](const HttpExchange&) { return HttpReply::text(404, "Not Found", std::string(100000, 'n')); });
    server.on("/empty", [](const HttpExchange&) { return HttpReply::text(204, "No Content", ""); });
    auto client = make_client();

    int data_calls = 0;
    // The first callback returns false for 404, which declines the body. That is a choice of the
    // caller and no failure: the result is still ok and carries the status.
    auto skipped = client->stream(
        get(server.url("/missing")), [](long s) { return s >= 200 && s < 300; },
        [&](std::string_view) {
            ++data_calls;
            return true;
        });
    ASSERT_TRUE(skipped.ok()) << skipped.error();
    EXPECT_EQ(*skipped, 404);
    EXPECT_EQ(data_calls, 0);

    int header_calls = 0;
    auto empty = client->stream(
        get(server.url("/empty")),
        [&](long) {
            ++header_calls;
            return true;
        },
        [&](std::string_view) {
            ++data_calls;
            return true;
        });
    ASSERT_TRUE(empty.ok()) << empty.error();
    EXPECT_EQ(*empty, 204);
    // A reply without a body still reports its status once. The data counter is shared with the
    // skipped transfer above, so zero holds for both.
    EXPECT_EQ(header_calls, 1);
    EXPECT_EQ(data_calls, 0);
}

TEST(HttpClient, TransportFailuresAreDescribed) {
    HttpTestServer server;
    server.on("/stall", [](const HttpExchange&) {
        HttpReply r;
        r.stall = true;
        return r;
    });
    server.on("/stall-body", [](const HttpExchange&) {
        HttpReply r;
        r.body = std::string(1000, 'z');
        r.stall_after_bytes = 100;
        return r;
    });
    server.on("/stall-headers", [](const HttpExchange&) {
        HttpReply r;
        r.body = std::string(1000, 'z');
        r.stall_after_bytes = 0;
        return r;
    });
    server.on("/cut", [](const HttpExchange&) {
        HttpReply r;
        r.body = std::string(1000, 'z');
        r.cut_after_bytes = 100;
        return r;
    });
    struct Case {
        const char* name;
        std::string url;
        std::optional<std::chrono::milliseconds> client_timeout;
        std::optional<std::chrono::milliseconds> request_timeout;
        bool headers_expected;
        std::vector<std::string> error_parts;
        // How many body bytes must have come before a try counts; zero where the headers are
        // enough.
        std::size_t body_before_stall = 0;
    } cases[] = {
        {"refused", "http://127.0.0.1:1/x", std::nullopt, std::nullopt, false, {cvx::http::kUnreachableText}},
        {"stalled before the headers", server.url("/stall"), 300ms, std::nullopt, false,
         {"Timeout was reached", "timed out"}},
        {"request timeout without a client timeout", server.url("/stall"), std::nullopt, 300ms, false, {"timed out"}},
        {"stalled right after the headers", server.url("/stall-headers"), 300ms, std::nullopt, true, {"timed out"}},
        {"stalled inside the body", server.url("/stall-body"), 300ms, std::nullopt, true,
         {"timed out", "100"}, 100},
        {"cut inside the body", server.url("/cut"), std::nullopt, std::nullopt, true, {"partial file"}, 100},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The limit of a case is its shortest: what comes before a stall
        // (the headers, 100 bytes of the body) must come within it, and a
        // try in which it did not (a machine too busy to get to it) says
        // nothing of the client; the next has twice the limit.
        const auto limit = c.client_timeout ? c.client_timeout : c.request_timeout;
        bool headers_seen = false;
        std::size_t body_seen = 0;
        // Empty until the first try, because the result is assigned inside the lambda and read
        // after it.
        std::optional<cvx::Result<long>> r;
        std::unique_ptr<cvx::http::Client> client;
        cvx::http::Request request;
        // One try with a new client. The given limit goes to the client or to the request,
        // whichever the case uses, and the other stays unset. Counters start from zero, so bytes
        // from an earlier try cannot make this one count.
        auto attempt = [&](std::optional<std::chrono::milliseconds> timeout) {
            cvx::http::Options options;
            options.timeout = c.client_timeout ? timeout : std::nullopt;
            client = make_client(options);
            request = get(c.url);
            request.timeout = c.request_timeout ? timeout : std::nullopt;
            headers_seen = false;
            body_seen = 0;
            r = client->stream(
                request,
                [&](long) {
                    headers_seen = true;
                    return true;
                },
                [&](std::string_view block) {
                    body_seen += block.size();
                    return true;
                });
            // Tells whether the try proves anything. A case that expects no headers accepts any
            // try; "stalled inside the body" needs the headers and at least 100 bytes.
            return !c.headers_expected || (headers_seen && body_seen >= c.body_before_stall);
        };
        // Cases without a limit, the refused and the cut connection, end by themselves and need a
        // single try.
        if (limit)
            ASSERT_TRUE(cvx::testing_support::with_growing_limit(*limit, attempt)) << "the headers never came";
        else
            attempt(std::nullopt);
        ASSERT_FALSE(r->ok());
        EXPECT_EQ(headers_seen, c.headers_expected);
        // The parts are looked for one by one, so the wording between them is free. The "100" must
        // appear in the text for the body that stalled after 100 bytes.
        for (const auto& part : c.error_parts) EXPECT_NE(r->error().find(part), std::string::npos) << r->error();
        // send reports the same failure
        auto s = client->send(request);
        EXPECT_FALSE(s.ok());
    }
}

// A host that answers far more than any real answer, or never ends, costs
// send() no more than the request's cap, whatever the status and the framing.
// A port of 127.0.0.1 held by the test: it refuses connections until it
// answers one.
class HeldPort {
public:
    // Binds without listening: the port is taken, yet a connection to it is refused. The port in
    // the zeroed address is 0, which lets the system pick a free one, and getsockname then reads
    // which one it was.
    HeldPort() {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        socklen_t n = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &n);
        port_ = ntohs(a.sin_port);
    }
    ~HeldPort() { close(); }
    // Takes the next connection and answers its request with a 204.
    std::thread answer_once() {
        // Listening starts here, before the thread exists, so a client that connects as soon as
        // this returns is queued even if accept has not run yet.
        EXPECT_EQ(::listen(fd_, 8), 0);
        // The thread works on a copy of the descriptor. The caller has to join it before close()
        // gives the descriptor back.
        return std::thread([fd = fd_] {
            int c = ::accept(fd, nullptr, nullptr);
            if (c < 0) return;
            std::string got;
            char buf[1024];
            // The request may arrive in several reads, so it collects until the blank line that
            // ends the headers. A request without a body ends there.
            while (got.find("\r\n\r\n") == std::string::npos) {
                auto n = ::read(c, buf, sizeof buf);
                if (n <= 0) break;
                got.append(buf, static_cast<std::size_t>(n));
            }
            // "Connection: close" keeps the client from using this connection for its next
            // request, which has to meet the closed port.
            const std::string reply = "HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n";
            (void)::write(c, reply.data(), reply.size());
            ::close(c);
        });
    }
    // Can be called twice: the descriptor is set to -1, so the destructor does nothing after an
    // explicit close. The port number is kept, and url() still names the port that is now down.
    void close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    unsigned short port() const { return port_; }
    std::string url() const { return fmt::format("http://127.0.0.1:{}/x", port_); }

private:
    int fd_ = -1;
    unsigned short port_ = 0;
};

// The raw account of a connection that cannot be made is for the log; the
// player reads what to do about it. A host that stays down is logged once.
TEST(HttpClient, AHostThatCannotBeReachedIsSaidPlainlyAndLoggedOncePerOutage) {
    auto capture = std::make_shared<cvx::log::CaptureSink>();
    auto logger = std::make_shared<cvx::log::Logger>();
    logger->add_sink(capture);
    // The installed logger is shared by the whole process, so it is kept here and put back at the
    // end of the test.
    auto previous = cvx::log::installed();
    cvx::log::install(logger);
    auto outages = [&] {
        std::vector<std::string> lines;
        for (const auto& r : capture->records())
            if (r.target == "app_lib::core::http") lines.push_back(r.message);
        return lines;
    };

    HeldPort port;
    const std::string host = fmt::format("http://127.0.0.1:{}", port.port());
    auto client = make_client();
    // ASSERT leaves just this lambda, not the test around it. Each call makes two failed
    // transfers, one through send and one through stream.
    auto refused = [&] {
        auto r = client->send(get(port.url()));
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error(), cvx::http::kUnreachableText);
        // Every transfer alike: a streamed one fails with the same words.
        auto s = client->stream(get(port.url()), [](long) { return true; }, [](std::string_view) { return true; });
        ASSERT_FALSE(s.ok());
        EXPECT_EQ(s.error(), cvx::http::kUnreachableText);
    };
    // Before the host was ever reached. What is logged for this is left open here, since the count
    // is taken after the answer below.
    refused();

    // Reached: whatever was known of it is forgotten.
    auto answering = port.answer_once();
    auto answered = client->send(get(port.url()));
    answering.join();
    ASSERT_TRUE(answered.ok()) << answered.error();
    EXPECT_EQ(answered->status, 204);

    // Down after it was reached: an outage, logged once however often it is met.
    port.close();
    const auto before = outages().size();
    // Three rounds of two transfers make six failures, which must add one line to the log.
    for (int i = 0; i < 3; ++i) refused();
    auto lines = outages();
    ASSERT_EQ(lines.size(), before + 1);
    // A position of 0 means that the line starts with this text, so the host comes first, without
    // the path of the request.
    EXPECT_EQ(lines.back().find(host + " cannot be reached: Couldn't connect to server"), 0u) << lines.back();
    EXPECT_NE(lines.back().find(fmt::format("127.0.0.1 port {}", port.port())), std::string::npos) << lines.back();
    EXPECT_EQ(capture->records().back().level, cvx::log::Level::Warn);
    cvx::log::install(previous);
}

TEST(HttpClient, SendHoldsNoMoreThanTheCap) {
    HttpTestServer server;
    constexpr std::uint64_t kGiB = 1024ull * 1024 * 1024;
    // Makes a producer that hands out the same chunk again and again. It returns true each time,
    // so the body has no end of its own.
    auto endless = [](std::string chunk) {
        return [chunk = std::move(chunk)](std::string& piece) {
            piece = chunk;
            return true;
        };
    };
    const std::string block(64 * 1024, ' ');
    auto reply_with = [&](int status, std::optional<std::uint64_t> stated, bool chunked) {
        // Copies what it uses, because the parameters are gone once reply_with returns and the
        // handler runs later.
        return [=](const HttpExchange&) {
            HttpReply r;
            r.status = status;
            r.reason = status == 200 ? "OK" : "Internal Server Error";
            r.stated_length = stated;
            if (chunked) {
                r.headers.emplace_back("Transfer-Encoding", "chunked");
                // One chunk of the transfer encoding: the size in hex, a line end, the data, a
                // line end. For the 65536 bytes of block the size line is "10000". No chunk of
                // size zero follows, so the client cannot find an end.
                r.produce = endless(fmt::format("{:x}\r\n{}\r\n", block.size(), block));
            } else {
                r.produce = endless(block);
            }
            return r;
        };
    };
    server.on("/stated", reply_with(200, kGiB, false));
    server.on("/endless", reply_with(200, std::nullopt, false));
    server.on("/chunked", reply_with(200, std::nullopt, true));
    server.on("/error-page", reply_with(500, std::nullopt, false));
    // What a HEAD answer states is the length of a body it does not send.
    server.on("/head", [](const HttpExchange&) {
        HttpReply r;
        // One TiB, far over the cap of 1000 used for this path. A HEAD request must still succeed,
        // so the cap may not be held against a length whose body is not sent.
        r.stated_length = 1ull << 40;
        r.produce = [](std::string&) { return false; };
        return r;
    });
    // This path and the next sit on both sides of the cap: 1000 bytes are allowed in full, and
    // 1001 are refused.
    server.on("/exact", [](const HttpExchange&) { return HttpReply::text(200, "OK", std::string(1000, 'e')); });
    server.on("/one-more", [](const HttpExchange&) { return HttpReply::text(200, "OK", std::string(1001, 'e')); });

    struct Case {
        const char* path;
        std::uint64_t cap;
        std::string error;  // empty: the whole body is the answer
        const char* method = "GET";
    };
    const Case cases[] = {
        {"/stated", cvx::http::kMaxBodyBytes, "the answer is larger than the 16 MiB allowed"},
        {"/endless", cvx::http::kMaxBodyBytes, "the answer is larger than the 16 MiB allowed"},
        {"/chunked", cvx::http::kMaxBodyBytes, "the answer is larger than the 16 MiB allowed"},
        {"/error-page", cvx::http::kMaxBodyBytes, "the answer is larger than the 16 MiB allowed"},
        {"/endless", 64ull * 1024 * 1024, "the answer is larger than the 64 MiB allowed"},
        {"/exact", 1000, ""},
        {"/one-more", 1000, "the answer is larger than the 1000 bytes allowed"},
        {"/head", 1000, "", "HEAD"},
    };
    // The time limit is a way out: a client that ignored the cap on an endless body would end in a
    // timeout with another error text.
    auto client = make_client({.timeout = 60s});
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("{} capped at {}", c.path, c.cap));
        auto request = get(server.url(c.path));
        request.method = c.method;
        request.max_body = c.cap;
        // The result needs a value before the lambda assigns it, and this one would show up if the
        // request never ran.
        cvx::Result<cvx::http::Response> r = cvx::err("not sent");
        // Measures the send alone, so the server's setup and the other cases stay out of the
        // figure.
        const auto rise = cvx::testing_support::peak_memory_rise([&] { r = client->send(request); });
        if (c.error.empty()) {
            ASSERT_TRUE(r.ok()) << r.error();
            EXPECT_EQ(r->body.size(), c.method == std::string_view("HEAD") ? 0 : c.cap);
            continue;
        }
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error(), c.error);
        // The body grows by doubling: at most about twice the cap is held.
        EXPECT_LT(rise, 2 * c.cap + 16 * 1024 * 1024) << rise;
    }
}

// A length stated over the cap is refused on the headers alone: the body
// never comes here (held back, or the connection cut), so a client that
// waited for it would time out or report the cut instead.
TEST(HttpClient, AStatedLengthOverTheCapIsRefusedBeforeTheBody) {
    HttpTestServer server;
    server.on("/held", [](const HttpExchange&) {
        // 2000 bytes are stated against a cap of 1000, and the zero below holds back the body from
        // its first byte.
        auto r = HttpReply::text(200, "OK", std::string(2000, 'h'));
        r.stall_after_bytes = 0;
        return r;
    });
    server.on("/cut", [](const HttpExchange&) {
        auto r = HttpReply::text(200, "OK", std::string(2000, 'c'));
        r.cut_after_bytes = 0;
        return r;
    });
    auto client = make_client();
    using Read = std::function<std::optional<std::string>(const cvx::http::Request&)>;
    // Brings both ways of reading to one shape, the error text or nothing on success, so that the
    // loop can put the same demand on each.
    const std::pair<const char*, Read> readers[] = {
        {"send", [&](const cvx::http::Request& r) -> std::optional<std::string> {
             auto answer = client->send(r);
             if (answer) return std::nullopt;
             return answer.error();
         }},
        {"read_successful", [&](const cvx::http::Request& r) { return cvx::http::read_successful(*client, r).failure; }},
    };
    for (const auto& [name, read] : readers) {
        for (const char* path : {"/held", "/cut"}) {
            SCOPED_TRACE(fmt::format("{} {}", name, path));
            auto request = get(server.url(path));
            request.max_body = 1000;
            // Only against a hang: the refusal needs no byte of the body.
            request.timeout = 30s;
            // The whole text is compared: a timeout or a cut connection would also be a failure,
            // but for the wrong reason.
            EXPECT_EQ(read(request), std::optional<std::string>("the answer is larger than the 1000 bytes allowed"));
        }
    }
}

TEST(HttpClient, TlsIsVerifiedAgainstTheGivenAuthority) {
    cvx::testing_support::TempFolder dir;
    auto good = cvx::test::TestCertificates::make();
    // Valid for another name than the address that the server is reached by.
    auto other_host = cvx::test::TestCertificates::make("DNS:elsewhere.example");
    auto stranger = cvx::test::TestCertificates::make();  // a CA the client does not know
    good.write_ca(dir / "good-ca.pem");
    other_host.write_ca(dir / "other-host-ca.pem");
    stranger.write_ca(dir / "stranger-ca.pem");

    cvx::test::HttpTestServer server(good);
    cvx::test::HttpTestServer misnamed(other_host);
    for (auto* s : {&server, &misnamed})
        s->on("/secure", [](const HttpExchange&) { return HttpReply::text(200, "OK", "secret"); });

    // The last case trusts the right authority and still has to fail, which separates the check of
    // the host name from the check of the issuer.
    struct Case {
        const char* name;
        std::string url;
        std::filesystem::path ca;
        bool ok;
        const char* error_part;
    } cases[] = {
        {"trusted authority", server.url("/secure"), dir / "good-ca.pem", true, ""},
        {"unknown authority", server.url("/secure"), dir / "stranger-ca.pem", false, "certificate"},
        {"system authorities only", server.url("/secure"), {}, false, "certificate"},
        {"certificate for another host", misnamed.url("/secure"), dir / "other-host-ca.pem", false, "127.0.0.1"},
    };
    for (const auto& c : cases) {
        cvx::http::Options options;
        options.ca_file = c.ca.string();
        auto client = make_client(options);
        auto r = client->send(get(c.url));
        // ok is compared first and ends the test on a mismatch, so the body is read from a good
        // result and the error from a failed one.
        ASSERT_EQ(r.ok(), c.ok) << c.name << ": " << (r.ok() ? "answered" : r.error());
        if (c.ok) {
            EXPECT_EQ(r->body, "secret");
        } else {
            EXPECT_NE(r.error().find(c.error_part), std::string::npos) << c.name << ": " << r.error();
        }
    }
}

TEST(HttpClient, CreateFailsOnUnreadableCaFile) {
    // The failure has to come from create and name the path, so a wrong setting shows before any
    // request is made.
    auto c = cvx::http::Client::create({.ca_file = "/nonexistent/ca.pem"});
    ASSERT_FALSE(c.ok());
    EXPECT_NE(c.error().find("/nonexistent/ca.pem"), std::string::npos);
}

}  // namespace
