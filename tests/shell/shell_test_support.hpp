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
    bool send(PageMessage message) override {
        std::lock_guard lock(mu_);
        messages_.push_back(json::parse_or_throw(message.text));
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
    bool platform_op(Operation op, const json::Json&, ReplyFn reply) override {
        switch (op) {
            case Operation::WindowMinimize:
            case Operation::WindowToggleMaximize:
            case Operation::WindowDestroy:
                ops.push_back(op);
                reply(app::Reply::success(nullptr));
                return true;
            case Operation::DialogConfirm:
                reply(app::Reply::success(true));
                return true;
            default:
                return false;
        }
    }
    void exit(int code) override { exits.push_back(code); }
    void restart() override { ++restarts; }
    void hide() override { ++hides; }

    std::vector<Operation> ops;
    std::vector<int> exits;
    int restarts = 0;
    int hides = 0;
};

// Messages whose id can be read but which cannot be decoded; each must get an
// error reply to its id.
struct Undecodable {
    std::string what;
    std::string text;
    std::int64_t id;
};

inline std::vector<Undecodable> undecodable_messages() {
    const std::string deep = std::string(200, '[') + std::string(200, ']');
    return {
        {"a repeated key", R"({"t":"invoke","id":21,"cmd":"get_settings","args":{"installPath":"a","installPath":"b"}})", 21},
        {"a repeated outer key", R"({"t":"invoke","id":22,"cmd":"get_settings","cmd":"logout","args":{}})", 22},
        {"text after the object", R"({"t":"invoke","id":23,"cmd":"is_update_deferred","args":{}} {"t":"invoke"})", 23},
        {"nesting too deep", R"({"t":"invoke","id":24,"cmd":"api_post","args":{"path":"/x","body":)" + deep + "}}", 24},
        // What the browser's JSON.stringify writes for a lone surrogate.
        {"a lone high surrogate escape", R"({"t":"invoke","id":25,"cmd":"plugin:log|log","args":{"message":"a\ud800b"}})", 25},
        {"a lone low surrogate escape", R"({"t":"invoke","id":26,"cmd":"plugin:log|log","args":{"message":"\udc00"}})", 26},
        {"a cut message", R"({"t":"invoke","id":27,"cmd":"get_settings","args":{"installPa)", 27},
    };
}

// Payloads that are not objects reach the registry, which finds no key in them.
struct PayloadCase {
    std::string cmd;
    std::string args;  // JSON text
    json::Json reply;  // {"ok":..., "value"/"error":...}
};

inline std::vector<PayloadCase> non_object_payloads() {
    const std::string missing_path =
        "invalid args `path` for command `api_get`: command api_get missing required key path";
    const std::string missing_value =
        "invalid args `value` for command `set_update_deferred`: command set_update_deferred missing required key value";
    return {
        {"api_get", "[]", {{"ok", false}, {"error", missing_path}}},
        {"api_get", "null", {{"ok", false}, {"error", missing_path}}},
        {"api_get", "[\"/news\"]", {{"ok", false}, {"error", missing_path}}},
        {"set_update_deferred", "null", {{"ok", false}, {"error", missing_value}}},
        {"is_update_deferred", "[]", {{"ok", true}, {"value", false}}},
        {"is_update_deferred", "null", {{"ok", true}, {"value", false}}},
    };
}

}  // namespace cvx::shell::testing
