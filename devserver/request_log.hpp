#pragma once
// What the stand-in saw: every request with its headers and time, the answer
// it got, how many requests were being answered at once and how many
// connections are open.
#include <array>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "devserver/message.hpp"

namespace cvx::devserver {

struct LoggedRequest {
    std::uint64_t id = 0;
    HostKind host = HostKind::Api;
    std::string method;
    std::string target;
    std::string path;
    std::vector<std::pair<std::string, std::string>> headers;  // names in lower case
    std::chrono::steady_clock::time_point received;
    std::chrono::system_clock::time_point received_wall;
    int status = 0;     // 0 while undecided; the status sent (also when the body was cut)
    std::string fault;  // the applied fault's description, empty when none
    // Body bytes written to the connection, and whether the whole body went
    // out: set when the answer ends, however it ends (a cut, a client gone).
    std::uint64_t body_sent = 0;
    bool body_complete = false;

    std::optional<std::string_view> header(std::string_view name) const;
};

class RequestLog {
public:
    // Returns the entry's id.
    std::uint64_t record(const Request& request);
    void set_outcome(std::uint64_t id, int status, std::string fault);
    void set_sent(std::uint64_t id, std::uint64_t body_bytes, bool complete);

    std::vector<LoggedRequest> entries() const;
    std::size_t count(std::string_view path) const;
    std::size_t count_prefix(std::string_view prefix) const;
    void clear();

    // Requests between the end of their reading and the end of their answer.
    void begin(HostKind host);
    void end(HostKind host);
    int in_flight(HostKind host) const;
    int max_in_flight(HostKind host) const;
    void reset_max_in_flight();

    // Connections from their acceptance until the server has closed them.
    void connection_opened(HostKind host);
    void connection_closed(HostKind host);
    int connections(HostKind host) const;

private:
    LoggedRequest* find(std::uint64_t id);  // under mu_
    static std::size_t slot(HostKind host) { return host == HostKind::Api ? 0 : 1; }

    mutable std::mutex mu_;
    std::vector<LoggedRequest> entries_;
    std::uint64_t next_id_ = 1;
    std::array<int, 2> in_flight_{};
    std::array<int, 2> max_in_flight_{};
    std::array<int, 2> connections_{};
};

}  // namespace cvx::devserver
