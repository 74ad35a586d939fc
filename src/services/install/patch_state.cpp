#include "services/install/patch_state.hpp"

#include <system_error>
#include <unordered_map>

#include <fmt/format.h>

#include "core/files.hpp"
#include "core/json.hpp"
#include "platform/os_error.hpp"

namespace cvx::services::install {

namespace fs = std::filesystem;

std::string chunk_key(std::string_view path, std::uint64_t index) { return fmt::format("{}:{}", path, index); }

PatchState load_patch_state(const fs::path& launcher_dir) {
    auto text = files::read_all(launcher_dir / kStateFile);
    if (!text) return {};
    PatchState state;
    auto keys = json::StreamedField::field("completed_chunks", 1, json::StreamedField::Kind::Sequence);
    keys.on_value = [&](json::Json&& key) {
        if (!key.is_string()) throw json::ReadError(json::invalid_type(key, "a string"));
        state.completed_chunks.insert(std::move(key.get_ref<std::string&>()));
    };
    try {
        json::Json rest = json::parse_streamed(*text, keys);
        json::RecordReader r(rest, "PatchState", 2);
        state.manifest_version = r.optional<std::string>("manifest_version", std::string());
        auto list = r.required<json::Json>("completed_chunks");
        if (!list.is_array()) throw json::ReadError(json::invalid_type(list, "a sequence"));
        keys.check();
        r.finish();
    } catch (const json::ReadError&) {
        return {};
    }
    return state;
}

std::string serialize_patch_state(const PatchState& state) {
    // Written by hand: the state is saved about once a second during a run and
    // may hold hundreds of thousands of keys.
    std::string out = "{\"manifest_version\":";
    out += json::quoted(state.manifest_version);
    out += ",\"completed_chunks\":[";
    bool first = true;
    for (const auto& key : state.completed_chunks) {
        if (!first) out += ',';
        first = false;
        out += json::quoted(key);
    }
    out += "]}";
    return out;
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
    files::ReplaceStep failed_step = files::ReplaceStep::Write;
    auto written = files::atomic_replace(launcher_dir / kStateFile, text, &failed_step);
    // atomic_replace does write, flush and rename in one call and removes its
    // temporary file on any failure, so the old state stays whichever step failed.
    if (!written)
        return err(fmt::format("Failed to {} patch-state.json.tmp: {}",
                               failed_step == files::ReplaceStep::Rename ? "rename" : "write", written.error()));
    return {};
}

bool is_chunk_completed(const PatchState& state, std::string_view path, std::uint64_t index) {
    if (state.completed_chunks.empty()) return false;
    return state.completed_chunks.count(chunk_key(path, index)) > 0;
}

std::optional<AppliedDigests> load_applied_digests(const fs::path& launcher_dir) {
    auto text = files::read_all(launcher_dir / kDigestsFile);
    if (!text) return std::nullopt;
    AppliedDigests digests;
    std::vector<std::string>* slot = nullptr;
    auto table = json::StreamedField::whole(json::StreamedField::Kind::Map);
    table.on_key = [&](const std::string& path) {
        auto [it, fresh] = digests.try_emplace(path);
        slot = &it->second;
        return fresh;
    };
    table.on_value = [&](json::Json&& list) { *slot = json::read<std::vector<std::string>>(list); };
    try {
        json::Json rest = json::parse_streamed(*text, table);
        if (!rest.is_object()) throw json::ReadError(json::invalid_type(rest, "a map"));
        table.check();
    } catch (const json::ReadError&) {
        return std::nullopt;
    }
    return digests;
}

Status save_applied_digests(const fs::path& launcher_dir, const Manifest& manifest) {
    std::error_code ec;
    fs::create_directories(launcher_dir, ec);
    if (ec) return err(fmt::format("Failed to create launcher dir: {}", platform::os_error_text(ec)));
    std::string text = "{";
    bool first_file = true;
    for (const auto& [path, file] : manifest.files) {
        if (!first_file) text += ',';
        first_file = false;
        text += json::quoted(path);
        text += ":[";
        for (std::size_t i = 0; i < file.chunks.size(); ++i) {
            if (i) text += ',';
            text += json::quoted(file.chunks[i]);
        }
        text += ']';
    }
    text += '}';
    return files::atomic_replace(launcher_dir / kDigestsFile, text);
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
