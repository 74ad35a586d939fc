/*
 * Fetches the signed manifest, either to summarize it or to work out which installed files are out
 * of date. The update check overlaps the download with reading the patch state and the applied
 * digests, then joins the results in a fixed order. Chunks that no longer match the manifest are
 * dropped from the state before the files are compared, so the order of those steps decides the
 * result. The check downloads no game files; what it may write is the patch state.
 */
#include "commands/manifest/manifest_commands.hpp"

#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "app/registry.hpp"
#include "commands/addons/addon_sync.hpp"
#include "commands/download/install_status.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "services/install/chunk_plan.hpp"
#include "services/install/install_lock.hpp"
#include "services/install/patch_state.hpp"

namespace cvx::commands {

namespace {

constexpr const char* kTarget = "app_lib::commands::manifest";

// Shared by both commands, which differ in their time limit: 30 seconds for the summary, 60 for
// the update check. The {} in the error format is left for the fetch to fill in.
services::install::FetchSettings fetch_settings(const app::BuildSettings& settings, std::chrono::milliseconds timeout) {
    services::install::FetchSettings fetch;
    fetch.api_base = settings.api_base;
    fetch.public_key = settings.manifest_public_key;
    fetch.ca_file = settings.ca_file ? settings.ca_file->string() : std::string();
    fetch.timeout = timeout;
    fetch.client_error_format = "Failed to create HTTP client: {}";
    return fetch;
}

// Info records of another thread, held back until release() and written in
// their order; once released they are written at once.
class HeldRecords {
public:
    void info(std::string message) {
        // Held while logging too: a record arriving during release() waits until the older ones
        // are written and cannot overtake them.
        std::lock_guard lock(mu_);
        if (released_) log::info(kTarget, "{}", message);
        else held_.push_back(std::move(message));
    }
    void release() {
        std::lock_guard lock(mu_);
        for (auto& message : held_) log::info(kTarget, "{}", message);
        held_.clear();
        // Set under the same lock that empties the list, so no record can be added after the last
        // flush and be lost.
        released_ = true;
    }

private:
    std::mutex mu_;
    std::vector<std::string> held_;
    bool released_ = false;
};

}  // namespace

json::Json to_json(const GameUpdateInfo& info) {
    json::Json j = json::Json::object();
    j["update_available"] = info.update_available;
    j["files_to_update"] = info.files_to_update;
    j["download_size"] = info.download_size;
    return j;
}

Result<services::install::ManifestSummary> fetch_manifest(app::CommandContext& ctx) {
    auto m = services::install::fetch_signed_manifest(fetch_settings(ctx.settings, std::chrono::seconds(30)));
    if (!m) return err(m.error());
    return services::install::summarize(*m);
}

Result<GameUpdateInfo> check_for_game_update(app::CommandContext& ctx) {
    // Checked before anything is started: without an installation there is no manifest request.
    auto folder = require_install_dir(ctx);
    if (!folder) return err(folder.error());
    log::info(kTarget, "[update] Install path: {}", text::path_text(*folder));
    const auto launcher_dir = *folder / ".launcher";

    // A large installation's files take a while to read: the manifest is
    // fetched meanwhile, and its records wait for the state's, so that they
    // read in their usual order.
    HeldRecords fetch_records;
    // The task uses ctx and fetch_records by reference. That holds on each way out, because the
    // future of a std::async launch waits for its task when destroyed, and `fetched` is declared
    // after fetch_records and so is destroyed first.
    auto fetched = std::async(std::launch::async, [&] {
        return services::install::fetch_signed_manifest(
            fetch_settings(ctx.settings, std::chrono::seconds(60)),
            [&](services::install::FetchStep step, std::string_view url) {
                switch (step) {
                    case services::install::FetchStep::Requesting:
                        fetch_records.info(fmt::format("[update] Fetching manifest from {}", url));
                        break;
                    case services::install::FetchStep::EnvelopeRead:
                        fetch_records.info("[update] Manifest fetched, verifying signature...");
                        break;
                    case services::install::FetchStep::SignatureVerified:
                        fetch_records.info("[update] Signature verified");
                        break;
                }
            });
    });
    // launcher_dir is copied into the task, which reads the digests while this thread reads the
    // patch state.
    auto applied = std::async(std::launch::async, services::install::load_applied_digests, launcher_dir);
    auto state = services::install::load_patch_state(launcher_dir);
    log::info(kTarget, "[update] Patch state: {} completed chunks", state.completed_chunks.size());
    // Comes after the patch state's record, which fixes the order in the log. Steps the fetch has
    // already passed are written now, later ones as they happen. Without this call the held
    // records would be lost.
    fetch_records.release();
    // Blocks until the fetch ends. If it failed, the return below still waits for the digest task
    // through its future's destructor.
    auto m = fetched.get();
    if (!m) return err(m.error());
    log::info(kTarget, "[update] Manifest version: {}, {} files", m->version, m->files.size());
    // Has to come before the files are compared and summed below, since it works on the very
    // manifest they are taken from.
    leave_addon_files_to_addon_sync(ctx.settings, *m);

    // The version in memory is updated in either case; only the save depends on the lock, which
    // lives until the end of the inner if and so covers the write. If the save is skipped or
    // fails, the stored version stays old and a later check finds the difference again.
    if (state.manifest_version != m->version) {
        log::info(kTarget, "[update] Manifest version changed ({} -> {})",
                  state.manifest_version.empty() ? std::string("none") : state.manifest_version, m->version);
        state.manifest_version = m->version;
        // Not while a run holds the installation: its own saves carry its
        // chunks, which this older copy of the state would drop.
        if (auto lock = services::install::InstallLock::try_take(launcher_dir))
            (void)services::install::save_patch_state(launcher_dir, state);
    }

    // Keys written from an older manifest whose chunk has since changed do not
    // count: the file's new content has not been fetched.
    auto applied_digests = applied.get();
    // Must run before the files are collected, as that step relies on the completed chunks left in
    // `state`. When no digests could be loaded, a null pointer says so.
    services::install::drop_changed_chunks(state, applied_digests ? &*applied_digests : nullptr, *m);

    auto due = services::install::collect_files_needing_update(m->files, *folder, state);
    if (due.empty()) {
        log::info(kTarget, "[update] No files need updating \u2014 game is current");
        return GameUpdateInfo{};
    }
    std::uint64_t total = 0;
    // Adds each due file's whole size, whatever part of its chunks is already complete: files of
    // 300 and 200 bytes give 500.
    for (const auto& [path, file] : due) total += file.size;
    log::info(kTarget, "[update] {} files need updating ({} bytes)", due.size(), total);
    for (const auto& [path, file] : due)
        log::info(kTarget, "[update]   - {} ({} bytes, {} chunks)", path, file.size, file.chunks.size());
    return GameUpdateInfo{true, due.size(), total};
}

void register_manifest_commands(app::BodyTable& table) {
    table.set("fetch_manifest", [](app::CommandContext& ctx, const app::Args&) -> Result<json::Json> {
        auto summary = fetch_manifest(ctx);
        if (!summary) return err(summary.error());
        return services::install::to_json(*summary);
    });
    table.set("check_for_game_update", [](app::CommandContext& ctx, const app::Args&) -> Result<json::Json> {
        auto info = check_for_game_update(ctx);
        if (!info) return err(info.error());
        return to_json(*info);
    });
}

}  // namespace cvx::commands
