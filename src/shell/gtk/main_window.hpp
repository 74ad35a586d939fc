#pragma once
// The window "main": a GTK window without the system frame holding one
// WebKitGTK web view, which shows the embedded interface from the "cvx"
// scheme and talks to the launcher through the script message handler "cvx".
// Everything here runs on the GTK main thread, except exit, restart, hide
// and the page link's send, which hand their work over to it.
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "app/app_config.hpp"
#include "shell/bridge.hpp"

namespace cvx::shell::gtk {

inline constexpr const char* kScheme = "cvx";
inline constexpr std::string_view kOrigin = "cvx://app";

struct MainWindowOptions {
    std::string start_script;
    AddressOpener opener;
    // Starts a new instance of the launcher; the window then exits with 0.
    std::function<Status()> relaunch;
    std::optional<std::filesystem::path> snapshot;
};

class MainWindow : public WindowHost {
public:
    MainWindow(const app::WindowConfig& config, const app::WindowIcon& icon, MainWindowOptions options);
    ~MainWindow() override;

    // Builds the window and its web view and starts loading the page.
    Status create(Bridge& bridge);
    // The page link the bridge sends through.
    std::shared_ptr<PageLink> page_link();

    // Runs the event loop; the exit code of the run.
    int run();

    bool platform_op(Operation op, const json::Json& args, ReplyFn reply) override;
    void exit(int code) override;
    void restart() override;
    void hide() override;

    GtkWidget* widget() { return window_; }
    WebKitWebView* web_view() { return view_; }

private:
    class Link;

    void start_drag(Operation op, const json::Json& args, ReplyFn& reply);
    void open_file_dialog(const json::Json& args, ReplyFn& reply);
    void open_message_dialog(Operation op, const json::Json& args, ReplyFn& reply);
    void quit(int code);
    void finish_quit();

    static void on_script_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer self);
    static void on_scheme_request(WebKitURISchemeRequest* request, gpointer self);
    static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                     gpointer self);
    static gboolean on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer self);
    static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self);
    static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self);
    static void on_destroy(GtkWidget*, gpointer self);

    app::WindowConfig config_;
    app::WindowIcon icon_;
    MainWindowOptions options_;
    Bridge* bridge_ = nullptr;
    std::shared_ptr<Link> link_;
    GtkWidget* window_ = nullptr;
    WebKitWebView* view_ = nullptr;
    GdkWindowState state_ = GdkWindowState(0);
    int exit_code_ = 0;
    bool quitting_ = false;
};

}  // namespace cvx::shell::gtk
