#pragma once
// The page's side of the launcher, whatever carries the messages: decodes an
// invoke, checks it against the grant, and hands it to the command registry
// or to the platform operation it names; keeps the page's event listeners and
// sends replies, events and channel messages back as text.
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "app/app_handle.hpp"
#include "app/registry.hpp"
#include "core/json.hpp"
#include "core/result.hpp"
#include "shell/outbox.hpp"
#include "shell/permissions.hpp"

namespace cvx::shell {

using ReplyFn = std::function<void(app::Reply)>;

// Carries messages to the page, in the order given (an Outbox decides how
// they are batched). Called from any thread, never waits for the page; false
// when the page is gone.
class PageLink {
public:
    virtual ~PageLink() = default;
    virtual bool send(PageMessage message) = 0;
};

// Which run a download event reports, read from what the launcher stamps on
// each: its run ("run_id") and whether it is the run's last ("final"). The
// outbox keeps the latest event of every run, of runs that interleave too,
// and never leaves out a run's last, whether the run succeeded or failed. An
// event without a run id counts as run 0, and as no run's end.
struct ProgressRun {
    std::uint64_t run = 0;
    bool last = false;
};
ProgressRun progress_run_of(const json::Json& payload);

// The window behind the platform operations, or its stand-in.
class WindowHost {
public:
    virtual ~WindowHost() = default;
    // Runs a window or dialog operation and answers through `reply`, now or
    // later. false when this host does not carry the operation.
    virtual bool platform_op(Operation op, const json::Json& args, ReplyFn reply) = 0;
    // The three may be called from any thread.
    virtual void exit(int code) = 0;
    virtual void restart() = 0;
    virtual void hide() = 0;
};

// Opens an address in the system's browser; the address has passed the check.
using AddressOpener = std::function<Status(const std::string&)>;

struct BridgeInfo {
    std::string version;        // "1.0.45"
    std::string name;           // "Corvantis"
    std::string identifier;
    std::string shell_version;  // the shell's own version
    std::string window_label = "main";
    std::string log_dir;        // the application's log folder; empty when unknown
};

// "plugin:path|resolve_directory" with this `directory`: the application's log folder.
inline constexpr int kAppLogDirectory = 17;

inline constexpr std::string_view kCloseRequestedEvent = "cvx://close-requested";
inline constexpr std::string_view kWebviewLogTarget = "webview";

class Bridge {
public:
    Bridge(BridgeInfo info, WindowHost& host, std::shared_ptr<PageLink> page, AddressOpener opener);

    // Launcher commands go here; without a registry every command name is
    // answered "Command {} not found".
    void set_registry(app::Registry* registry) { registry_.store(registry); }
    // Where "plugin:event|emit" sends its event; this page alone by default.
    void set_broadcast(std::function<void(const std::string&, const json::Json&)> broadcast);

    // One message text from the page.
    void receive(std::string_view text, Origin origin);
    // A message larger than the transport carries: `prefix` is its beginning,
    // from which the call's id is read so that the call still gets an answer
    // before the transport gives up on the page.
    void refuse_oversized(std::string_view prefix, std::size_t limit);

    // One event message per listener of this page registered for the name.
    void emit(const std::string& event, const json::Json& payload);
    Status send_channel(std::uint32_t channel, const json::Json& message);

    std::size_t listener_count(std::string_view event) const;

    // The system asks to close the window (its close button, a key, the
    // window manager). true when the page listens for the close request and
    // has been told, so that its close guard decides; false when nothing
    // listens and the window may simply close.
    bool request_close();
    // A new document replaces the page: the old one's listeners are gone, and
    // replies to its calls still under way go nowhere.
    void forget_listeners();

private:
    void invoke_registry(const json::Json& id, const std::string& cmd, json::Json args);
    void invoke_plugin(const json::Json& id, const std::string& cmd, Operation operation, const json::Json& args);
    void reply(const json::Json& id, app::Reply reply);
    // Sends the reply to call `id` if the document that made it is still shown.
    std::function<void(app::Reply)> reply_sender(const json::Json& id) const;

    BridgeInfo info_;
    WindowHost& host_;
    std::shared_ptr<PageLink> page_;
    // Counts the documents shown so far; shared with replies under way, which
    // may outlive this bridge.
    std::shared_ptr<std::atomic<std::uint64_t>> document_ = std::make_shared<std::atomic<std::uint64_t>>(0);
    AddressOpener opener_;
    std::atomic<app::Registry*> registry_{nullptr};
    std::function<void(const std::string&, const json::Json&)> broadcast_;

    mutable std::mutex mu_;
    std::map<std::uint32_t, std::string> listeners_;  // listener id -> event name
};

// The application handle the commands see: events go to every page's
// listeners, channel messages to every page (a channel number means nothing to
// a page that did not make it), the rest to the window.
class BridgeAppHandle : public app::AppHandle {
public:
    explicit BridgeAppHandle(WindowHost& host) : host_(host) {}

    void attach(Bridge* bridge);
    void detach(Bridge* bridge);

    void emit(const std::string& event, const json::Json& payload) override;
    Status send_channel(std::uint32_t channel, const json::Json& message) override;
    void exit(int code) override { host_.exit(code); }
    void restart() override { host_.restart(); }
    void hide_window() override { host_.hide(); }

private:
    WindowHost& host_;
    std::mutex mu_;
    std::vector<Bridge*> bridges_;
};

}  // namespace cvx::shell
