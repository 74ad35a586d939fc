#include "app/start.hpp"

#include <exception>
#include <future>
#include <ostream>

#include <fmt/format.h>

#include "app/app_handle.hpp"
#include "app/updater_setup.hpp"
#include "core/runtime.hpp"
#include "core/text.hpp"
#include "platform/exclusive_lock.hpp"
#include "platform/thread_with_stack.hpp"

namespace cvx::app {

namespace {

int fatal(std::ostream& out, const std::string& line) {
    out << line << '\n';
    out.flush();
    return kFatalExitCode;
}

// Every failure of the hidden run leaves one record in the launcher's log
// file, which is created only when a record comes: a run that finds nothing
// to install writes nothing.
void install_silent_logger(const AppContext& context, const Platform& platform) {
    auto logger = std::make_shared<log::Logger>(log::Level::Info);
    if (platform.known_folders)
        if (auto dir = app_log_dir(context, *platform.known_folders))
            logger->add_sink(std::make_shared<log::DeferredFileSink>(*dir / (context.package.name + ".log")));
    log::install(std::move(logger));
}

// The watcher starts a hidden run after every game; one still downloading
// must not gain company, nor may the window's install. The lock is taken
// without waiting: a run that finds it held ends at once.
Result<std::optional<platform::ExclusiveLock>> take_silent_update_lock(const Platform& platform) {
    auto data = prepare_data_dir(platform.known_folders.get());
    if (!data) return err(data.error());
    return take_update_lock(*data);
}

int run_silent_update(StartOptions& options, std::ostream& fatal_out) {
    auto context = build_context_on_thread(AssetSet{}, options.settings);
    if (!context) return fatal(fatal_out, context.error());
    install_silent_logger(**context, options.platform);

    auto lock = take_silent_update_lock(options.platform);
    if (!lock) {
        log::error("app_lib", "Silent update failed: {}", lock.error());
        return 0;
    }
    if (!*lock) return 0;
    if (auto data = launcher_data_dir(options.platform.known_folders.get()); data && options.platform.processes)
        remove_earlier_installers(*data, *options.platform.processes);

    // The task runs on the runtime as the update commands do; this thread
    // only waits for it. Whatever happens, the run ends with 0.
    Runtime runtime;
    std::promise<void> finished;
    runtime.spawn([&] {
        try {
            if (auto done = silent_update(options.settings, options.platform, end_process_now); !done)
                log::error("app_lib", "Silent update failed: {}", done.error());
        } catch (const std::exception& e) {
            log::error("app_lib", "Silent update failed: {}", task_failure_text(e.what()));
        } catch (...) {
            log::error("app_lib", "Silent update failed: {}", task_failure_text("unknown exception"));
        }
        finished.set_value();
    });
    finished.get_future().wait();
    return 0;
}

}  // namespace

Status silent_update(const BuildSettings& settings, const Platform& platform,
                     const std::function<void(int)>& end_process) {
    auto updater = setup_updater(settings);
    if (!updater) return err(fmt::format("Updater not available: {}", updater.error()));
    auto found = updater->check();
    if (!found) return err(fmt::format("Launcher update check failed: {}", found.error()));
    if (!*found) return {};
    auto step = install_step(platform, end_process);
    if (!step) return err(fmt::format("Update download/install failed: {}", step.error()));
    // Nothing is shown in this mode, so nothing reports progress.
    if (auto done = services::update::download_and_install(**found, {}, {}, *step); !done)
        return err(fmt::format("Update download/install failed: {}", done.error()));
    return {};
}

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

Result<std::filesystem::path> app_log_dir(std::string_view identifier, const platform::KnownFolders& folders) {
    auto base = folders.local_app_data();
    if (!base) return err("unable to resolve the local application data folder");
    return *base / identifier / "logs";
}

Result<std::filesystem::path> app_log_dir(const AppContext& context, const platform::KnownFolders& folders) {
    return app_log_dir(context.config.identifier, folders);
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

int run(StartOptions options, std::ostream& fatal_out, const NormalMode& normal_mode) {
    if (select_mode(options.args) == StartMode::SilentUpdate) return run_silent_update(options, fatal_out);
    // What the last update's installer left is removed once it has run.
    remove_earlier_installers(options.platform);
    return normal_mode(std::move(options), fatal_out);
}

}  // namespace cvx::app
