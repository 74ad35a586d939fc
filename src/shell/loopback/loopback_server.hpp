#pragma once
// The loopback bridge for browser tests: serves the embedded interface over
// plain HTTP on 127.0.0.1 and carries the page's IPC messages over a
// WebSocket at /ipc into the same bridge, permission table and command
// registry the window uses. The WebSocket must present the per-run token.
// Not part of the launcher.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "app/app_handle.hpp"
#include "app/registry.hpp"
#include "core/result.hpp"
#include "shell/asset_table.hpp"
#include "shell/bridge.hpp"

namespace cvx::shell {

// Answers for the dialogs no one is there to click in a test run; a dialog
// without an answer here is not carried.
struct DialogScript {
    std::optional<std::string> folder;  // "plugin:dialog|open"
    std::optional<bool> confirm;        // "plugin:dialog|confirm" and "ask"
};

class LoopbackServer {
public:
    // A random token when `token` is empty.
    LoopbackServer(const AssetTable& assets, BridgeInfo info, AddressOpener opener = {}, std::string token = {});
    ~LoopbackServer();

    LoopbackServer(const LoopbackServer&) = delete;
    LoopbackServer& operator=(const LoopbackServer&) = delete;

    // What the commands reach the pages through.
    app::AppHandle& app_handle();
    void set_registry(app::Registry* registry);
    // Before start().
    void set_dialog_script(DialogScript script);

    // Binds 127.0.0.1 on a port the system chooses and starts serving.
    Status start();
    void stop();

    std::uint16_t port() const;
    const std::string& token() const;
    // ws://127.0.0.1:<port>/ipc?token=<token>
    std::string ws_url() const;
    // http://127.0.0.1:<port>/?bridge=<ws_url, percent-encoded>
    std::string page_url() const;

    // Exit and restart requests of the pages; the bridge itself keeps running.
    int exit_requests() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace cvx::shell

namespace cvx::shell {

// A plain client of the loopback bridge for tests that drive it without a
// browser: one WebSocket, blocking calls.
class LoopbackClient {
public:
    // `url`: ws://127.0.0.1:<port><target>. `origin`: the Origin header to
    // send, none when empty. Fails with the handshake's error (a refused
    // token gives "...403...").
    static Result<std::unique_ptr<LoopbackClient>> connect(const std::string& url, const std::string& origin = {});
    ~LoopbackClient();

    Status send(const std::string& text);
    // The next message the bridge sent, one of a batch at a time.
    Result<std::string> receive();
    // WebSocket messages read so far, each one message or a batch.
    std::size_t frames() const;

private:
    LoopbackClient();
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

struct HttpAnswer {
    int status = 0;
    std::string content_type;
    std::string body;
};

// One GET to 127.0.0.1:<port>.
Result<HttpAnswer> loopback_http_get(std::uint16_t port, const std::string& target);

}  // namespace cvx::shell
