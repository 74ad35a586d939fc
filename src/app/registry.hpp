#pragma once
// The command registry: the 43 commands the interface can call, how each
// one's arguments are decoded, and how its reply gets back. The same registry
// serves the window, the headless test shell and the browser-test bridge.
#include <array>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

#include "app/arguments.hpp"
#include "app/command_context.hpp"
#include "core/json.hpp"
#include "core/result.hpp"

namespace cvx::app {

enum class CommandKind { Sync, Async };

struct CommandSignature {
    static constexpr std::size_t kMaxArgs = 7;
    std::string_view name;
    CommandKind kind;
    std::array<ArgSignature, kMaxArgs> args_storage{};
    std::size_t arg_count = 0;

    std::span<const ArgSignature> args() const { return {args_storage.data(), arg_count}; }
};

// All 43 commands, in no particular order.
std::span<const CommandSignature> command_signatures();
// Exact, case-sensitive match of the whole name; none for any other name.
const CommandSignature* find_command(std::string_view name);

struct Reply {
    bool ok = false;
    json::Json value;   // when ok
    std::string error;  // when not ok

    static Reply success(json::Json value);
    static Reply failure(std::string error);
};

// "Command {} not found": how the shell rejects a name the registry declined.
std::string command_not_found_text(std::string_view name);

// One call of the interface. Copies share one reply handle: the first
// resolve() answers the call, later ones are ignored. Safe from any thread.
class Invocation {
public:
    using Resolver = std::function<void(Reply)>;

    Invocation(std::string name, Payload payload, Resolver resolver);

    const std::string& name() const { return state_->name; }
    const Payload& payload() const { return state_->payload; }

    // true when this call answered the invocation.
    bool resolve(Reply reply) const;
    bool resolved() const;

private:
    struct State {
        std::string name;
        Payload payload;
        std::mutex mu;
        Resolver resolver;
        bool done = false;
    };
    std::shared_ptr<State> state_;
};

// A command body: its decoded arguments in, its reply value or error text out.
using Body = std::function<Result<json::Json>(CommandContext&, const Args&)>;

// The bodies by command name. Each command group installs its own through a
// register function; a command without a body answers that it is not
// available in this build.
class BodyTable {
public:
    // Throws std::invalid_argument for a name that is not one of the commands.
    void set(std::string_view name, Body body);
    const Body* find(std::string_view name) const;

private:
    std::unordered_map<std::string, Body> bodies_;
};

// The bodies of every command group built so far.
BodyTable default_body_table();

// "{} is not available in this build yet"
std::string not_available_text(std::string_view name);

class Registry {
public:
    // The context must outlive the registry; the registry waits, when it is
    // destroyed, for the bodies it started.
    Registry(CommandContext& context, BodyTable bodies);
    ~Registry();
    Registry(const Registry&) = delete;
    Registry& operator=(const Registry&) = delete;

    // true when the name is one of the commands: the call will be answered.
    // false otherwise: the invocation is released unanswered and the shell
    // rejects it. No body runs on the calling thread, which carries the
    // page's messages and must stay free for them: asynchronous commands run
    // as tasks of the runtime, any number at once; synchronous ones run one
    // at a time, in the order they arrived, on the runtime's workers, so that
    // they still never overlap one another (a toggle and a listing, two
    // settings saves).
    bool dispatch_command(Invocation invocation);

    // What the shell registers as its command handler.
    bool invoke_handler(Invocation invocation) { return dispatch_command(std::move(invocation)); }

    CommandContext& context() { return context_; }

private:
    void run(const CommandSignature& sig, const Invocation& invocation);
    // Runs the call and counts it off; the last thing a task does here.
    void run_counted(const CommandSignature& sig, const Invocation& invocation);

    CommandContext& context_;
    BodyTable bodies_;
    std::mutex running_mu_;
    std::condition_variable running_done_;
    std::size_t running_ = 0;
    SerialLane sync_lane_;
};

}  // namespace cvx::app
