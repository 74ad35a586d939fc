// cvx-window-check: the launcher's normal mode with a self-check in its page,
// for the tests that run the real window under Xvfb. The page checks that it
// loaded, that a command answers, that the window is 960 x 680 without a
// frame, that a link opening a new window goes to the system browser, that a
// platform operation outside the grant is refused, and that a burst of
// events (in few evaluations) and channel messages sent from a worker thread
// reach it; it logs its report as one "self-check {...}" line and exits with
// 0 when all held, 1 otherwise. With the interface loaded, a last check sends
// the system's own close request, which the interface's close guard answers
// by closing the window (exit 0). A snapshot of the page is written on exit.
//
//   cvx-window-check <snapshot.png>
//
// With --title-bar in place of the snapshot, the page only waits for the
// interface's title bar, logs "title bar ready" (then "page width {}" after
// each change of size and "pressed {}" after each press) and stays: the test
// then works the window through a real pointer and the window manager.
//
// With --leave close|exit <api base> <install folder>, the page starts P2P
// against that service, logs "p2p {status}" and ends the launcher by closing
// the window or through the exit operation; the test then asks the service
// whether the launcher withdrew.
#include <iostream>
#include <string_view>

#include <fmt/format.h>
#include <gtk/gtk.h>

#include "app/headless_app.hpp"
#include "core/json.hpp"
#include "shell/gtk/window_app.hpp"
#include "shell/linux_platform.hpp"

namespace {

constexpr const char* kCheck = R"JS(
    (async () => {
      const report = {};
      const failures = [];
      const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
      try {
        const marker = '[data-testid="app"], [data-testid="fallback-page"]';
        for (let i = 0; i < 600 && !document.querySelector(marker); i++) await sleep(50);
        report.page = document.querySelector('[data-testid="app"]') ? 'interface'
          : document.querySelector('[data-testid="fallback-page"]') ? 'fallback' : 'none';
        if (report.page === 'none') failures.push('the page did not load');
        report.location = location.href;

        report.command = await invoke('is_update_deferred');
        if (report.command !== false) failures.push('is_update_deferred did not answer false');

        report.size = await invoke('plugin:window|inner_size');
        report.decorated = await invoke('plugin:window|is_decorated');
        if (report.size.width !== 960 || report.size.height !== 680) failures.push('the window is not 960 x 680');
        if (report.decorated !== false) failures.push('the window has a frame');

        try {
          await invoke('plugin:window|maximize');
          failures.push('plugin:window|maximize was not refused');
        } catch (e) {
          report.refused = e;
        }

        // A link that opens a new window goes to the system browser, and the
        // page stays where it is.
        const link = document.createElement('a');
        link.href = 'https://corvantis.net/news/42';
        link.target = '_blank';
        link.innerHTML = '<span>news</span>';
        document.body.appendChild(link);
        const before = location.href;
        link.firstChild.click();
        await sleep(100);
        link.remove();
        if (location.href !== before) failures.push('the page navigated away');

        // A frame of another origin is never loaded, so it cannot reach the launcher.
        const frame = document.createElement('iframe');
        frame.src = 'data:text/html,<p>elsewhere</p>';
        document.body.appendChild(frame);
        await sleep(200);
        let foreignLoaded = false;
        try {
          foreignLoaded = (frame.contentDocument?.body?.textContent ?? '').includes('elsewhere');
        } catch (e) {
          foreignLoaded = true;
        }
        frame.remove();
        if (foreignLoaded) failures.push('a frame of another origin was loaded');

        // The stand-in of the update sends a burst of progress events, as an
        // install of small files does: what the page reads of them arrives,
        // in order, the run's end included, a batch per evaluation (the
        // messages of one evaluation share its task).
        let eventSeen;
        const event = new Promise((r) => (eventSeen = r));
        const progress = [];
        let evaluations = 0;
        let inTask = false;
        await listen('download-progress', (payload) => {
          if (!inTask) {
            inTask = true;
            evaluations++;
            queueMicrotask(() => (inTask = false));
          }
          progress.push(payload.completed_chunks);
          if (payload.final === true) eventSeen(payload);
        });
        const messages = [];
        let allSeen;
        const channelDone = new Promise((r) => (allSeen = r));
        const onEvent = channel((m) => {
          messages.push(m);
          if (messages.length === 2) allSeen();
        });
        report.reply = await invoke('install_launcher_update', { onEvent });
        report.event = await event;
        await channelDone;
        report.channel = messages;
        report.progress = { events: progress.length, evaluations };
        if (!report.event || report.event.total_chunks !== 2000) failures.push('the event payload is wrong');
        if (progress.at(-1) !== 2000 || progress.some((n, i) => i > 0 && n <= progress[i - 1])) failures.push('progress events lost or out of order');
        if (evaluations > 200) failures.push('progress events came one evaluation each');
        if (messages[0].event !== 'Started' || messages[1].event !== 'Finished') failures.push('channel messages out of order');
      } catch (e) {
        failures.push('failed: ' + String(e));
      }
      report.failures = failures;
      await invoke('plugin:log|log', { level: 3, message: 'self-check ' + JSON.stringify(report) });
      if (failures.length || report.page !== 'interface') {
        await invoke('plugin:process|exit', { code: failures.length ? 1 : 0 });
        return;
      }
      // Last, the system's own close request, after a route change within
      // the page: the interface's close guard answers it (nothing downloads,
      // so it destroys the window and the run ends with 0).
      history.pushState({}, '', '/settings');
      window.dispatchEvent(new PopStateEvent('popstate'));
      await sleep(100);
      await invoke('detect_installation');
      await sleep(10000);
      await invoke('plugin:log|log', { level: 5, message: 'the close request was not answered' });
      await invoke('plugin:process|exit', { code: 1 });
    })();
)JS";

