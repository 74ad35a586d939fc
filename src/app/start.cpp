#include "app/start.hpp"

#include <exception>
#include <ostream>

#include <fmt/format.h>

#include "platform/thread_with_stack.hpp"

namespace cvx::app {

namespace {

int fatal(std::ostream& out, const std::string& line) {
    out << line << '\n';
    out.flush();
    return kFatalExitCode;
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
    return normal_mode(std::move(options), fatal_out);
}

}  // namespace cvx::app
