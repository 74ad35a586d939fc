/*
 * Runs one GTK window around a WebKit web view whose pages come from embedded assets through a
 * custom scheme. Strings posted by the page go to the bridge, and messages for the page return
 * through the shared link, which evaluates them in batches. Window and dialog operations are
 * carried out here and answered through a reply function, at once or when the dialog closes.
 * create must succeed before run, which blocks in the GTK main loop until a quit or the window's
 * destruction; exit, restart and hide only queue work for that loop. Destruction sets the view and
 * window pointers to null, and later callbacks test them.
 */
#include "shell/gtk/main_window.hpp"

#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "core/log.hpp"
#include "shell/asset_table.hpp"
#include "shell/ipc_codec.hpp"
#include "shell/page_pump.hpp"
#include "shell/shell_open.hpp"

namespace cvx::shell::gtk {

namespace {

constexpr const char* kTarget = "app_lib::shell::window";

// A bare prefix test would also accept a longer host name that begins with the origin. So the
// character after the origin must be a slash, or nothing may follow: the origin alone and origin
// plus "/a.js" pass, origin plus "x" does not.
bool is_own_uri(std::string_view uri) {
    if (!uri.starts_with(kOrigin)) return false;
    return uri.size() == kOrigin.size() || uri[kOrigin.size()] == '/';
}

// Runs `fn` on the GTK main thread, after whatever is queued there already,
// or `after_ms` milliseconds from now.
void on_main_thread(std::function<void()> fn, guint after_ms = 0) {
    // The C callback carries one pointer, so the function moves to the heap; run takes it back
    // into a unique_ptr and frees it after the call.
    auto* heap = new std::function<void()>(std::move(fn));
    auto run = [](gpointer p) -> gboolean {
        std::unique_ptr<std::function<void()>> f(static_cast<std::function<void()>*>(p));
        (*f)();
        // One call per source: a second one would use the function that was just freed.
        return G_SOURCE_REMOVE;
    };
    // Both calls attach to the default main context and may be made from other threads, which is
    // what lets a worker thread hand work to GTK.
    if (after_ms == 0)
        g_idle_add(run, heap);
    else
        g_timeout_add(after_ms, run, heap);
}

// A value of the wrong type counts as absent: {"title": 5} gives the fallback, as does an args
// that is no object.
std::string string_or(const json::Json& args, const char* key, std::string fallback = {}) {
    if (args.is_object()) {
        auto it = args.find(key);
        if (it != args.end() && it->is_string()) return it->get<std::string>();
    }
    return fallback;
}

// Only a JSON boolean counts: 1 or "true" gives the fallback.
bool bool_or(const json::Json& args, const char* key, bool fallback = false) {
    if (args.is_object()) {
        auto it = args.find(key);
        if (it != args.end() && it->is_boolean()) return it->get<bool>();
    }
    return fallback;
}

// What an open dialog needs to answer its caller. It is allocated when the dialog is built,
// travels as the signal's user data, and is freed by the response handler.
struct DialogCall {
    ReplyFn reply;
    // Lets on_message_response tell a plain message, answered with null, from a question, answered
    // with a boolean.
    Operation op;
    // Chooses the shape of a file answer: an array of paths when true, even for one file,
    // otherwise a single string.
    bool multiple = false;
};

// Answers null for every response but accept, so a cancelled or closed dialog is a success without
// a value, not a failure. An accepted choice without a local file name leaves null too in the
// single case.
void on_file_response(GtkDialog* dialog, gint response, gpointer p) {
    std::unique_ptr<DialogCall> call(static_cast<DialogCall*>(p));
    json::Json value = nullptr;
    if (response == GTK_RESPONSE_ACCEPT) {
        auto* chooser = GTK_FILE_CHOOSER(dialog);
        if (call->multiple) {
            value = json::Json::array();
            GSList* files = gtk_file_chooser_get_filenames(chooser);
            for (GSList* f = files; f; f = f->next) {
                // GTK hands over both the names and the list: each name is copied into the JSON
                // and freed here, the list nodes after the loop.
                value.push_back(static_cast<const char*>(f->data));
                g_free(f->data);
            }
            g_slist_free(files);
        } else if (gchar* file = gtk_file_chooser_get_filename(chooser)) {
            value = file;
            g_free(file);
        }
    }
    // The names had to be read before this, as the chooser cannot be asked once it is destroyed.
    gtk_widget_destroy(GTK_WIDGET(dialog));
    call->reply(app::Reply::success(std::move(value)));
}

void on_message_response(GtkDialog* dialog, gint response, gpointer p) {
    std::unique_ptr<DialogCall> call(static_cast<DialogCall*>(p));
    gtk_widget_destroy(GTK_WIDGET(dialog));
    // DialogConfirm has OK and Cancel, DialogAsk has Yes and No, so either positive button counts.
    // Closing the dialog by other means gives false.
    bool yes = response == GTK_RESPONSE_OK || response == GTK_RESPONSE_YES;
    if (call->op == Operation::DialogMessage)
        call->reply(app::Reply::success(nullptr));
    else
        call->reply(app::Reply::success(yes));
}

}  // namespace

// Sends the page's messages, one evaluation per batch and one evaluation at
// a time: while the page is busy, what comes meanwhile waits (and is thinned)
// in the outbox rather than in the web view's own queue.
class MainWindow::Link : public PageLink, public std::enable_shared_from_this<Link> {
public:
    // The pump calls back for two things: to have a drain arranged after a delay, and to have a
    // batch evaluated. Both callbacks use shared_from_this, so a Link must be owned by a
    // shared_ptr before its first message.
    Link()
        : pump_({[this](Outbox::Clock::duration delay) { arrange(delay); },
                 [this](std::vector<std::string> batch) { evaluate(std::move(batch)); }}) {}

