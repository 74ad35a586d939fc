#include "app/start.hpp"

#include <exception>
#include <ostream>

#include <fmt/format.h>

#include "app/app_handle.hpp"
#include "app/command_context.hpp"
#include "app/registry.hpp"
#include "app/state.hpp"
#include "core/runtime.hpp"
#include "platform/thread_with_stack.hpp"

namespace cvx::app {

namespace {

constexpr const char* kTarget = "app_lib";

// Stands in for the window until the shell exists: the normal mode ends
// before any command could reach it.
class WindowlessAppHandle : public AppHandle {
public:
    void emit(const std::string&, const json::Json&) override {}
    Status send_channel(std::uint32_t, const json::Json&) override { return err("no window"); }
    void exit(int code) override { exit_code = code; }
    void restart() override {}
    void hide_window() override {}
    int exit_code = 0;
};

int fatal(std::ostream& out, const std::string& line) {
    out << line << '\n';
    out.flush();
    return kFatalExitCode;
}

int run_normal(StartOptions& options, std::ostream& fatal_out) {
    AppState state;
    WindowlessAppHandle handle;

    auto context = build_context_on_thread(AssetSet{}, options.settings);
    if (!context) return fatal(fatal_out, context.error());

    if (!options.platform.known_folders)
        return fatal(fatal_out, "error while running the application: no known-folders facility");
    auto logger = setup_app(**context, *options.platform.known_folders);
    if (!logger) return fatal(fatal_out, fmt::format("error while running the application: {}", logger.error()));

    Runtime runtime;
    CommandContext command_context{options.settings, runtime, state, handle, options.platform};
    Registry registry(command_context, default_body_table());
    (void)registry;

    log::info(kTarget, "The window is not part of this build yet; exiting.");
    return 0;
}

int run_silent_update(StartOptions& options, std::ostream& fatal_out) {
    auto context = build_context_on_thread(AssetSet{}, options.settings);
    if (!context) return fatal(fatal_out, context.error());
    // The update task itself comes with the self-updater; until then the run
    // finds nothing to install and ends as a run without an update does.
    return 0;
}

}  // namespace

StartMode select_mode(const std::vector<std::string>& args) {
    for (const auto& a : args)
        if (a == "--update") return StartMode::SilentUpdate;
    return StartMode::Normal;
}

Result<std::shared_ptr<const AppContext>> build_context_on_thread(AssetSet assets, const BuildSettings& build) {
    auto shared_assets = std::make_shared<AssetSet>(std::move(assets));
    return build_context_on_thread(
        [shared_assets, &build] { return create_generated_context(std::move(*shared_assets), build); });
}

Result<std::shared_ptr<const AppContext>> build_context_on_thread(std::function<AppContext()> builder,
                                                                  std::size_t stack_size) {
    std::shared_ptr<const AppContext> context;
    bool failed = false;
    auto started = platform::run_on_thread_with_stack("cvx-context", stack_size, [&] {
        try {
            context = std::make_shared<const AppContext>(builder());
        } catch (...) {
            failed = true;
        }
    });
    if (!started) return err(fmt::format("unable to create thread with 8MiB stack: {}", started.error()));
    if (failed || !context) return err("failed to create the generated application context");
    return context;
}

Result<std::filesystem::path> app_log_dir(const AppContext& context, const platform::KnownFolders& folders) {
    auto base = folders.local_app_data();
    if (!base) return err("unable to resolve the local application data folder");
    return *base / context.config.identifier / "logs";
}

Result<std::shared_ptr<log::Logger>> setup_app(const AppContext& context, const platform::KnownFolders& folders) {
    auto dir = app_log_dir(context, folders);
    if (!dir) return err(dir.error());
    auto file = log::RotatingFileSink::open(*dir / (context.package.name + ".log"));
    if (!file) return err(file.error());
    auto logger = std::make_shared<log::Logger>(log::Level::Info);
    logger->add_sink(std::make_shared<log::StdoutSink>());
    logger->add_sink(std::shared_ptr<log::Sink>(std::move(*file)));
    log::install(logger);
    return logger;
}

int run(StartOptions options, std::ostream& fatal_out) {
    switch (select_mode(options.args)) {
        case StartMode::SilentUpdate:
            return run_silent_update(options, fatal_out);
        case StartMode::Normal:
        default:
            return run_normal(options, fatal_out);
    }
}

}  // namespace cvx::app