constexpr const char* kTitleBarReady = R"JS(
    (async () => {
      const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
      for (let i = 0; i < 1200 && !document.querySelector('button[aria-label="Close"]'); i++) await sleep(50);
      const ready = !!document.querySelector('button[aria-label="Close"]');
      // The page's own size, once it has taken a new one: the test goes on
      // only when the page has followed the window.
      addEventListener('resize', () => invoke('plugin:log|log', { level: 3, message: 'page width ' + innerWidth }));
      // After the title bar's own handler, so that what it asked of the
      // window is handled before this line is written.
      document.addEventListener('mousedown', (e) => {
        const where = e.target.closest('button')?.getAttribute('aria-label') ?? e.target.className;
        invoke('plugin:log|log', { level: 3, message: 'pressed ' + where });
      });
      await invoke('plugin:log|log', { level: 3, message: ready ? 'title bar ready' : 'no title bar' });
    })();
)JS";

// Starts P2P against the service the run was given, logs the status as one
// "p2p {...}" line, then ends the launcher the way the run names: "close"
// closes the window as its title bar's button does, "exit" asks the
// process to exit.
std::string leave_script(std::string_view how, std::string_view install_dir) {
    return fmt::format(R"JS(
    (async () => {{
      const status = await invoke('start_p2p', {{ installPath: {}, uploadLimit: 0 }});
      await invoke('plugin:log|log', {{ level: 3, message: 'p2p ' + JSON.stringify(status) }});
      if ({}) await invoke('plugin:process|exit', {{ code: 0 }});
      else await invoke('plugin:window|close');
    }})();
)JS",
                       cvx::json::dump_compact(cvx::json::Json(std::string(install_dir))), how == "exit");
}

void send_system_close() {
    static bool destroyed = false;
    GList* toplevels = gtk_window_list_toplevels();
    for (GList* t = toplevels; t; t = t->next) {
        GtkWidget* window = GTK_WIDGET(t->data);
        const gchar* title = gtk_window_get_title(GTK_WINDOW(window));
        if (!title || std::string_view(title) != "Corvantis Launcher" || !gtk_widget_get_window(window)) continue;
        gulong watch = g_signal_connect(window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer) { destroyed = true; }),
                                        nullptr);
        GdkEvent* event = gdk_event_new(GDK_DELETE);
        event->any.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(window)));
        event->any.send_event = TRUE;
        gtk_main_do_event(event);
        gdk_event_free(event);
        if (destroyed) {
            std::cout << "the close request closed the window at once" << std::endl;
        } else {
            g_signal_handler_disconnect(window, watch);
            std::cout << "the close request went to the page" << std::endl;
        }
        break;
    }
    g_list_free(toplevels);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2 && argc != 5) {
        std::cerr << "usage: cvx-window-check <snapshot.png> | --title-bar | --leave close|exit <api base> <install folder>\n";
        return 2;
    }
    cvx::app::StartOptions options;
    options.args = {argv[0]};
    options.settings = cvx::app::test_build_settings();
    options.platform = cvx::shell::linux_platform();
    if (argc == 5 && std::string_view(argv[1]) == "--leave") {
        options.settings.api_base = argv[3];
        cvx::shell::gtk::WindowHooks hooks;
        hooks.page_script = leave_script(argv[2], argv[4]);
        cvx::shell::gtk::run_window_app(std::move(options), std::cerr, std::move(hooks));
    }
    if (std::string_view(argv[1]) == "--title-bar") {
        cvx::shell::gtk::WindowHooks hooks;
        hooks.page_script = kTitleBarReady;
        cvx::shell::gtk::run_window_app(std::move(options), std::cerr, std::move(hooks));
    }

    cvx::shell::gtk::WindowHooks hooks;
    hooks.page_script = kCheck;
    hooks.snapshot = argv[1];
    hooks.open_address = [](const std::string& address) -> cvx::Status {
        std::cout << "open " << address << std::endl;
        return {};
    };
    // The update command is the one that reports over a channel; this stand-in
    // sends from a worker thread, as a download would.
    hooks.adjust_bodies = [](cvx::app::BodyTable& table) {
        table.set("install_launcher_update",
                  [](cvx::app::CommandContext& ctx, const cvx::app::Args& args) -> cvx::Result<cvx::json::Json> {
                      auto channel = args.channel("onEvent").id;
                      for (int i = 1; i <= 2000; ++i)
                          ctx.app.emit("download-progress", {{"completed_chunks", i},
                                                             {"total_chunks", 2000},
                                                             {"run_id", 1},
                                                             {"final", i == 2000}});
                      (void)ctx.app.send_channel(channel, {{"event", "Started"}, {"data", {{"contentLength", 10}}}});
                      (void)ctx.app.send_channel(channel, {{"event", "Finished"}});
                      return cvx::json::Json(nullptr);
                  });
    };
    // Stands in for the window manager's close button: one delete event, as
    // the system sends it, on the launcher's window.
    hooks.adjust_bodies = [update = hooks.adjust_bodies](cvx::app::BodyTable& table) {
        update(table);
        table.set("detect_installation",
                  [](cvx::app::CommandContext&, const cvx::app::Args&) -> cvx::Result<cvx::json::Json> {
                      g_idle_add(
                          [](gpointer) -> gboolean {
                              send_system_close();
                              return G_SOURCE_REMOVE;
                          },
                          nullptr);
                      return cvx::json::Json(nullptr);
                  });
    };
    cvx::shell::gtk::run_window_app(std::move(options), std::cerr, std::move(hooks));
}