    bool send(PageMessage message) override { return pump_.send(std::move(message)); }

    void attach(WebKitWebView* view) { view_ = view; }
    // Runs when the window is destroyed and again from the MainWindow destructor, so it has to
    // bear a second call. Clearing the view turns a drain that is already queued into a no-op.
    void detach() {
        pump_.close();
        view_ = nullptr;
    }

private:
    void arrange(Outbox::Clock::duration delay) {
        // Rounded up so that the timer does not fire before the delay has passed: 1.2 ms becomes 2
        // ms. A delay that is zero or already past becomes 0, which on_main_thread queues as idle
        // work.
        auto ms = std::chrono::ceil<std::chrono::milliseconds>(delay).count();
        // The closure owns a share of the link, so the link outlives the main window if a drain is
        // still waiting then.
        on_main_thread(
            [self = shared_from_this()] {
                // Tested when the drain runs, not when it is arranged, because the window may go
                // in between.
                if (self->view_) self->pump_.drain();
            },
            static_cast<guint>(std::max<long>(ms, 0)));
    }

    void evaluate(std::vector<std::string> batch) {
        // Each message goes to the page's entry point on its own, so that one
        // that fails there does not keep the others from it.
        std::string script = "(r => { if (typeof r === 'function') for (const m of " + ipc::encode_array(batch) +
                             ") try { r(m); } catch (e) { setTimeout(() => { throw e; }); } })(window.__cvx_ipc);";
        // The heap-held shared_ptr keeps the link alive until the evaluation ends; on_evaluated
        // takes it back and frees it.
        webkit_web_view_evaluate_javascript(view_, script.data(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                            nullptr, &Link::on_evaluated, new std::shared_ptr<Link>(shared_from_this()));
    }

    // Reports the batch as delivered even when the evaluation failed. Without that the pump would
    // go on counting it as under way, and later messages would wait for it.
    static void on_evaluated(GObject* view, GAsyncResult* result, gpointer p) {
        std::unique_ptr<std::shared_ptr<Link>> self(static_cast<std::shared_ptr<Link>*>(p));
        GError* error = nullptr;
        // The script's value is of no use, but it comes with a reference that must be dropped.
        if (JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, &error))
            g_object_unref(value);
        if (error) g_error_free(error);
        (*self)->pump_.delivered();
    }

