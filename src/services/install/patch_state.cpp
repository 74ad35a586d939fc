#include "services/install/patch_state.hpp"

#include <memory>
#include <mutex>
#include <system_error>
#include <unordered_map>

#include <fmt/format.h>

#include "core/files.hpp"
#include "core/json.hpp"
#include "platform/os_error.hpp"

namespace cvx::json {

template <>
struct Reader<services::install::PatchState> {
    static services::install::PatchState read(const Json& v) {
        RecordReader r(v, "PatchState", 2);
        services::install::PatchState s;
        s.manifest_version = r.optional<std::string>("manifest_version", std::string());
        auto keys = r.required<std::vector<std::string>>("completed_chunks");
        r.finish();
        s.completed_chunks.insert(keys.begin(), keys.end());
        return s;
    }
};

}  // namespace cvx::json

namespace cvx::services::install {

namespace {

namespace fs = std::filesystem;

// Every save into one folder goes through that folder's mutex: the engine's
// workers and the update check share one temporary file name.
std::mutex& folder_lock(const fs::path& launcher_dir) {
    static std::mutex registry_mu;
    static std::unordered_map<std::string, std::unique_ptr<std::mutex>> locks;
    std::error_code ec;
    auto key = fs::weakly_canonical(launcher_dir, ec);
    std::string name = ec ? fs::absolute(launcher_dir, ec).lexically_normal().string() : key.string();
    std::lock_guard lock(registry_mu);
    auto& slot = locks[name];
    if (!slot) slot = std::make_unique<std::mutex>();
    return *slot;
}

}  // namespace

std::string chunk_key(std::string_view path, std::uint64_t index) { return fmt::format("{}:{}", path, index); }

PatchState load_patch_state(const fs::path& launcher_dir) {
    auto text = files::read_all(launcher_dir / kStateFile);
    if (!text) return {};
    auto state = json::read_text<PatchState>(*text);
    if (!state) return {};
    return std::move(*state);
}

std::string serialize_patch_state(const PatchState& state) {
    json::Json j = json::Json::object();
    j["manifest_version"] = state.manifest_version;
    json::Json keys = json::Json::array();
    for (const auto& k : state.completed_chunks) keys.push_back(k);
    j["completed_chunks"] = std::move(keys);
    return json::dump_compact(j);
}

Status save_patch_state(const fs::path& launcher_dir, const PatchState& state) {
    std::error_code ec;
    fs::create_directories(launcher_dir, ec);
    if (ec) return err(fmt::format("Failed to create launcher dir: {}", platform::os_error_text(ec)));
    std::string text;
    try {
        text = serialize_patch_state(state);
    } catch (const std::exception& e) {
        return err(fmt::format("Failed to serialize patch state: {}", e.what()));
    }
    std::lock_guard lock(folder_lock(launcher_dir));
    files::ReplaceStep failed_step = files::ReplaceStep::Write;
    auto written = files::atomic_replace(launcher_dir / kStateFile, text, launcher_dir / kStateTemp, &failed_step);
    // atomic_replace does write, flush and rename in one call and removes its
    // temporary file on any failure, so the old state stays whichever step failed.
    if (!written)
        return err(fmt::format("Failed to {} {}: {}", failed_step == files::ReplaceStep::Rename ? "rename" : "write",
                               kStateTemp, written.error()));
    return {};
}

bool is_chunk_completed(const PatchState& state, std::string_view path, std::uint64_t index) {
    if (state.completed_chunks.empty()) return false;
    return state.completed_chunks.count(chunk_key(path, index)) > 0;
}

std::optional<AppliedDigests> load_applied_digests(const fs::path& launcher_dir) {
    auto text = files::read_all(launcher_dir / kDigestsFile);
    if (!text) return std::nullopt;
    auto digests = json::read_text<AppliedDigests>(*text);
    if (!digests) return std::nullopt;
    return std::move(*digests);
}

Status save_applied_digests(const fs::path& launcher_dir, const Manifest& manifest) {
    std::error_code ec;
    fs::create_directories(launcher_dir, ec);
    if (ec) return err(fmt::format("Failed to create launcher dir: {}", platform::os_error_text(ec)));
    json::Json j = json::Json::object();
    for (const auto& [path, file] : manifest.files) j[path] = file.chunks;
    std::lock_guard lock(folder_lock(launcher_dir));
    return files::atomic_replace(launcher_dir / kDigestsFile, json::dump_compact(j), launcher_dir / kDigestsTemp);
}

std::size_t drop_changed_chunks(PatchState& state, const AppliedDigests* applied, const Manifest& manifest) {
    if (!applied) return 0;
    std::size_t dropped = 0;
    for (auto it = state.completed_chunks.begin(); it != state.completed_chunks.end();) {
        bool keep = false;
        const std::string& key = *it;
        auto colon = key.rfind(':');
        if (colon != std::string::npos && colon + 1 < key.size()) {
            std::string path = key.substr(0, colon);
            std::uint64_t index = 0;
            bool digits = true;
            for (std::size_t i = colon + 1; i < key.size(); ++i) {
                char c = key[i];
                if (c < '0' || c > '9' || index > (UINT64_MAX - 9) / 10) {
                    digits = false;
                    break;
                }
                index = index * 10 + static_cast<std::uint64_t>(c - '0');
            }
            auto old_file = applied->find(path);
            auto new_file = manifest.files.find(path);
            if (digits && old_file != applied->end() && new_file != manifest.files.end() &&
                index < old_file->second.size() && index < new_file->second.chunks.size())
                keep = old_file->second[index] == new_file->second.chunks[index];
        }
        if (keep) {
            ++it;
        } else {
            it = state.completed_chunks.erase(it);
            ++dropped;
        }
    }
    return dropped;
}

PatchState prepare_run_state(const fs::path& launcher_dir, const Manifest& manifest) {
    PatchState state = load_patch_state(launcher_dir);
    auto applied = load_applied_digests(launcher_dir);
    std::size_t dropped = drop_changed_chunks(state, applied ? &*applied : nullptr, manifest);
    // The drop must be on disk before the digests are replaced: otherwise a
    // crash in between would leave stale keys that look current.
    if (dropped > 0 && !save_patch_state(launcher_dir, state)) return state;
    (void)save_applied_digests(launcher_dir, manifest);
    return state;
}

}  // namespace cvx::services::install
