/*
 * Keeps the routes in the order they were added and scans them all for each request, under a mutex
 * so that adding and matching may overlap.
 */
#include "devserver/router.hpp"

namespace cvx::devserver {

void Router::add(std::string method, std::string path, Handler handler) {
    std::lock_guard lock(mu_);
    routes_.push_back({std::move(method), std::move(path), false, std::make_shared<const Handler>(std::move(handler))});
}

void Router::add_prefix(std::string method, std::string prefix, Handler handler) {
    std::lock_guard lock(mu_);
    routes_.push_back({std::move(method), std::move(prefix), true, std::make_shared<const Handler>(std::move(handler))});
}

Router::Match Router::match(std::string_view method, std::string_view path) const {
    std::lock_guard lock(mu_);
    const Route* best = nullptr;
    bool path_known = false;
    for (const auto& r : routes_) {
        bool hit = r.prefix ? path.starts_with(r.path) : path == r.path;
        if (!hit) continue;
        path_known = true;
        if (r.method != method) continue;
        // On a full tie the earlier route stays, so adding the same route again does not replace
        // it.
        if (!best || (!r.prefix && best->prefix) || (r.prefix == best->prefix && r.path.size() > best->path.size()))
            best = &r;
    }
    Match m;
    if (!best) {
        // 405 when the path matched under another method only.
        m.status = path_known ? 405 : 404;
        return m;
    }
    m.handler = best->handler;
    // Prefix "/chunks/" and path "/chunks/ab" leave "ab".
    if (best->prefix) m.rest = std::string(path.substr(best->path.size()));
    return m;
}

}  // namespace cvx::devserver