    PagePump pump_;
    WebKitWebView* view_ = nullptr;  // main thread only
};

// Creates no GTK object. The link exists from here on, so page_link can be handed out before
// create.
MainWindow::MainWindow(const app::WindowConfig& config, const app::WindowIcon& icon, MainWindowOptions options)
    : config_(config), icon_(icon), options_(std::move(options)), link_(std::make_shared<Link>()) {}

// Holders of page_link may keep the link longer than this window, so it must let go of the view
// first.
MainWindow::~MainWindow() { link_->detach(); }

std::shared_ptr<PageLink> MainWindow::page_link() { return link_; }

// Keeps a pointer to the bridge, which must therefore outlive the window's callbacks. The order
// matters: scheme, message handler, start script and signals are all in place before the first
// page is loaded at the end.
Status MainWindow::create(Bridge& bridge) {
    bridge_ = &bridge;
    WebKitWebContext* context = webkit_web_context_get_default();
    // Registered on the same context the view is built with below; on another one the start page
    // would not resolve.
    webkit_web_context_register_uri_scheme(context, kScheme, &MainWindow::on_scheme_request, this, nullptr);
    // Module scripts and fetch refuse a scheme that is neither secure nor CORS-enabled.
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    // Connected before the handler is registered, so that no message can arrive without a
    // receiver. The signal's detail and the registered name must both be "cvx".
    g_signal_connect(content, "script-message-received::cvx", G_CALLBACK(&MainWindow::on_script_message), this);
    if (!webkit_user_content_manager_register_script_message_handler(content, "cvx")) {
        g_object_unref(content);
        return err("the script message handler cannot be registered");
    }
    // Injected at document start, so it has run before the page's own scripts, and into the top
    // frame only, so embedded frames do not get it.
    WebKitUserScript* script =
        webkit_user_script_new(options_.start_script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);

    // Context and content manager can only be given at construction, hence g_object_new with
    // properties instead of setters afterwards.
    view_ = WEBKIT_WEB_VIEW(
        g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content, nullptr));
    g_object_unref(content);
    if (!view_) return err("the web view cannot be created");
    WebKitSettings* settings = webkit_web_view_get_settings(view_);
#ifdef CVX_DEVTOOLS
    webkit_settings_set_enable_developer_extras(settings, TRUE);
#else
    webkit_settings_set_enable_developer_extras(settings, FALSE);
#endif
    // Script cannot open a window without a user action; a link the player clicks still reaches
    // on_decide_policy as a new-window action.
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    g_signal_connect(view_, "decide-policy", G_CALLBACK(&MainWindow::on_decide_policy), this);
    g_signal_connect(view_, "load-changed", G_CALLBACK(&MainWindow::on_load_changed), this);

    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GtkWindow* w = GTK_WINDOW(window_);
    gtk_window_set_title(w, config_.title.c_str());
    gtk_window_set_default_size(w, static_cast<gint>(config_.width), static_cast<gint>(config_.height));
    gtk_window_set_decorated(w, config_.decorations ? TRUE : FALSE);
    gtk_window_set_resizable(w, config_.resizable ? TRUE : FALSE);
    // The minimum applies only when both sides are set and not zero; one alone is ignored.
    if (config_.min_width && config_.min_height) {
        GdkGeometry hints{};
        hints.min_width = static_cast<gint>(*config_.min_width);
        hints.min_height = static_cast<gint>(*config_.min_height);
        gtk_window_set_geometry_hints(w, nullptr, &hints, GDK_HINT_MIN_SIZE);
    }
    // The pixbuf wraps the icon's bytes without copying them and has no release function, so icon_
    // must keep them while GTK uses the icon. A row is width * 4 bytes, as each pixel has four
    // channels: 32 pixels make 128.
    GdkPixbuf* pixels = gdk_pixbuf_new_from_data(icon_.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8,
                                                 static_cast<int>(icon_.width), static_cast<int>(icon_.height),
                                                 static_cast<int>(icon_.width * 4), nullptr, nullptr);
    gtk_window_set_icon(w, pixels);
    g_object_unref(pixels);

    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
    g_signal_connect(window_, "window-state-event", G_CALLBACK(&MainWindow::on_window_state), this);
    g_signal_connect(window_, "delete-event", G_CALLBACK(&MainWindow::on_delete), this);
    g_signal_connect(window_, "destroy", G_CALLBACK(&MainWindow::on_destroy), this);

