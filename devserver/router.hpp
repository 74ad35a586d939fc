#pragma once
// Routes of one host: an exact path or a path prefix, per method. A route is
// one `add` call; the longest matching route wins, an exact one over a prefix.
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "devserver/message.hpp"

namespace cvx::devserver {

using Handler = std::function<Response(const Request&)>;

class Router {
public:
    void add(std::string method, std::string path, Handler handler);
    // Matches every path that starts with `prefix`; the handler finds the
    // remainder in Request::rest.
    void add_prefix(std::string method, std::string prefix, Handler handler);

    struct Match {
        std::shared_ptr<const Handler> handler;  // null when none
        std::string rest;
        int status = 0;  // 404 (no route for the path) or 405 (not for this method) when no handler
    };
    Match match(std::string_view method, std::string_view path) const;

private:
    struct Route {
        std::string method;
        std::string path;
        bool prefix = false;
        std::shared_ptr<const Handler> handler;
    };
    mutable std::mutex mu_;
    std::vector<Route> routes_;
};

}  // namespace cvx::devserver
