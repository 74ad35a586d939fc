#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>

#include "core/crypto.hpp"
#include "core/http.hpp"
#include "support/http_test_server.hpp"
#include "support/temp_folder.hpp"
#include "support/test_certificates.hpp"

namespace {

using namespace std::chrono_literals;
using cvx::test::HttpExchange;
using cvx::test::HttpReply;
using cvx::test::HttpTestServer;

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
    for (const auto& [status, reason] : replies)
        server.on("/s" + std::to_string(status), [status = status, reason = reason](const HttpExchange&) {
            return HttpReply::text(status, reason, "body of " + std::to_string(status));
        });
    auto client = make_client();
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
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(client->send(get(server.url("/a"))).ok());
    EXPECT_EQ(server.connections(), 1u);
}

TEST(HttpClient, FollowsRedirectAndReportsTheFinalResponse) {
    HttpTestServer server;
    server.on("/old", [&](const HttpExchange&) {
        auto r = HttpReply::text(302, "Found", "moved");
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

TEST(HttpClient, StreamsTheBodyAsItArrives) {
    HttpTestServer server;
    std::string first(300000, 'x'), second(200000, 'y');
    std::promise<void> first_seen;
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
    EXPECT_EQ(hash.finish_hex(), cvx::crypto::sha256_hex(first + second));
}

TEST(HttpClient, HeadersCallbackCanSkipTheBody) {
    HttpTestServer server;
    server.on("/missing", [](const HttpExchange&) { return HttpReply::text(404, "Not Found", std::string(100000, 'n')); });
    server.on("/empty", [](const HttpExchange&) { return HttpReply::text(204, "No Content", ""); });
    auto client = make_client();

    int data_calls = 0;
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
    } cases[] = {
        {"refused", "http://127.0.0.1:1/x", std::nullopt, std::nullopt, false,
         {"Couldn't connect to server", "127.0.0.1 port 1"}},
        {"stalled before the headers", server.url("/stall"), 300ms, std::nullopt, false,
         {"Timeout was reached", "timed out"}},
        {"request timeout without a client timeout", server.url("/stall"), std::nullopt, 300ms, false, {"timed out"}},
        {"stalled right after the headers", server.url("/stall-headers"), 300ms, std::nullopt, true, {"timed out"}},
        {"stalled inside the body", server.url("/stall-body"), 300ms, std::nullopt, true,
         {"timed out", "100"}},
        {"cut inside the body", server.url("/cut"), std::nullopt, std::nullopt, true, {"partial file"}},
    };
    for (const auto& c : cases) {
        cvx::http::Options options;
        options.timeout = c.client_timeout;
        auto client = make_client(options);
        auto request = get(c.url);
        request.timeout = c.request_timeout;
        bool headers_seen = false;
        auto r = client->stream(
            request,
            [&](long) {
                headers_seen = true;
                return true;
            },
            [](std::string_view) { return true; });
        ASSERT_FALSE(r.ok()) << c.name;
        EXPECT_EQ(headers_seen, c.headers_expected) << c.name;
        for (const auto& part : c.error_parts) EXPECT_NE(r.error().find(part), std::string::npos) << c.name << ": " << r.error();
        // send reports the same failure
        auto s = client->send(request);
        EXPECT_FALSE(s.ok()) << c.name;
    }
}

TEST(HttpClient, TlsIsVerifiedAgainstTheGivenAuthority) {
    cvx::testing_support::TempFolder dir;
    auto good = cvx::test::TestCertificates::make();
    auto other_host = cvx::test::TestCertificates::make("DNS:elsewhere.example");
    auto stranger = cvx::test::TestCertificates::make();  // a CA the client does not know
    good.write_ca(dir / "good-ca.pem");
    other_host.write_ca(dir / "other-host-ca.pem");
    stranger.write_ca(dir / "stranger-ca.pem");

    cvx::test::HttpTestServer server(good);
    cvx::test::HttpTestServer misnamed(other_host);
    for (auto* s : {&server, &misnamed})
        s->on("/secure", [](const HttpExchange&) { return HttpReply::text(200, "OK", "secret"); });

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
        ASSERT_EQ(r.ok(), c.ok) << c.name << ": " << (r.ok() ? "answered" : r.error());
        if (c.ok) {
            EXPECT_EQ(r->body, "secret");
        } else {
            EXPECT_NE(r.error().find(c.error_part), std::string::npos) << c.name << ": " << r.error();
        }
    }
}

TEST(HttpClient, CreateFailsOnUnreadableCaFile) {
    auto c = cvx::http::Client::create({.ca_file = "/nonexistent/ca.pem"});
    ASSERT_FALSE(c.ok());
    EXPECT_NE(c.error().find("/nonexistent/ca.pem"), std::string::npos);
}

}  // namespace