    // Before the load, so that messages caused by the starting page find a view to go to.
    link_->attach(view_);
    std::string start = fmt::format("{}/{}", kOrigin, config_.url);
    webkit_web_view_load_uri(view_, start.c_str());
    if (config_.visible) gtk_widget_show_all(window_);
    return {};
}

int MainWindow::run() {
    gtk_main();
    return exit_code_;
}

// Returns before anything has ended, as the quit runs later on the main thread.
void MainWindow::exit(int code) {
    on_main_thread([this, code] { quit(code); });
}

void MainWindow::restart() {
    on_main_thread([this] {
        if (!options_.relaunch) return quit(0);
        // The new process is started before this one ends: if that fails, the error is logged and
        // the window stays open.
        if (auto started = options_.relaunch(); !started) {
            log::error(kTarget, "Failed to restart: {}", started.error());
            return;
        }
        quit(0);
    });
}

void MainWindow::hide() {
    on_main_thread([this] {
        // The window may have been destroyed since the call was queued.
        if (window_) gtk_widget_hide(window_);
    });
}

// Main thread only. The first call decides: after quit(1), a quit(0) changes nothing and run
// returns 1.
void MainWindow::quit(int code) {
    if (quitting_) return;
    quitting_ = true;
    exit_code_ = code;
    if (options_.snapshot && view_) {
        // The snapshot arrives later, so the main loop keeps running until the callback. That
        // callback ends the loop on success and on failure alike; otherwise run would not return.
        webkit_web_view_get_snapshot(
            view_, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
            [](GObject* source, GAsyncResult* result, gpointer p) {
                auto* self = static_cast<MainWindow*>(p);
                GError* error = nullptr;
                cairo_surface_t* surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, &error);
                if (surface) {
                    cairo_surface_write_to_png(surface, self->options_.snapshot->c_str());
                    cairo_surface_destroy(surface);
                } else {
                    log::error(kTarget, "no snapshot: {}", error ? error->message : "unknown");
                    if (error) g_error_free(error);
                }
                self->finish_quit();
            },
            this);
        return;
    }
    finish_quit();
}

void MainWindow::finish_quit() { gtk_main_quit(); }

// From here on platform_op returns false and page messages are dropped, since both test the
// pointers cleared here.
void MainWindow::on_destroy(GtkWidget*, gpointer p) {
    auto* self = static_cast<MainWindow*>(p);
    self->link_->detach();
    self->view_ = nullptr;
    self->window_ = nullptr;
    // A quit already under way stops the loop itself, so only a destruction nobody asked quit for
    // stops it here.
    if (!self->quitting_) {
        self->quitting_ = true;
        gtk_main_quit();
    }
}

// The system's own close request passes through the page's close guard,
// like the title bar's button; a page that does not guard lets it close.
gboolean MainWindow::on_delete(GtkWidget*, GdkEvent*, gpointer p) {
    auto* self = static_cast<MainWindow*>(p);
    // Already ending: the run finishes on its own.
    if (self->quitting_) return TRUE;
    // FALSE lets GTK go on and destroy the window, TRUE keeps it. When the bridge takes the
    // request, the window stays until an operation such as WindowDestroy ends the run.
    if (!self->bridge_ || !self->view_) return FALSE;
    return self->bridge_->request_close() ? TRUE : FALSE;
}

void MainWindow::on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer p) {
    auto* self = static_cast<MainWindow*>(p);
    // At commit the new document replaces the old one, whose listeners are gone with it. Waiting
    // for the load to finish could also wipe listeners the new page had already registered.
    if (event == WEBKIT_LOAD_COMMITTED && self->bridge_) self->bridge_->forget_listeners();
}

