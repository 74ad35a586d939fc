#pragma once
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "shell/bridge.hpp"

namespace cvx::shell::testing {

// The page's end of a bridge: keeps every message the launcher sent.
class RecordingLink : public PageLink {
public:
    bool send(std::string text) override {
        std::lock_guard lock(mu_);
        messages_.push_back(json::parse_or_throw(text));
        cv_.notify_all();
        return true;
    }
    // The reply to call `id`, waiting for it if need be.
    json::Json reply(std::int64_t id) {
        std::unique_lock lock(mu_);
        json::Json found;
        cv_.wait_for(lock, std::chrono::seconds(30), [&] {
            for (const auto& m : messages_)
                if (m["t"] == "reply" && m["id"] == id) return found = m, true;
            return false;
        });
        return found;
    }
    std::vector<json::Json> of_kind(const std::string& t) {
        std::lock_guard lock(mu_);
        std::vector<json::Json> out;
        for (const auto& m : messages_)
            if (m["t"] == t) out.push_back(m);
        return out;
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<json::Json> messages_;
};

// A window that does what it is asked and remembers it.
class FakeWindow : public WindowHost {
public:
    bool platform_op(std::string_view module, std::string_view op, const json::Json&, ReplyFn reply) override {
        if (module == "window" && (op == "minimize" || op == "toggle_maximize" || op == "destroy")) {
            ops.push_back(std::string(op));
            reply(app::Reply::success(nullptr));
            return true;
        }
        if (module == "dialog" && op == "confirm") {
            reply(app::Reply::success(true));
            return true;
        }
        return false;
    }
    void exit(int code) override { exits.push_back(code); }
    void restart() override { ++restarts; }
    void hide() override { ++hides; }

    std::vector<std::string> ops;
    std::vector<int> exits;
    int restarts = 0;
    int hides = 0;
};

}  // namespace cvx::shell::testing
