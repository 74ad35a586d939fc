/*
 * Installs and repairs the game. Both runs hold the install lock, read the patch state while the
 * signed manifest is fetched, take the addon files out of that manifest, list the chunks to fetch,
 * check the free space and download. Only then do they start the addon sync in the background.
 * start_install works out its chunks from the recorded state, verify_files from the files on disk.
 * A run with nothing to fetch emits one final progress event and ends without an addon sync.
 */
#include "commands/download/install_commands.hpp"

#include <future>
#include <set>
#include <sys/stat.h>

#include "app/registry.hpp"
#include "commands/addons/addon_sync.hpp"
#include "commands/download/install_status.hpp"
#include "commands/download/peer_fetch.hpp"
#include "commands/p2p/p2p_commands.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "services/settings/ashita_config.hpp"
#include "services/install/check_progress.hpp"
#include "services/install/chunk_plan.hpp"
#include "services/install_dir.hpp"
#include "services/launcher_config.hpp"
#include "services/install/install_lock.hpp"
#include "services/install/patch_state.hpp"

namespace cvx::commands {

namespace {

namespace fs = std::filesystem;
constexpr const char* kTarget = "app_lib::commands::download";

std::string ca_file_of(const app::BuildSettings& settings) {
    return settings.ca_file ? settings.ca_file->string() : std::string();
}

// Holds a reference to the application and not to the context, so the function may outlive the
// context but not the application.
services::install::EmitFn emitter(app::CommandContext& ctx) {
    return [&app = ctx.app](const std::string& event, const json::Json& payload) { app.emit(event, payload); };
}

std::string short_hash(const std::string& hash) { return hash.size() <= 12 ? hash : hash.substr(0, 12); }

// A chunk a repair is about to fetch again is not complete, whatever an
// earlier run recorded: should the repair fail, the update check and the next
// install must still see it missing, and never report the damaged file as
// current.
void forget_repaired_chunks(services::install::PatchState& state,
                            const std::vector<services::install::ChunkTask>& tasks, const fs::path& launcher_dir) {
    std::size_t forgotten = 0;
    // erase returns how many entries it removed, so the sum counts the chunks that were recorded
    // as complete. Three tasks of which one was recorded give 1 and one save; with none recorded
    // the file is left alone.
    for (const auto& t : tasks) forgotten += state.completed_chunks.erase(services::install::chunk_key(t.file, t.index));
    if (forgotten == 0) return;
    // A failed save does not stop the repair: the state in memory, which the run goes on with,
    // already lacks these chunks.
    if (auto saved = services::install::save_patch_state(launcher_dir, state); !saved)
        log::warn(kTarget, "Failed to save the patch state before the repair: {}", saved.error());
}

// Fails at once when the volume cannot hold what the run still has to write,
// rather than after downloading until the disk is full. When the free space
// cannot be read the run goes ahead.
Status check_free_space(app::CommandContext& ctx, const fs::path& folder,
                        const std::vector<services::install::ChunkTask>& tasks) {
    if (!ctx.platform.disk_space) return {};
    const std::uint64_t needed = services::install::space_needed(tasks, folder);
    auto available = ctx.platform.disk_space->available_bytes(folder);
    if (!available) {
        log::warn(kTarget, "Could not read the free disk space, downloading anyway: {}", available.error());
        return {};
    }
    // Exactly enough is enough: a need of 100 bytes passes with 100 free and fails with 99.
    if (needed > *available)
        return err(fmt::format("Not enough disk space: the download needs {} bytes, {} bytes are free", needed,
                               *available));
    return {};
}

// Every chunk of a manifest file, for a run to fetch again a file it finds
// cut short at its end.
std::function<std::vector<services::install::ChunkTask>(const std::string&)> chunks_of(
    const services::install::Manifest& manifest) {
    // The manifest is held by reference and must outlive this function. Both runs keep theirs as a
    // local until download_chunks has returned.
    return [&manifest](const std::string& path) {
        std::vector<services::install::ChunkTask> tasks;
        auto it = manifest.files.find(path);
        // A path the manifest does not list gives no tasks, and no error.
        if (it == manifest.files.end()) return tasks;
        // The index is the chunk's place in its file, and the size is that of the whole file: a
        // file of three chunks gives tasks 0, 1 and 2 with the same size.
        for (std::uint64_t i = 0; i < it->second.chunks.size(); ++i)
            tasks.push_back({path, it->second.chunks[i], it->second.size, i});
        return tasks;
    };
}

}  // namespace

Result<services::install::Manifest> fetch_game_manifest(app::CommandContext& ctx) {
    services::install::FetchSettings fetch;
    fetch.api_base = ctx.settings.api_base;
    fetch.public_key = ctx.settings.manifest_public_key;
    fetch.ca_file = ca_file_of(ctx.settings);
    fetch.timeout = std::chrono::seconds(30);
    fetch.client_error_format = "HTTP client error: {}";
    return services::install::fetch_signed_manifest(fetch);
}

// Everything here comes from the build settings. What the player can set, the number of parallel
// downloads, goes into the Run instead.
services::install::EngineSettings engine_settings(const app::BuildSettings& settings) {
    services::install::EngineSettings engine;
    engine.chunk_base = settings.download_base + "/chunks";
    engine.launcher_key = settings.launcher_key;
    engine.ca_file = ca_file_of(settings);
    engine.connect_timeout = settings.download_connect_timeout;
    engine.stall_limit = settings.download_stall_limit;
    engine.commit_interval = settings.download_commit_interval;
    engine.progress_interval = settings.download_progress_interval;
    engine.retry_waits = settings.download_retry_waits;
    return engine;
}

// For a run that had nothing to fetch: done and total are made equal, so two files of 3 and 1
// chunks read as 4 of 4, and all of it is put down to the server.
services::install::ProgressPayload complete_progress(const services::install::Manifest& manifest) {
    services::install::ProgressPayload p;
    std::uint64_t chunks = 0;
    for (const auto& [path, file] : manifest.files) chunks += file.chunks.size();
    p.completed_chunks = p.total_chunks = chunks;
    p.bytes_downloaded = p.total_bytes = services::install::manifest_total_size(manifest);
    p.peer_percent = 0.0;
    p.server_percent = 100.0;
    // A run of its own, over as it begins.
    p.run_id = services::install::next_run_id();
    p.final = true;
    return p;
}

Status start_install(app::CommandContext& ctx, const std::string& install_path) {
    log::info(kTarget, "[install] start_install called with path: {}", install_path);
    const fs::path folder(install_path);
    const fs::path launcher_dir = folder / ".launcher";

    // The layout comes before the lock, which is taken in a folder below this one.
    if (auto laid = services::ensure_game_layout(folder); !laid) return err(laid.error());
    // The lock belongs to this local and must stay in scope to the end of the function, so that
    // the state, the files and the download are all covered by it.
    auto lock = services::install::InstallLock::take(launcher_dir);
    if (!lock) return err(lock.error());
    if (!ctx.platform.known_folders) return err("Known folders are not available");
    // Saved before anything is downloaded, so the chosen folder stays known when the download
    // fails later.
    if (auto saved = services::save_install_path(*ctx.platform.known_folders, folder); !saved) return err(saved.error());

    struct stat st {};
    // Only whether stat succeeds matters, not what it fills in. Defaults are written just when the
    // file cannot be found, so installing over an existing game keeps the player's settings.
    if (::stat(services::settings::boot_ini_path(folder).c_str(), &st) != 0) {
        auto settings = services::settings::load_game_settings(folder);
        if (auto written = services::settings::save_game_settings(folder, settings); !written)
            log::warn(kTarget, "Failed to write default settings during install: {}", written.error());
    }

    // The config is written back as it was loaded. Unlike the default settings above, a failure to
    // save it ends the install.
    auto config = services::load_launcher_config(launcher_dir);
    if (auto saved = services::save_launcher_config(launcher_dir, config); !saved)
        return err(fmt::format("Failed to save config: {}", saved.error()));

    log::info(kTarget, "[install] Fetching manifest...");
    // A large installation's state takes a while to read: it is read while
    // the manifest is on its way.
    auto stored_state = std::async(std::launch::async, services::install::load_patch_state, launcher_dir);
    auto applied = std::async(std::launch::async, services::install::load_applied_digests, launcher_dir);
    auto manifest = fetch_game_manifest(ctx);
    if (!manifest) return err(manifest.error());
    log::info(kTarget, "[install] Manifest fetched: {} files", manifest->files.size());
    // This has to precede every other use of the manifest: the state, the empty files, the chunk
    // list and the totals below are all to leave the addon files out.
    leave_addon_files_to_addon_sync(ctx.settings, *manifest);

    // Each get() waits for its read to end and may be called only once.
    auto state = services::install::prepare_run_state(launcher_dir, *manifest, stored_state.get(), applied.get());
    log::info(kTarget, "[install] Patch state: {} completed chunks", state.completed_chunks.size());

    // A file without chunks yields no download task, so it has to be created here.
    if (auto created = services::install::create_empty_files(*manifest, folder); !created) return err(created.error());

    auto tasks = services::install::compute_diff(*manifest, state, folder);
    log::info(kTarget, "[install] compute_diff result: {} chunks to download", tasks.size());
    if (tasks.empty()) {
        log::info(kTarget, "[install] No chunks to download \u2014 already up to date");
        ctx.app.emit(services::install::kProgressEvent, services::install::to_json(complete_progress(*manifest)));
        return {};
    }
    for (const auto& t : tasks)
        log::info(kTarget, "[install]   chunk: {} (idx={}, hash={})", t.file, t.index, short_hash(t.hash));

    services::install::Run run;
    run.install_dir = folder;
    run.launcher_dir = launcher_dir;
    // The counts are taken before the tasks are moved into the run below. The chunks counted are
    // those to fetch, while the bytes are the size of the whole manifest.
    run.total_chunks = tasks.size();
    run.total_bytes = services::install::manifest_total_size(*manifest);
    run.concurrency = services::install::clamp_concurrency(config.download_concurrency);
    run.peers = peer_source_for(current_p2p_service(ctx.state.p2p));
    run.tasks = std::move(tasks);
    run.state = std::move(state);
    run.file_chunks = chunks_of(*manifest);
    // The tasks now live in the run, so the check reads them from there. It comes before the first
    // chunk is fetched.
    if (auto room = check_free_space(ctx, folder, run.tasks); !room) return room;
    log::info(kTarget, "[install] Starting download: {} chunks, concurrency={}", run.tasks.size(), run.concurrency);

    if (auto done = services::install::download_chunks(engine_settings(ctx.settings), emitter(ctx), std::move(run));
        !done)
        return err(done.error());
    log::info(kTarget, "[install] Download complete");
    start_background_addon_sync(ctx, folder);
    return {};
}

// Returns the number of files that needed repair, not of chunks: five bad chunks spread over two
// files give 2.
Result<std::uint64_t> verify_files(app::CommandContext& ctx) {
    auto folder = require_install_dir(ctx);
    if (!folder) return err(folder.error());
    const fs::path launcher_dir = *folder / ".launcher";
    auto lock = services::install::InstallLock::take(launcher_dir);
    if (!lock) return err(lock.error());

    auto stored_state = std::async(std::launch::async, services::install::load_patch_state, launcher_dir);
    auto applied = std::async(std::launch::async, services::install::load_applied_digests, launcher_dir);
    auto manifest = fetch_game_manifest(ctx);
    if (!manifest) return err(manifest.error());
    leave_addon_files_to_addon_sync(ctx.settings, *manifest);

    if (auto created = services::install::create_empty_files(*manifest, *folder); !created) return err(created.error());
    // Hashing a whole game takes minutes: the page hears how far it has got.
    // Hashing moves fast, so it is told four times as often as a download.
    const auto engine = engine_settings(ctx.settings);
    services::install::CheckProgress checking(emitter(ctx), engine, engine.progress_interval / 4);
    // The chunks are judged by the files themselves and not by the recorded state, so damage to a
    // chunk recorded as complete is found too.
    auto tasks = services::install::compute_repair_chunks(*manifest, *folder, 0, &checking.listener());
    // The check's progress is closed before the final event or the download's own progress
    // follows.
    checking.finish();
    if (tasks.empty()) {
        ctx.app.emit(services::install::kProgressEvent, services::install::to_json(complete_progress(*manifest)));
        return 0;
    }
    // Several chunks of one file collapse into one entry, which makes the size of the set the
    // number of files.
    std::set<std::string> files;
    for (const auto& t : tasks) files.insert(t.file);
    log::info(kTarget, "verify_files: {} chunks to re-download ({} files need repair)", tasks.size(), files.size());

    auto config = services::load_launcher_config(launcher_dir);
    services::install::Run run;
    run.install_dir = *folder;
    run.launcher_dir = launcher_dir;
    run.state = services::install::prepare_run_state(launcher_dir, *manifest, stored_state.get(), applied.get());
    // Must come after the state is prepared, or the chunks would not be taken out of the state the
    // run uses, and before the tasks are moved away.
    forget_repaired_chunks(run.state, tasks, launcher_dir);
    run.total_chunks = tasks.size();
    run.total_bytes = services::install::manifest_total_size(*manifest);
    run.concurrency = services::install::clamp_concurrency(config.download_concurrency);
    run.peers = peer_source_for(current_p2p_service(ctx.state.p2p));
    run.tasks = std::move(tasks);
    run.file_chunks = chunks_of(*manifest);
    // The damaged chunks are already forgotten here, so a repair stopped for lack of space still
    // leaves them to the next install.
    if (auto room = check_free_space(ctx, *folder, run.tasks); !room) return err(room.error());

    if (auto done = services::install::download_chunks(engine, emitter(ctx), std::move(run)); !done)
        return err(done.error());
    start_background_addon_sync(ctx, *folder);
    return files.size();
}

void register_download_commands(app::BodyTable& table) {
    table.set("start_install", [](app::CommandContext& ctx, const app::Args& args) -> Result<json::Json> {
        auto done = start_install(ctx, args.string("installPath"));
        if (!done) return err(done.error());
        // Reached only after a successful run, including one that had nothing to fetch; a failed
        // one returns above and leaves the peer side as it was.
        refresh_p2p_servable(ctx.state.p2p);
        return json::Json(nullptr);
    });
    table.set("verify_files", [](app::CommandContext& ctx, const app::Args&) -> Result<json::Json> {
        auto repaired = verify_files(ctx);
        if (!repaired) return err(repaired.error());
        refresh_p2p_servable(ctx.state.p2p);
        // The page says how many files were repaired; counting the run's
        // events would miss those a lagging page never received.
        return json::Json{{"repaired_files", *repaired}};
    });
    table.set("get_install_status", [](app::CommandContext& ctx, const app::Args&) -> Result<json::Json> {
        // This command has no error path of its own, unlike get_disk_space below, which passes on
        // the failure of its lookup.
        return to_json(get_install_status(ctx));
    });
    table.set("get_disk_space", [](app::CommandContext& ctx, const app::Args& args) -> Result<json::Json> {
        auto info = get_disk_space(ctx, args.string("path"));
        if (!info) return err(info.error());
        return to_json(*info);
    });
}

}  // namespace cvx::commands