// Keeps the latest state flags for platform_op, which reads maximized, minimized and fullscreen
// from them. FALSE lets other handlers see the event.
gboolean MainWindow::on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer p) {
    static_cast<MainWindow*>(p)->state_ = event->new_window_state;
    return FALSE;
}

void MainWindow::on_script_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer p) {
    auto* self = static_cast<MainWindow*>(p);
    if (!self->view_ || !self->bridge_) return;
    // Only the launcher's own page speaks to the launcher.
    const gchar* uri = webkit_web_view_get_uri(self->view_);
    if (!uri || !is_own_uri(uri)) {
        log::warn(kTarget, "dropped an IPC message from {}", uri ? uri : "(no page)");
        return;
    }
    JSCValue* value = webkit_javascript_result_get_js_value(result);
    // Anything but a string is dropped without a log line.
    if (!jsc_value_is_string(value)) return;
    gchar* text = jsc_value_to_string(value);
    std::string message(text ? text : "");
    g_free(text);
    self->bridge_->receive(message, Origin::Local);
}

// Each path must finish the request exactly once, with an error or a response, or the page would
// wait for it. The window pointer is not used.
void MainWindow::on_scheme_request(WebKitURISchemeRequest* request, gpointer) {
    std::string_view uri = webkit_uri_scheme_request_get_uri(request);
    if (!is_own_uri(uri)) {
        GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "no such page: %.*s",
                                    static_cast<int>(uri.size()), uri.data());
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
        return;
    }
    // The origin alone leaves an empty path, which is served as "/"; origin plus "/a.js" leaves
    // "/a.js". A query string stays on the path.
    std::string_view path = uri.substr(kOrigin.size());
    auto asset = serve_asset(embedded_assets(), path.empty() ? "/" : path);
    if (!asset) {
        GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, asset.error().c_str());
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
        return;
    }
    // Copies the body, because WebKit reads the stream after this function has returned and asset
    // is gone.
    GBytes* bytes = g_bytes_new(asset->body.data(), asset->body.size());
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(asset->body.size()));
    webkit_uri_scheme_response_set_content_type(response, asset->content_type.c_str());
    webkit_uri_scheme_response_set_status(response, 200, nullptr);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
}

// FALSE leaves the decision to WebKit, TRUE says it was made here. A clicked outside link goes to
// the opener if shell_open_allowed accepts it; the same navigation started by script without a
// user action is refused and logged.
gboolean MainWindow::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                      gpointer p) {
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
        return FALSE;
    auto* self = static_cast<MainWindow*>(p);
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const gchar* raw = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    std::string uri = raw ? raw : "";
    // New-window actions are left out of this pass even for the launcher's own pages, so a second
    // window never opens.
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
        (is_own_uri(uri) || uri == "about:blank" || uri == "about:srcdoc"))
        return FALSE;
    // The web view never leaves the launcher's own pages; what the player
    // clicked goes to the system browser instead.
    if (webkit_navigation_action_is_user_gesture(action) && shell_open_allowed(uri) && self->options_.opener) {
        if (auto opened = self->options_.opener(uri); !opened) log::error(kTarget, "{}", opened.error());
    } else {
        log::warn(kTarget, "refused to navigate to {}", uri);
    }
    webkit_policy_decision_ignore(decision);
    return TRUE;
}

