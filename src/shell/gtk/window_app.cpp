/*
 * Assembles the launcher's objects and then gives the calling thread to the GTK event loop. The
 * start options yield the application context and the window's configuration; window, app handle,
 * command registry and bridge are built on these and linked to each other before any page exists.
 * Creating the window starts the page, whose calls reach the registry through the bridge. Control
 * does not return to the caller: a fatal start failure ends in `fatal`, a normal run in the exit
 * step and the end of the process.
 */
#include "shell/gtk/window_app.hpp"

#include <ostream>

#include <fmt/format.h>

#include "app/app_handle.hpp"
#include "app/command_context.hpp"
#include "app/exit_step.hpp"
#include "app/state.hpp"
#include "core/runtime.hpp"
#include "core/text.hpp"
#include "shell/bridge.hpp"
#include "shell/gtk/main_window.hpp"
#include "shell/shell_open.hpp"
#include "shell/start_scripts.hpp"

namespace cvx::shell::gtk {

namespace {

[[noreturn]] void fatal(std::ostream& out, const std::string& line) {
    out << line << '\n';
    out.flush();
    app::end_process_now(app::kFatalExitCode);
}

}  // namespace

void run_window_app(app::StartOptions options, std::ostream& fatal_out, WindowHooks hooks) {
    auto context = app::build_context_on_thread(app::AssetSet{}, options.settings);
    if (!context) fatal(fatal_out, context.error());
    const app::AppContext& ctx = **context;

    // gtk_init_check reports a missing display by its return value, where gtk_init would end the
    // process itself and skip the line on `fatal_out`.
    if (!gtk_init_check(nullptr, nullptr)) fatal(fatal_out, "error while running the application: cannot open the display");
    const app::WindowConfig* window_config = ctx.config.window(app::kMainWindow);
    if (!window_config) fatal(fatal_out, "error while running the application: no window \"main\" in the configuration");
    if (!options.platform.known_folders || !options.platform.processes)
        fatal(fatal_out, "error while running the application: the platform facilities are missing");

    // The callbacks below copy this shared pointer, so the process starter lives as long as they
    // do.
    auto processes = options.platform.processes;
    MainWindowOptions window_options;
    window_options.start_script = start_script(hooks.page_script);
    window_options.opener = [processes](const std::string& address) { return open_with_system(*processes, address); };
    if (hooks.open_address) window_options.opener = hooks.open_address;
    window_options.relaunch = [processes, args = options.args]() -> Status {
        auto self = processes->current_executable();
        if (!self) return err(self.error());
        platform::ProcessCommand command;
        command.program = *self;
        // The first argument is dropped because `program` already stands for it: {"cvx", "--x"}
        // passes on {"--x"}. The check keeps begin() + 1 valid for an empty list.
        if (!args.empty()) command.args.assign(args.begin() + 1, args.end());
        auto started = processes->spawn_detached(command);
        if (!started) return err(started.error());
        return {};
    };
    window_options.snapshot = hooks.snapshot;

    app::AppState state;
    Runtime runtime;
    MainWindow window(*window_config, ctx.default_window_icon, window_options);
    BridgeAppHandle handle(window);
    handle.set_exit_step(app::exit_step(state));
    app::CommandContext command_context{options.settings, runtime, state, handle, options.platform};
    app::BodyTable bodies = app::default_body_table();
    // Replacements have to be in the table before it moves into the registry.
    if (hooks.adjust_bodies) hooks.adjust_bodies(bodies);
    app::Registry registry(command_context, std::move(bodies));

    BridgeInfo info{ctx.package.version.to_string(), ctx.package.name, ctx.config.identifier,
                    fmt::format("{}.{}.{}", webkit_get_major_version(), webkit_get_minor_version(),
                                webkit_get_micro_version()),
                    std::string(app::kMainWindow)};
    // A missing log folder does not stop the start; the field then keeps its default.
    if (auto log_dir = app::app_log_dir(ctx, *options.platform.known_folders)) info.log_dir = text::path_text(*log_dir);
    Bridge bridge(info, window, window.page_link(), window_options.opener);
    bridge.set_registry(&registry);
    // Registry and handle are linked before create, which starts loading the page: from then on
    // calls can come in.
    handle.attach(&bridge);

    if (auto created = window.create(bridge); !created)
        fatal(fatal_out, fmt::format("error while running the application: {}", created.error()));
    auto logger = app::setup_app(ctx, *options.platform.known_folders);
    if (!logger) fatal(fatal_out, fmt::format("error while running the application: {}", logger.error()));

    // However the event loop ended (the window closed, the exit operation, a
    // command that ends the launcher), the exit step runs before the
    // process ends. Tasks still running (a download, the peer server) end
    // with the process: nothing waits for them, and nothing is torn down
    // under their feet.
    const int code = window.run();
    handle.run_exit_step();
    app::end_process_now(code);
}

}  // namespace cvx::shell::gtk
