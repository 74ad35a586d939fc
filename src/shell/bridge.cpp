/*
 * Turns message texts from the page into calls and sends their results back through the page link.
 * A received text is decoded and routed, then goes either to the command registry, which may
 * answer later from another thread, or to the plugin switch, which handles small operations itself
 * and leaves window operations to the host. Replies go through a sender bound to the document that
 * made the call, so a reload silences them. Events travel the other way, from the application
 * handle through each attached bridge to the listeners the page registered. The listener map is
 * shared between threads and is touched only under the bridge's mutex.
 */
#include "shell/bridge.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "app/arguments.hpp"
#include "core/log.hpp"
#include "shell/ipc_codec.hpp"
#include "shell/shell_open.hpp"

namespace cvx::shell {

namespace {

constexpr const char* kTarget = "app_lib::shell::bridge";

// Each carries the whole state of its run: a page that lags needs only the
// latest of its listener.
constexpr std::string_view kProgressEvent = "download-progress";

// The invoke's own argument, as the registry would name a missing or wrong one.
Result<std::string> string_arg(const json::Json& args, std::string_view key, std::string_view op) {
    auto it = args.find(std::string(key));
    if (it == args.end()) return err(app::invalid_args_text(key, op, fmt::format("command {} missing required key {}", op, key)));
    if (!it->is_string()) return err(app::invalid_args_text(key, op, json::invalid_type(*it, "a string")));
    return it->get<std::string>();
}

// json::read reports an unusable value by throwing. Catching it here gives the same kind of error
// result as string_arg, so invoke_plugin treats both alike.
template <class T>
Result<T> int_arg(const json::Json& args, std::string_view key, std::string_view op) {
    auto it = args.find(std::string(key));
    if (it == args.end()) return err(app::invalid_args_text(key, op, fmt::format("command {} missing required key {}", op, key)));
    try {
        return json::read<T>(*it);
    } catch (const json::ReadError& e) {
        return err(app::invalid_args_text(key, op, e.what()));
    }
}

// Level 3, "info", a missing level and anything unknown all end as Info, so a message is never
// dropped for its level.
log::Level page_log_level(const json::Json& level) {
    // The page's levels count up from trace (1) to error (5).
    if (level.is_number_integer()) {
        switch (level.get<int>()) {
            case 1: return log::Level::Trace;
            case 2: return log::Level::Debug;
            case 4: return log::Level::Warn;
            case 5: return log::Level::Error;
            default: return log::Level::Info;
        }
    }
    if (level.is_string()) {
        const auto& s = level.get_ref<const std::string&>();
        if (s == "trace") return log::Level::Trace;
        if (s == "debug") return log::Level::Debug;
        if (s == "warn") return log::Level::Warn;
        if (s == "error") return log::Level::Error;
    }
    return log::Level::Info;
}

}  // namespace

// The host is kept by reference and must outlive the bridge; the page link is shared, because
// pending replies hold it too.
Bridge::Bridge(BridgeInfo info, WindowHost& host, std::shared_ptr<PageLink> page, AddressOpener opener)
    : info_(std::move(info)), host_(host), page_(std::move(page)), opener_(std::move(opener)) {}

// The callback is read without a lock when the page emits, unlike the atomic registry pointer, so
// set it before messages can arrive on another thread.
void Bridge::set_broadcast(std::function<void(const std::string&, const json::Json&)> broadcast) {
    broadcast_ = std::move(broadcast);
}

void Bridge::receive(std::string_view text, Origin origin) {
    auto decoded = ipc::decode_invoke(text);
    if (!decoded.message) {
        log::warn(kTarget, "{}", decoded.failure.error);
        // Without a readable id there is no call to answer, and the log line is all that remains.
        if (decoded.failure.id) reply(*decoded.failure.id, app::Reply::failure(decoded.failure.error));
        return;
    }
    auto& m = *decoded.message;
    const Routing routing = route_invoke(m.cmd, info_.window_label, origin);
    switch (routing.route) {
        case Route::Registry:
            invoke_registry(m.id, m.cmd, std::move(m.args));
            return;
        case Route::Refused:
            reply(m.id, app::Reply::failure(not_allowed_text(m.cmd)));
            return;
        case Route::Plugin:
            invoke_plugin(m.id, m.cmd, routing.operation, m.args);
            return;
    }
}

// The prefix is not decoded as a whole message, since it breaks off early; just the id is looked
// for. If none is found, the page gets no answer.
void Bridge::refuse_oversized(std::string_view prefix, std::size_t limit) {
    std::string error = fmt::format("invalid IPC message: larger than {} bytes", limit);
    log::warn(kTarget, "{}", error);
    if (auto id = ipc::read_invoke_id(prefix)) reply(*id, app::Reply::failure(std::move(error)));
}

void Bridge::reply(const json::Json& id, app::Reply r) { reply_sender(id)(std::move(r)); }

// The document number is taken when the sender is made, not when it runs, so make it while
// handling the call. With a call made in document 0 and a reload since, the counter reads 1 and
// the reply is dropped. The closure captures no pointer to the bridge.
std::function<void(app::Reply)> Bridge::reply_sender(const json::Json& id) const {
    // A reload starts the page's call ids again at 1: a reply to a call of the
    // document before must not answer the new document's call of the same id.
    return [page = page_, document = document_, sent_in = document_->load(), id](app::Reply r) {
        if (document->load() != sent_in) return;
        page->send({r.ok ? ipc::encode_reply_ok(id, r.value) : ipc::encode_reply_error(id, r.error), MessageKind::Reply});
    };
}

void Bridge::invoke_registry(const json::Json& id, const std::string& cmd, json::Json args) {
    // Loaded once, so that the null check and the dispatch see the same registry even if
    // set_registry runs in between.
    app::Registry* registry = registry_.load();
    // The reply may come from a worker thread long after this page is gone;
    // the page link decides whether it still goes anywhere.
    app::Invocation invocation(cmd, app::Payload(std::move(args)), reply_sender(id));
    // A missing registry and a command the registry does not take get the same answer. When
    // dispatch succeeds, the reply is the command's to give.
    if (!registry || !registry->dispatch_command(invocation))
        invocation.resolve(app::Reply::failure(app::command_not_found_text(cmd)));
}

void Bridge::invoke_plugin(const json::Json& id, const std::string& cmd, Operation operation, const json::Json& args) {
    // Argument errors name the operation as the registry names a command.
    const std::string_view op = split_plugin_name(cmd).operation;
    auto done = reply_sender(id);
    // fail refers to the local done, so it must not be kept beyond this call. Code that answers
    // later gets a copy of done itself.
    auto fail = [&](std::string text) { done(app::Reply::failure(std::move(text))); };

    switch (operation) {
        case Operation::EventListen: {
            auto event = string_arg(args, "event", op);
            if (!event) return fail(event.error());
            auto handler = int_arg<std::uint32_t>(args, "handler", op);
            if (!handler) return fail(handler.error());
            if (event->empty()) return fail("Event name must not be empty");
            {
                std::lock_guard lock(mu_);
                // The page's handler number doubles as the listener id: listening with handler 7
                // answers 7, and unlisten takes 7 as its eventId. Registering the same number
                // again replaces its event name.
                listeners_[*handler] = *event;
            }
            return done(app::Reply::success(*handler));
        }
        case Operation::EventUnlisten: {
            auto event_id = int_arg<std::uint32_t>(args, "eventId", op);
            if (!event_id) return fail(event_id.error());
            {
                std::lock_guard lock(mu_);
                // Erasing an id that is not registered does nothing and still counts as success.
                listeners_.erase(*event_id);
            }
            return done(app::Reply::success(nullptr));
        }
        case Operation::EventEmit: {
            auto event = string_arg(args, "event", op);
            if (!event) return fail(event.error());
            json::Json payload = args.contains("payload") ? args["payload"] : json::Json(nullptr);
            // The reply is sent before the event, so the emitting page sees its call answered
            // before its own listeners get the event. A missing payload goes out as null.
            done(app::Reply::success(nullptr));
            if (broadcast_)
                broadcast_(*event, payload);
            else
                emit(*event, payload);
            return;
        }
        case Operation::AppVersion: return done(app::Reply::success(info_.version));
        case Operation::AppName: return done(app::Reply::success(info_.name));
        case Operation::AppIdentifier: return done(app::Reply::success(info_.identifier));
        case Operation::AppShellVersion: return done(app::Reply::success(info_.shell_version));
        case Operation::ShellOpen: {
            auto path = string_arg(args, "path", op);
            if (!path) return fail(path.error());
            // `with` would name another program to open it with; the launcher
            // only ever hands addresses to the system's default handler.
            if (!shell_open_allowed(*path)) return fail(shell_open_refused_text(*path));
            // The address is checked first, so a refused one gets the refusal text even where no
            // opener is set.
            if (!opener_) return fail(app::not_available_text(cmd));
            auto opened = opener_(*path);
            if (!opened) return fail(opened.error());
            return done(app::Reply::success(nullptr));
        }
        case Operation::PathResolveDirectory: {
            auto directory = int_arg<std::int32_t>(args, "directory", op);
            if (!directory) return fail(directory.error());
            // The page needs only the log folder, to show the player where the log is.
            if (*directory == kAppLogDirectory && !info_.log_dir.empty())
                return done(app::Reply::success(info_.log_dir));
            return fail(app::not_available_text(cmd));
        }
        case Operation::Log: {
            auto message = string_arg(args, "message", op);
            if (!message) return fail(message.error());
            log::write(page_log_level(args.contains("level") ? args["level"] : json::Json(nullptr)),
                       kWebviewLogTarget, *message);
            return done(app::Reply::success(nullptr));
        }
        case Operation::ProcessExit: {
            // A missing code means 0. An unusable one fails the call and the launcher keeps
            // running.
            int code = 0;
            if (args.contains("code")) {
                auto c = int_arg<std::int32_t>(args, "code", op);
                if (!c) return fail(c.error());
                code = *c;
            }
            // Answered first, because the exit may leave no chance to send anything.
            done(app::Reply::success(nullptr));
            host_.exit(code);
            return;
        }
        case Operation::ProcessRestart:
            done(app::Reply::success(nullptr));
            host_.restart();
            return;
        case Operation::WindowClose:
            // A page with a close guard decides: it answers the request with
            // destroy, or not. Without one, nothing would ever answer, so the
            // window goes as the guard would let it go.
            done(app::Reply::success(nullptr));
            // The call has been answered above, so the reply of the destroy operation is
            // discarded; passing done would answer the same id twice.
            if (!request_close()) host_.platform_op(Operation::WindowDestroy, json::Json::object(), [](app::Reply) {});
            return;
        case Operation::NotCarried:
            return fail(app::not_available_text(cmd));
        // When the host takes the operation, it owes the answer through its copy of done; the
        // failure is sent here only if it declines.
        default:
            // The rest are the window's.
            if (!host_.platform_op(operation, args, done)) fail(app::not_available_text(cmd));
            return;
    }
}

// An event nobody listens for costs just the lookup: the payload is not even serialised.
void Bridge::emit(const std::string& event, const json::Json& payload) {
    std::vector<std::uint32_t> ids;
    {
        // Only the ids are collected under the lock. Sending happens after its release, so other
        // threads can change listeners meanwhile.
        std::lock_guard lock(mu_);
        for (const auto& [id, name] : listeners_)
            if (name == event) ids.push_back(id);
    }
    if (ids.empty()) return;
    MessageKind kind = MessageKind::Event;
    std::uint64_t run = 0;
    // A payload with run_id 3 and final false goes as Progress of run 3, which the outbox may
    // replace with a later one. With final true it stays an Event, still marked with run 3.
    if (event == kProgressEvent) {
        const auto seen = progress_run_of(payload);
        // A run's end goes as any other event: it is never left out.
        if (!seen.last) kind = MessageKind::Progress;
        run = seen.run;
    }
    // Serialised once, since every listener gets the same payload and only the id around it
    // differs.
    const std::string text = json::dump_compact(payload);
    for (auto id : ids) page_->send({ipc::encode_event_text(id, event, text), kind, id, run});
}

// Never fails: a payload that is no object, or fields of the wrong type, leave the defaults in
// place.
ProgressRun progress_run_of(const json::Json& payload) {
    ProgressRun seen;
    if (!payload.is_object()) return seen;
    // An unsigned value is read as such, so numbers beyond the signed 64-bit range survive. A
    // signed one is raised to at least 0 before the cast: -3 becomes run 0, not a huge number.
    if (auto it = payload.find("run_id"); it != payload.end() && it->is_number_integer())
        seen.run = it->is_number_unsigned() ? it->get<std::uint64_t>()
                                             : static_cast<std::uint64_t>(std::max<std::int64_t>(0, it->get<std::int64_t>()));
    if (auto it = payload.find("final"); it != payload.end() && it->is_boolean()) seen.last = it->get<bool>();
    return seen;
}

Status Bridge::send_channel(std::uint32_t channel, const json::Json& message) {
    if (!page_->send({ipc::encode_channel(channel, message), MessageKind::Channel})) return err("the page is gone");
    return {};
}

// The count and the emit each take the mutex for themselves. Holding it across both would
// deadlock, as it is not recursive.
bool Bridge::request_close() {
    if (listener_count(kCloseRequestedEvent) == 0) return false;
    emit(std::string(kCloseRequestedEvent), nullptr);
    return true;
}

// Must run when the document changes, before calls of the new one are handled; otherwise their
// senders would carry the old number and their replies would be dropped.
void Bridge::forget_listeners() {
    std::lock_guard lock(mu_);
    listeners_.clear();
    // This step silences the old document's replies. The counter is atomic because reply senders
    // read it without the mutex.
    document_->fetch_add(1);
}

std::size_t Bridge::listener_count(std::string_view event) const {
    std::lock_guard lock(mu_);
    return static_cast<std::size_t>(
        std::count_if(listeners_.begin(), listeners_.end(), [&](const auto& l) { return l.second == event; }));
}

// The pointer is not owned, so a bridge must be detached before it is destroyed. Attaching one
// twice would deliver each event to it twice.
void BridgeAppHandle::attach(Bridge* bridge) {
    std::lock_guard lock(mu_);
    bridges_.push_back(bridge);
}

// Waits for an emit or channel send in progress, as those hold the same mutex. Once this returns,
// the handle no longer uses the bridge. An unknown bridge is ignored.
void BridgeAppHandle::detach(Bridge* bridge) {
    std::lock_guard lock(mu_);
    bridges_.erase(std::remove(bridges_.begin(), bridges_.end(), bridge), bridges_.end());
}

// The lock is held while the bridges send, which keeps them attached for that time. Nothing called
// from here may attach, detach or emit through this handle, or it would deadlock.
void BridgeAppHandle::emit(const std::string& event, const json::Json& payload) {
    std::lock_guard lock(mu_);
    for (Bridge* b : bridges_) b->emit(event, payload);
}

// Every bridge is tried even after one succeeds, because the handle cannot tell which page made
// the channel. One delivery is enough for success; with no bridge attached it fails.
Status BridgeAppHandle::send_channel(std::uint32_t channel, const json::Json& message) {
    std::lock_guard lock(mu_);
    bool sent = false;
    for (Bridge* b : bridges_)
        if (b->send_channel(channel, message)) sent = true;
    if (!sent) return err("no page is listening");
    return {};
}

}  // namespace cvx::shell