// True means the reply was given or will come when a dialog closes. False means the operation was
// not handled here and reply is untouched, so the caller still has to answer.
bool MainWindow::platform_op(Operation op, const json::Json& args, ReplyFn reply) {
    if (!window_) return false;
    GtkWindow* w = GTK_WINDOW(window_);
    // Answers at once and yields true, so a case can end with return ok().
    auto ok = [&](json::Json v = nullptr) {
        reply(app::Reply::success(std::move(v)));
        return true;
    };
    // Follows the window-state event, not the request, so a query right after a toggle may still
    // see the old state.
    const bool maximized = state_ & GDK_WINDOW_STATE_MAXIMIZED;
    // GTK counts in logical pixels and the answers are in device pixels: 960 x 680 at scale 2 is
    // reported as 1920 x 1360.
    const int scale = gtk_widget_get_scale_factor(window_);
    switch (op) {
        case Operation::WindowMinimize:
            gtk_window_iconify(w);
            return ok();
        case Operation::WindowToggleMaximize:
            if (maximized)
                gtk_window_unmaximize(w);
            else
                gtk_window_maximize(w);
            return ok();
        case Operation::WindowDestroy:
            // Answered first, because quit may stop the main loop straight away.
            ok();
            quit(0);
            return true;
        case Operation::WindowSetFocus:
            gtk_window_present(w);
            return ok();
        case Operation::WindowStartDragging:
        case Operation::WindowStartResizeDragging:
            start_drag(op, args, reply);
            return true;
        case Operation::WindowInnerSize:
        case Operation::WindowOuterSize: {
            gint width = 0, height = 0;
            gtk_window_get_size(w, &width, &height);
            return ok(json::Json{{"width", width * scale}, {"height", height * scale}});
        }
        case Operation::WindowInnerPosition:
        case Operation::WindowOuterPosition: {
            gint x = 0, y = 0;
            gtk_window_get_position(w, &x, &y);
            return ok(json::Json{{"x", x * scale}, {"y", y * scale}});
        }
        case Operation::WindowScaleFactor: return ok(static_cast<double>(scale));
        case Operation::WindowIsMaximized: return ok(maximized);
        case Operation::WindowIsMinimized: return ok(static_cast<bool>(state_ & GDK_WINDOW_STATE_ICONIFIED));
        case Operation::WindowIsFullscreen: return ok(static_cast<bool>(state_ & GDK_WINDOW_STATE_FULLSCREEN));
        case Operation::WindowIsFocused: return ok(static_cast<bool>(gtk_window_is_active(w)));
        case Operation::WindowIsDecorated: return ok(static_cast<bool>(gtk_window_get_decorated(w)));
        case Operation::WindowIsResizable:
        case Operation::WindowIsMaximizable: return ok(static_cast<bool>(gtk_window_get_resizable(w)));
        case Operation::WindowIsVisible: return ok(static_cast<bool>(gtk_widget_is_visible(window_)));
        case Operation::WindowIsMinimizable:
        case Operation::WindowIsClosable:
        case Operation::WindowIsEnabled: return ok(true);
        case Operation::WindowIsAlwaysOnTop: return ok(false);
        case Operation::WindowTitle: return ok(std::string(gtk_window_get_title(w) ? gtk_window_get_title(w) : ""));
        case Operation::DialogOpen:
            // Returns while the dialog is still open; its response handler sends the answer.
            open_file_dialog(args, reply);
            return true;
        case Operation::DialogMessage:
        case Operation::DialogConfirm:
        case Operation::DialogAsk:
            open_message_dialog(op, args, reply);
            return true;
        case Operation::WebviewToggleDevtools: {
#ifdef CVX_DEVTOOLS
            WebKitWebInspector* inspector = webkit_web_view_get_inspector(view_);
            if (webkit_web_inspector_get_attached_height(inspector) > 0 || webkit_web_inspector_is_attached(inspector))
                webkit_web_inspector_close(inspector);
            else
                webkit_web_inspector_show(inspector);
            return ok();
#else
            return false;
#endif
        }
        default:
            // The bridge's own.
            return false;
    }
}

