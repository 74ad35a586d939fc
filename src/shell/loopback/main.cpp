// cvx-loopback-bridge: the launcher's registry behind a loopback HTTP and
// WebSocket server, for browser tests. Prints the page address (with the
// bridge address and its token) and the WebSocket address, one per line, then
// serves until SIGINT or SIGTERM.
//
//   cvx-loopback-bridge [--api-base URL] [--download-base URL] [--relay-base URL]
//                       [--api-key KEY] [--launcher-key KEY] [--manifest-pubkey HEX64]
//                       [--update-pubkey BASE64]
//                       [--dialog-folder PATH] [--dialog-confirm yes|no]
//
// The two dialog options answer the page's folder picker and confirmations,
// which nobody is there to click in a test run.
#include <algorithm>
#include <csignal>
#include <cstring>
#include <iostream>
#include <string>

#include <pthread.h>

#include "app/app_config.hpp"
#include "app/command_context.hpp"
#include "app/registry.hpp"
#include "app/start.hpp"
#include "app/state.hpp"
#include "core/crypto.hpp"
#include "core/runtime.hpp"
#include "core/text.hpp"
#include "shell/asset_table.hpp"
#include "shell/linux_platform.hpp"
#include "shell/loopback/loopback_server.hpp"
#include "shell/shell_open.hpp"

int main(int argc, char** argv) {
    cvx::app::BuildSettings settings;
    settings.api_base = CVX_API_BASE;
    settings.download_base = CVX_DOWNLOAD_BASE;
    settings.relay_base = CVX_RELAY_BASE;
    cvx::shell::DialogScript dialogs;
    for (int i = 1; i < argc; i += 2) {
        std::string flag = argv[i];
        if (i + 1 >= argc) {
            std::cerr << flag << " needs a value\n";
            return 2;
        }
        std::string value = argv[i + 1];
        if (flag == "--api-base") settings.api_base = value;
        else if (flag == "--download-base") settings.download_base = value;
        else if (flag == "--relay-base") settings.relay_base = value;
        else if (flag == "--api-key") settings.api_key = value;
        else if (flag == "--launcher-key") settings.launcher_key = value;
        else if (flag == "--manifest-pubkey") {
            auto key = cvx::crypto::from_hex(value);
            if (!key || key->size() != settings.manifest_public_key.size()) {
                std::cerr << "--manifest-pubkey needs 64 hex digits\n";
                return 2;
            }
            std::copy(key->begin(), key->end(), settings.manifest_public_key.begin());
        } else if (flag == "--update-pubkey") settings.update_public_key = value;
        else if (flag == "--dialog-folder") dialogs.folder = value;
        else if (flag == "--dialog-confirm") {
            if (value != "yes" && value != "no") {
                std::cerr << "--dialog-confirm needs yes or no\n";
                return 2;
            }
            dialogs.confirm = value == "yes";
        } else {
            std::cerr << "unknown option " << flag << "\n";
            return 2;
        }
    }

    // Every thread started below inherits the blocked signals; main waits for them.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

    cvx::app::Platform platform = cvx::shell::linux_platform();
    cvx::shell::BridgeInfo info{std::string(cvx::app::kVersion), std::string(cvx::app::kProductName),
                                std::string(cvx::app::kIdentifier), "loopback", std::string(cvx::app::kMainWindow)};
    if (auto log_dir = cvx::app::app_log_dir(cvx::app::kIdentifier, *platform.known_folders))
        info.log_dir = cvx::text::path_text(*log_dir);
    auto processes = platform.processes;
    cvx::shell::LoopbackServer server(cvx::shell::embedded_assets(), info, [processes](const std::string& address) {
        return cvx::shell::open_with_system(*processes, address);
    });

    cvx::app::AppState state;
    cvx::Runtime runtime;
    cvx::app::CommandContext context{settings, runtime, state, server.app_handle(), platform};
    cvx::app::Registry registry(context, cvx::app::default_body_table());
    server.set_registry(&registry);
    server.set_dialog_script(std::move(dialogs));

    if (auto started = server.start(); !started) {
        std::cerr << started.error() << "\n";
        return 1;
    }
    std::cout << server.page_url() << "\n" << server.ws_url() << std::endl;

    int signal = 0;
    sigwait(&stop_signals, &signal);
    server.stop();
    return 0;
}
