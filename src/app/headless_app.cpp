/*
 * Runs commands without a window and records what they ask of the shell. A call goes through
 * invoke_payload() to the registry and blocks on a future that the reply fills. Recorded requests
 * change a list or counter under one mutex, then raise a generation count that wait_for() sleeps
 * on, so a test can wait for something a worker thread does.
 */
#include "app/headless_app.hpp"

#include <algorithm>
#include <future>

#include <fmt/format.h>

#include "app/exit_step.hpp"

namespace cvx::app {

// Callers must have released mu_ first, since it isn't recursive. They store their record before
// calling, so a waiter that sees the new generation also finds the record.
void RecordingAppHandle::notify() {
    {
        std::lock_guard lock(mu_);
        ++generation_;
    }
    cv_.notify_all();
}

void RecordingAppHandle::emit(const std::string& event, const json::Json& payload) {
    {
        std::lock_guard lock(mu_);
        events_.push_back({event, payload});
    }
    notify();
}

// The closed check and the append share one lock, so close_channel() can't slip between them. A
// refused message is neither stored nor announced to waiters.
Status RecordingAppHandle::send_channel(std::uint32_t channel, const json::Json& message) {
    {
        std::lock_guard lock(mu_);
        if (std::find(closed_.begin(), closed_.end(), channel) != closed_.end())
            return err(fmt::format("channel {} is closed", channel));
        messages_.push_back({channel, message});
    }
    notify();
    return {};
}

void RecordingAppHandle::record_exit(int code) {
    {
        std::lock_guard lock(mu_);
        exits_.push_back(code);
    }
    notify();
}

// The step runs before the code is recorded: a test that sees the exit code knows the step has
// returned.
void RecordingAppHandle::exit(int code) {
    run_exit_step();
    record_exit(code);
}

// Records only; unlike exit(), it doesn't run the exit step itself.
void RecordingAppHandle::end_now(int code) { record_exit(code); }

void RecordingAppHandle::restart() {
    run_exit_step();
    {
        std::lock_guard lock(mu_);
        ++restarts_;
    }
    notify();
}

void RecordingAppHandle::hide_window() {
    {
        std::lock_guard lock(mu_);
        ++hides_;
    }
    notify();
}

// Wakes no waiter, because the generation stays as it is. Closing a channel twice just stores it
// twice, which the search in send_channel() tolerates.
void RecordingAppHandle::close_channel(std::uint32_t channel) {
    std::lock_guard lock(mu_);
    closed_.push_back(channel);
}

// Returns a copy, so the caller can walk it while commands go on recording.
std::vector<RecordingAppHandle::Event> RecordingAppHandle::events() const {
    std::lock_guard lock(mu_);
    return events_;
}

std::vector<RecordingAppHandle::Event> RecordingAppHandle::events_named(const std::string& name) const {
    std::lock_guard lock(mu_);
    std::vector<Event> out;
    for (const auto& e : events_)
        if (e.name == name) out.push_back(e);
    return out;
}

std::vector<RecordingAppHandle::ChannelMessage> RecordingAppHandle::channel_messages() const {
    std::lock_guard lock(mu_);
    return messages_;
}

std::vector<json::Json> RecordingAppHandle::channel_messages(std::uint32_t channel) const {
    std::lock_guard lock(mu_);
    std::vector<json::Json> out;
    for (const auto& m : messages_)
        if (m.channel == channel) out.push_back(m.message);
    return out;
}

std::vector<int> RecordingAppHandle::exit_codes() const {
    std::lock_guard lock(mu_);
    return exits_;
}

int RecordingAppHandle::restarts() const {
    std::lock_guard lock(mu_);
    return restarts_;
}

int RecordingAppHandle::hides() const {
    std::lock_guard lock(mu_);
    return hides_;
}

bool RecordingAppHandle::wait_for(const std::function<bool(const RecordingAppHandle&)>& done,
                                  std::chrono::milliseconds timeout) {
    // The predicate reads through the public accessors, which take the lock
    // themselves, so it runs unlocked; the generation counter catches a
    // request recorded between its check and the wait.
    auto deadline = std::chrono::steady_clock::now() + timeout;
    // The generation is read before the predicate runs. If it was 5 and an event raises it to 6
    // during the check, the wait below returns at once and the predicate runs again.
    while (true) {
        std::uint64_t seen;
        {
            std::lock_guard lock(mu_);
            seen = generation_;
        }
        if (done(*this)) return true;
        std::unique_lock lock(mu_);
        if (!cv_.wait_until(lock, deadline, [&] { return generation_ != seen; })) {
            // The predicate's accessors lock mu_, so it must be free before this last check, which
            // still counts a request that arrived right at the deadline.
            lock.unlock();
            return done(*this);
        }
    }
}

// Fields not set here keep their defaults, including the timeouts and the all-zero manifest key; a
// test changes its own copy before passing it on.
BuildSettings test_build_settings() {
    BuildSettings s;
    s.api_base = "http://127.0.0.1:9/api/v1";
    s.download_base = "http://127.0.0.1:9";
    s.relay_base = "ws://127.0.0.1:9";
    s.api_key = "test-api-key";
    s.launcher_key = "test-launcher-key";
    s.peer_listen_address = "127.0.0.1";
    s.peer_listen_port = 0;
    return s;
}

// Built in order of dependence: the context refers to the runtime and the registry to the context.
// Both sit behind unique_ptr, so those references keep their targets.
HeadlessApp::HeadlessApp(BuildSettings settings, Platform platform, BodyTable bodies)
    : runtime_(std::make_unique<Runtime>(4, 8)) {
    context_ = std::make_unique<CommandContext>(
        CommandContext{std::move(settings), *runtime_, state_, handle_, std::move(platform)});
    registry_ = std::make_unique<Registry>(*context_, std::move(bodies));
    handle_.set_exit_step(exit_step(state_));
}

// Left to member order, the registry and context would be destroyed before the runtime, hence the
// explicit reset.
HeadlessApp::~HeadlessApp() {
    // Tasks still running use the registry and context: finish them first.
    runtime_.reset();
}

bool HeadlessApp::dispatch(const std::string& name, Payload payload, Invocation::Resolver on_reply) {
    return registry_->dispatch_command(Invocation(name, std::move(payload), std::move(on_reply)));
}

// The promise is shared with the resolver because a reply may come after the timeout, when this
// function has already returned.
Reply HeadlessApp::invoke_payload(const std::string& name, Payload payload) {
    auto promise = std::make_shared<std::promise<Reply>>();
    auto future = promise->get_future();
    bool handled = dispatch(name, std::move(payload), [promise](Reply reply) { promise->set_value(std::move(reply)); });
    // A declined call never runs its resolver, so waiting on the future would only use up the
    // whole timeout.
    if (!handled) return Reply::failure(command_not_found_text(name));
    if (future.wait_for(reply_timeout) != std::future_status::ready)
        return Reply::failure(fmt::format("no reply from {} in time", name));
    return future.get();
}

Reply HeadlessApp::invoke(const std::string& name, json::Json args) { return invoke_payload(name, std::move(args)); }

Reply HeadlessApp::invoke_bytes(const std::string& name, std::vector<std::uint8_t> bytes) {
    return invoke_payload(name, RawBytes{std::move(bytes)});
}

}  // namespace cvx::app