// Hands the drag over to the window system and replies once on each path, without waiting for the
// drag to end.
void MainWindow::start_drag(Operation op, const json::Json& args, ReplyFn& reply) {
    GtkWindow* w = GTK_WINDOW(window_);
    GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(window_));
    GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
    gint x = 0, y = 0;
    // The request comes as a page message, not as a GTK button event, so the pointer's position is
    // read from the device. Without a pointer it stays 0, 0.
    if (pointer) gdk_device_get_position(pointer, nullptr, &x, &y);
    if (op == Operation::WindowStartDragging) {
        gtk_window_begin_move_drag(w, 1, x, y, gtk_get_current_event_time());
        reply(app::Reply::success(nullptr));
        return;
    }
    static const std::pair<std::string_view, GdkWindowEdge> kEdges[] = {
        {"North", GDK_WINDOW_EDGE_NORTH},         {"South", GDK_WINDOW_EDGE_SOUTH},
        {"East", GDK_WINDOW_EDGE_EAST},           {"West", GDK_WINDOW_EDGE_WEST},
        {"NorthEast", GDK_WINDOW_EDGE_NORTH_EAST}, {"NorthWest", GDK_WINDOW_EDGE_NORTH_WEST},
        {"SouthEast", GDK_WINDOW_EDGE_SOUTH_EAST}, {"SouthWest", GDK_WINDOW_EDGE_SOUTH_WEST},
    };
    std::string edge = string_or(args, "value");
    auto it = std::find_if(std::begin(kEdges), std::end(kEdges), [&](const auto& e) { return e.first == edge; });
    // A missing or non-string value leaves edge empty, which matches no entry, so it ends here as
    // well and no resize begins.
    if (it == std::end(kEdges)) {
        reply(app::Reply::failure(fmt::format("unknown resize direction {}", edge)));
        return;
    }
    gtk_window_begin_resize_drag(w, it->second, 1, x, y, gtk_get_current_event_time());
    reply(app::Reply::success(nullptr));
}

void MainWindow::open_file_dialog(const json::Json& args, ReplyFn& reply) {
    // The options may be nested or given directly: {"options": {"directory": true}} and
    // {"directory": true} do the same.
    const json::Json& options = args.contains("options") && args["options"].is_object() ? args["options"] : args;
    const bool directory = bool_or(options, "directory");
    // The reply moves into the call, so the caller's own copy must not be used after this.
    auto* call = new DialogCall{std::move(reply), Operation::DialogOpen, bool_or(options, "multiple")};
    std::string title = string_or(options, "title", directory ? "Choose a folder" : "Open");
    GtkWidget* dialog = gtk_file_chooser_dialog_new(
        title.c_str(), GTK_WINDOW(window_),
        directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN, "_Cancel",
        GTK_RESPONSE_CANCEL, directory ? "_Select" : "_Open", GTK_RESPONSE_ACCEPT, nullptr);
    gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(dialog), call->multiple ? TRUE : FALSE);
    std::string start = string_or(options, "defaultPath");
    // The path is taken as a folder to start in; when it is empty, GTK chooses.
    if (!start.empty()) gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(dialog), start.c_str());
    gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
    // From here the response handler owns call. Showing the dialog instead of running it in a
    // nested loop lets this function return at once.
    g_signal_connect(dialog, "response", G_CALLBACK(on_file_response), call);
    gtk_widget_show(dialog);
}

void MainWindow::open_message_dialog(Operation op, const json::Json& args, ReplyFn& reply) {
    const bool message_only = op == Operation::DialogMessage;
    std::string message = string_or(args, "message");
    std::string kind = string_or(args, "kind", "info");
    // A warning or error kind wins over the operation. Any other kind gives the info icon for a
    // message and the question icon otherwise, so DialogAsk with kind "info" still shows a
    // question.
    GtkMessageType type = kind == "warning" ? GTK_MESSAGE_WARNING
                          : kind == "error" ? GTK_MESSAGE_ERROR
                          : message_only    ? GTK_MESSAGE_INFO
                                            : GTK_MESSAGE_QUESTION;
    GtkButtonsType buttons = message_only                 ? GTK_BUTTONS_OK
                             : op == Operation::DialogAsk ? GTK_BUTTONS_YES_NO
                                                          : GTK_BUTTONS_OK_CANCEL;
    // The text is an argument, not the format, so a message such as "50% done" appears as written.
    GtkWidget* dialog = gtk_message_dialog_new(GTK_WINDOW(window_),
                                               GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT), type,
                                               buttons, "%s", message.c_str());
    std::string title = string_or(args, "title", config_.title);
    gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
    auto* call = new DialogCall{std::move(reply), op, false};
    g_signal_connect(dialog, "response", G_CALLBACK(on_message_response), call);
    gtk_widget_show(dialog);
}

}  // namespace cvx::shell::gtk
