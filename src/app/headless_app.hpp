#pragma once
// The application without a window, for tests: the real registry, state and
// runtime, and an application handle that records what the commands ask of
// the shell.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/app_handle.hpp"
#include "app/build_settings.hpp"
#include "app/command_context.hpp"
#include "app/registry.hpp"
#include "app/state.hpp"
#include "core/runtime.hpp"

namespace cvx::app {

class RecordingAppHandle : public AppHandle {
public:
    struct Event {
        std::string name;
        json::Json payload;
    };
    struct ChannelMessage {
        std::uint32_t channel;
        json::Json message;
    };

    void emit(const std::string& event, const json::Json& payload) override;
    Status send_channel(std::uint32_t channel, const json::Json& message) override;
    // exit and restart run the exit step, as the window's end does, and are
    // recorded; the test process goes on.
    void exit(int code) override;
    void restart() override;
    void hide_window() override;

    // Makes every later send on the channel fail, as a closed page would.
    void close_channel(std::uint32_t channel);

    std::vector<Event> events() const;
    std::vector<Event> events_named(const std::string& name) const;
    std::vector<ChannelMessage> channel_messages() const;
    std::vector<json::Json> channel_messages(std::uint32_t channel) const;
    std::vector<int> exit_codes() const;
    int restarts() const;
    int hides() const;

    // Waits until `done` holds (checked under the recorder's lock after every
    // recorded request); false when the time runs out first.
    bool wait_for(const std::function<bool(const RecordingAppHandle&)>& done,
                  std::chrono::milliseconds timeout = std::chrono::seconds(60));

protected:
    // Recorded with the exit codes, after the exit step.
    void end_now(int code) override;

private:
    void notify();
    void record_exit(int code);

    mutable std::mutex mu_;
    std::condition_variable cv_;
    std::vector<Event> events_;
    std::vector<ChannelMessage> messages_;
    std::vector<std::uint32_t> closed_;
    std::vector<int> exits_;
    int restarts_ = 0;
    int hides_ = 0;
    std::uint64_t generation_ = 0;
};

// Loopback addresses that nothing listens on, and zero keys.
BuildSettings test_build_settings();

class HeadlessApp {
public:
    explicit HeadlessApp(BuildSettings settings = test_build_settings(), Platform platform = {},
                         BodyTable bodies = default_body_table());
    ~HeadlessApp();

    HeadlessApp(const HeadlessApp&) = delete;
    HeadlessApp& operator=(const HeadlessApp&) = delete;

    // Calls a command as the interface would and waits for its reply. A name
    // the registry declines is rejected as the shell does: "Command {} not found".
    Reply invoke(const std::string& name, json::Json args = json::Json::object());
    // The same with a raw byte body in place of the JSON payload.
    Reply invoke_bytes(const std::string& name, std::vector<std::uint8_t> bytes);
    // Dispatches without waiting; `on_reply` runs when the command answers.
    bool dispatch(const std::string& name, Payload payload, Invocation::Resolver on_reply);

    RecordingAppHandle& handle() { return handle_; }
    AppState& state() { return state_; }
    Runtime& runtime() { return *runtime_; }
    CommandContext& context() { return *context_; }
    Registry& registry() { return *registry_; }

    // How long invoke() waits for an asynchronous reply before giving up.
    std::chrono::milliseconds reply_timeout{std::chrono::seconds(120)};

private:
    Reply invoke_payload(const std::string& name, Payload payload);

    RecordingAppHandle handle_;
    AppState state_;
    std::unique_ptr<Runtime> runtime_;
    std::unique_ptr<CommandContext> context_;
    std::unique_ptr<Registry> registry_;
};

}  // namespace cvx::app
