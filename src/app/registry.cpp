/*
 * Takes a call from its name to its one reply. dispatch_command() looks up the signature, counts
 * the call and queues it; on a worker, run() decodes the arguments, finds the body and answers
 * through the invocation. The count of running calls is what the destructor waits on.
 */
#include "app/registry.hpp"

#include <exception>
#include <stdexcept>

#include <fmt/format.h>

namespace cvx::app {

Reply Reply::success(json::Json value) { return Reply{true, std::move(value), {}}; }
Reply Reply::failure(std::string error) { return Reply{false, nullptr, std::move(error)}; }

std::string command_not_found_text(std::string_view name) { return fmt::format("Command {} not found", name); }
std::string not_available_text(std::string_view name) {
    return fmt::format("{} is not available in this build yet", name);
}

Invocation::Invocation(std::string name, Payload payload, Resolver resolver) : state_(std::make_shared<State>()) {
    state_->name = std::move(name);
    state_->payload = std::move(payload);
    state_->resolver = std::move(resolver);
}

// If two threads answer the same call, the first sets done and gets true, the second gets false
// and its reply is dropped.
bool Invocation::resolve(Reply reply) const {
    Resolver resolver;
    {
        std::lock_guard lock(state_->mu);
        if (state_->done) return false;
        state_->done = true;
        resolver = std::move(state_->resolver);
    }
    // Called outside the lock, so a resolver may query the same invocation without deadlock. With
    // an empty resolver the call still counts as answered.
    if (resolver) resolver(std::move(reply));
    return true;
}

bool Invocation::resolved() const {
    std::lock_guard lock(state_->mu);
    return state_->done;
}

// A misspelt name fails at registration instead of leaving a body that no call reaches. Setting a
// name again replaces its body.
void BodyTable::set(std::string_view name, Body body) {
    if (!find_command(name)) throw std::invalid_argument(fmt::format("`{}` is not a command", name));
    bodies_[std::string(name)] = std::move(body);
}

const Body* BodyTable::find(std::string_view name) const {
    auto it = bodies_.find(std::string(name));
    // An empty function counts as missing, since calling it would throw.
    return it == bodies_.end() || !it->second ? nullptr : &it->second;
}

Registry::Registry(CommandContext& context, BodyTable bodies)
    : context_(context), bodies_(std::move(bodies)), sync_lane_(context.runtime) {}

Registry::~Registry() {
    std::unique_lock lock(running_mu_);
    running_done_.wait(lock, [&] { return running_ == 0; });
}

bool Registry::dispatch_command(Invocation invocation) {
    const CommandSignature* sig = find_command(invocation.name());
    if (!sig) return false;
    {
        std::lock_guard lock(running_mu_);
        // Counted before queueing, so the destructor can't see zero while a task still waits to
        // start.
        ++running_;
    }
    if (sig->kind == CommandKind::Sync) {
        // The captured copy shares its state with the caller's invocation, and sig points into the
        // static table, so both outlive this function.
        sync_lane_.post([this, sig, invocation] { run_counted(*sig, invocation); });
    } else {
        context_.runtime.spawn([this, sig, invocation] { run_counted(*sig, invocation); });
    }
    return true;
}

void Registry::run_counted(const CommandSignature& sig, const Invocation& invocation) {
    run(sig, invocation);
    std::lock_guard lock(running_mu_);
    --running_;
    // Notifying under the lock keeps the destructor from finishing, and destroying the condition
    // variable, before this call returns.
    running_done_.notify_all();
}

void Registry::run(const CommandSignature& sig, const Invocation& invocation) {
    Args args;
    // Decoding follows table order and stops at the first failure, whose text becomes the reply.
    // It comes before the body lookup, so a bad argument is reported even for a command without a
    // body.
    for (const ArgSignature& arg : sig.args()) {
        auto value = decode_argument(sig.name, arg, invocation.payload());
        if (!value) {
            invocation.resolve(Reply::failure(value.error()));
            return;
        }
        args.set(std::string(arg.key), std::move(*value));
    }
    const Body* body = bodies_.find(sig.name);
    if (!body) {
        invocation.resolve(Reply::failure(not_available_text(sig.name)));
        return;
    }
    // A body that throws has a bug; the call still gets an answer rather than
    // leaving the interface waiting forever.
    try {
        auto result = (*body)(context_, args);
        // An error the body returns is passed on unchanged; only exceptions go through
        // task_failure_text.
        invocation.resolve(result ? Reply::success(std::move(*result)) : Reply::failure(result.error()));
    } catch (const std::exception& e) {
        invocation.resolve(Reply::failure(task_failure_text(e.what())));
    } catch (...) {
        invocation.resolve(Reply::failure(task_failure_text("unknown exception")));
    }
}

}  // namespace cvx::app
