#pragma once
// A small blocking HTTP client over libcurl for the stand-in's tests. One
// object keeps one easy handle, so its requests share a connection.
#include <curl/curl.h>

#include <atomic>
#include <string>
#include <utility>
#include <vector>

namespace cvx::devserver::testing {

struct HttpReply {
    CURLcode code = CURLE_OK;  // transport outcome
    long status = 0;
    std::string body;
    std::string content_type;
    long new_connections = 0;
};

class HttpClient {
public:
    HttpClient() : curl_(curl_easy_init()) {}
    ~HttpClient() { curl_easy_cleanup(curl_); }
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

    HttpReply get(const std::string& url, const std::vector<std::string>& headers = {}, long timeout_ms = 30000) {
        HttpReply reply;
        curl_slist* list = nullptr;
        for (const auto& h : headers) list = curl_slist_append(list, h.c_str());
        curl_easy_setopt(curl_, CURLOPT_URL, url.c_str());
        curl_easy_setopt(curl_, CURLOPT_HTTPHEADER, list);
        curl_easy_setopt(curl_, CURLOPT_TIMEOUT_MS, timeout_ms);
        curl_easy_setopt(curl_, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(curl_, CURLOPT_WRITEFUNCTION, &HttpClient::write);
        Sink sink{&reply.body, &received_};
        curl_easy_setopt(curl_, CURLOPT_WRITEDATA, &sink);
        reply.code = curl_easy_perform(curl_);
        curl_easy_getinfo(curl_, CURLINFO_RESPONSE_CODE, &reply.status);
        curl_easy_getinfo(curl_, CURLINFO_NUM_CONNECTS, &reply.new_connections);
        char* ct = nullptr;
        if (curl_easy_getinfo(curl_, CURLINFO_CONTENT_TYPE, &ct) == CURLE_OK && ct) reply.content_type = ct;
        curl_easy_setopt(curl_, CURLOPT_HTTPHEADER, nullptr);
        curl_slist_free_all(list);
        return reply;
    }

    // Body bytes received so far over every request, read from any thread:
    // a test waits for a body to be under way.
    std::size_t received() const { return received_.load(); }

private:
    struct Sink {
        std::string* body;
        std::atomic<std::size_t>* received;
    };
    static size_t write(char* data, size_t size, size_t n, void* out) {
        auto* sink = static_cast<Sink*>(out);
        sink->body->append(data, size * n);
        sink->received->fetch_add(size * n);
        return size * n;
    }
    CURL* curl_;
    std::atomic<std::size_t> received_{0};
};

}  // namespace cvx::devserver::testing
