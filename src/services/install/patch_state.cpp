/*
 * Keeps two records in the launcher folder: which chunks are complete, and which digests they were
 * completed against. prepare_run_state ties them together at the start of a run: it loads both,
 * lets drop_changed_chunks remove keys that the new manifest no longer bears out, saves the state
 * and then replaces the digests. That order must hold, since a key says nothing about its chunk's
 * content and is only meaningful beside the digests on disk. Unreadable records count as absent,
 * and saves go through atomic_replace.
 */
#include "services/install/patch_state.hpp"

#include <charconv>
#include <system_error>
#include <unordered_map>

#include <fmt/format.h>

#include "core/files.hpp"
#include "core/json.hpp"
#include "platform/os_error.hpp"

namespace cvx::services::install {

namespace fs = std::filesystem;

// Chunk 3 of "data/a.bin" becomes "data/a.bin:3". The path may hold colons of its own, so a key
// has to be split at its last one. is_chunk_completed builds the same form by hand; change both
// together.
std::string chunk_key(std::string_view path, std::uint64_t index) { return fmt::format("{}:{}", path, index); }

// Never fails: a missing or malformed file gives an empty state, which costs repeated work but
// claims no chunk as complete.
PatchState load_patch_state(const fs::path& launcher_dir) {
    auto text = files::read_all(launcher_dir / kStateFile);
    if (!text) return {};
    PatchState state;
    auto keys = json::StreamedField::field("completed_chunks", 1, json::StreamedField::Kind::Sequence);
    std::string key;
    keys.on_entry = [&](json::Events& entry) {
        if (!json::take_string(entry, key)) key = json::read<std::string>(json::value_of(entry));
        state.completed_chunks.insert(std::move(key));
    };
    try {
        json::Json rest = json::parse_streamed(*text, keys);
        json::RecordReader r(rest, "PatchState", 2);
        // A state without a version is accepted with an empty one, while the list of chunks has to
        // be there.
        state.manifest_version = r.optional<std::string>("manifest_version", std::string());
        auto list = r.required<json::Json>("completed_chunks");
        if (!list.is_array()) throw json::ReadError(json::invalid_type(list, "a sequence"));
        keys.check();
        r.finish();
    } catch (const json::ReadError&) {
        // Drops the keys gathered before the fault too, so half a list is never used.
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
    if (auto ec = files::create_folders(launcher_dir))
        return err(fmt::format("Failed to create launcher dir: {}", platform::os_error_text(ec)));
    std::string text;
    try {
        text = serialize_patch_state(state);
    } catch (const std::exception& e) {
        return err(fmt::format("Failed to serialize patch state: {}", e.what()));
    }
    // Starts at Write so that the message below has a step to name even if the call fails without
    // setting it.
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
    // Planning asks this for every chunk of a release: the key is built in a
    // buffer of the thread's own.
    thread_local std::string key;
    // The largest 64-bit index, 18446744073709551615, has 20 digits, so the conversion always
    // fits.
    char digits[20];
    auto end = std::to_chars(digits, digits + sizeof digits, index).ptr;
    key.assign(path);
    key += ':';
    key.append(digits, end);
    return state.completed_chunks.count(key) > 0;
}

// None means that the old digests are unknown, which differs from an empty table:
// drop_changed_chunks keeps every key for none, but for an empty table it drops them all.
std::optional<AppliedDigests> load_applied_digests(const fs::path& launcher_dir) {
    auto text = files::read_all(launcher_dir / kDigestsFile);
    if (!text) return std::nullopt;
    AppliedDigests digests;
    std::vector<std::string>* slot = nullptr;
    auto table = json::StreamedField::whole(json::StreamedField::Kind::Map);
    table.on_key = [&](std::string&& path) {
        // `slot` leads on_entry to the list of the path just read; `fresh` is false for a path
        // that came before.
        auto [it, fresh] = digests.try_emplace(std::move(path));
        slot = &it->second;
        return fresh;
    };
    table.on_entry = [&](json::Events& entry) {
        if (!json::take_strings(entry, *slot)) *slot = json::read<std::vector<std::string>>(json::value_of(entry));
    };
    try {
        json::Json rest = json::parse_streamed(*text, table);
        if (!rest.is_object()) throw json::ReadError(json::invalid_type(rest, "a map"));
        table.check();
    } catch (const json::ReadError&) {
        return std::nullopt;
    }
    return digests;
}

// Writes one object from path to digest list, the form load_applied_digests reads back.
Status save_applied_digests(const fs::path& launcher_dir, const Manifest& manifest) {
    if (auto ec = files::create_folders(launcher_dir))
        return err(fmt::format("Failed to create launcher dir: {}", platform::os_error_text(ec)));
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

// Returns how many keys were removed. If a file had digests [a, b] and now has [a, c, d], with
// keys for chunks 0, 1 and 2, chunk 0 stays, 1 changed and 2 has no old digest, so the result is
// 2.
std::size_t drop_changed_chunks(PatchState& state, const AppliedDigests* applied, const Manifest& manifest) {
    if (!applied) return 0;
    const std::size_t before = state.completed_chunks.size();
    // The keys of the manifest's chunks, found by walking the manifest: a key
    // stays when its chunk kept its digest.
    std::size_t kept = 0;
    std::string key;
    for (const auto& [path, file] : manifest.files) {
        auto old = applied->find(path);
        for (std::size_t i = 0; i < file.chunks.size(); ++i) {
            key = chunk_key(path, i);
            auto it = state.completed_chunks.find(key);
            if (it == state.completed_chunks.end()) continue;
            // A file or an index that the old table lacks counts as changed, because nothing shows
            // what its key was recorded for.
            if (old != applied->end() && i < old->second.size() && old->second[i] == file.chunks[i]) {
                ++kept;
            } else {
                state.completed_chunks.erase(it);
            }
        }
    }
    // Any other key names no chunk of the manifest.
    if (state.completed_chunks.size() != kept) {
        for (auto it = state.completed_chunks.begin(); it != state.completed_chunks.end();) {
            const std::string& k = *it;
            auto colon = k.rfind(':');
            bool listed = false;
            if (colon != std::string::npos) {
                auto file = manifest.files.find(k.substr(0, colon));
                std::uint64_t index = 0;
                auto [end, ec] = std::from_chars(k.data() + colon + 1, k.data() + k.size(), index);
                // The key is built again and compared because a number can be spelled in several
                // ways: "a.bin:01" parses as index 1 but is not the key of chunk 1. The test for a
                // listed file comes first, since file->second may not be touched without one.
                listed = file != manifest.files.end() && ec == std::errc() && end == k.data() + k.size() &&
                         index < file->second.chunks.size() && k == chunk_key(file->first, index);
            }
            it = listed ? std::next(it) : state.completed_chunks.erase(it);
        }
    }
    return before - state.completed_chunks.size();
}

namespace {

// With equal counts, finding each manifest path in the old table also proves that the table has no
// further paths.
bool same_digests(const AppliedDigests& applied, const Manifest& manifest) {
    if (applied.size() != manifest.files.size()) return false;
    for (const auto& [path, file] : manifest.files) {
        auto old = applied.find(path);
        if (old == applied.end() || old->second != file.chunks) return false;
    }
    return true;
}

}  // namespace

PatchState prepare_run_state(const fs::path& launcher_dir, const Manifest& manifest) {
    return prepare_run_state(launcher_dir, manifest, load_patch_state(launcher_dir), load_applied_digests(launcher_dir));
}

PatchState prepare_run_state(const fs::path& launcher_dir, const Manifest& manifest, PatchState state,
                             std::optional<AppliedDigests> applied) {
    // Without old digests nothing is dropped, and the manifest's digests are saved below as the
    // base for the next comparison.
    std::size_t dropped = drop_changed_chunks(state, applied ? &*applied : nullptr, manifest);
    // The drop must be on disk before the digests are replaced: otherwise a
    // crash in between would leave stale keys that look current.
    if (dropped > 0 && !save_patch_state(launcher_dir, state)) return state;
    // A failure here is ignored: the older digests stay, so the next run compares against them
    // again and may repeat work. Unchanged digests are not written again.
    if (!applied || !same_digests(*applied, manifest)) (void)save_applied_digests(launcher_dir, manifest);
    return state;
}

}  // namespace cvx::services::install
