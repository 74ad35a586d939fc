#pragma once
// Which chunks of the installation have been written in full, so that an
// interrupted run resumes where it stopped. Kept in ".launcher/patch-state.json"
// and replaced atomically after every chunk.
//
// A chunk key ("path:index") names no digest, so on its own it would stay
// "completed" after a new release changed that chunk's content. Beside the
// state the launcher therefore keeps the chunk digests of the manifest that
// the recorded keys were written from ("patch-digests.json"); a key whose
// digest differs in a newer manifest is dropped before planning.
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/result.hpp"
#include "services/install/manifest.hpp"

namespace cvx::services::install {

inline constexpr const char* kStateFile = "patch-state.json";
inline constexpr const char* kDigestsFile = "patch-digests.json";

struct PatchState {
    std::string manifest_version;
    std::unordered_set<std::string> completed_chunks;
};

std::string chunk_key(std::string_view path, std::uint64_t index);

// Never fails: a missing or unreadable file gives the empty state.
PatchState load_patch_state(const std::filesystem::path& launcher_dir);

// Compact JSON, written atomically through a temporary file of its own, so
// that saves from two places never mix.
// Errors: "Failed to create launcher dir: {}", "Failed to serialize patch
// state: {}", "Failed to write patch-state.json.tmp: {}", "Failed to rename
// patch-state.json.tmp: {}".
Status save_patch_state(const std::filesystem::path& launcher_dir, const PatchState& state);

std::string serialize_patch_state(const PatchState& state);

bool is_chunk_completed(const PatchState& state, std::string_view path, std::uint64_t index);

// The chunk digests per file of the manifest the recorded keys belong to.
using AppliedDigests = std::unordered_map<std::string, std::vector<std::string>>;

// None when the file is missing or unreadable (an installation written by a
// launcher that did not keep it).
std::optional<AppliedDigests> load_applied_digests(const std::filesystem::path& launcher_dir);
Status save_applied_digests(const std::filesystem::path& launcher_dir, const Manifest& manifest);

// Removes every completed key whose chunk, by `applied`, had another digest
// than `manifest` now lists (or that either does not list). Without `applied`
// nothing is known and nothing is removed. Returns the number removed.
std::size_t drop_changed_chunks(PatchState& state, const AppliedDigests* applied, const Manifest& manifest);

// The state a download run for `manifest` starts from: loaded, with changed
// chunks dropped and that drop saved, and the manifest's digests recorded as
// the ones the following keys belong to. If a save fails the digests are not
// recorded, which only makes the next run distrust more keys than needed.
PatchState prepare_run_state(const std::filesystem::path& launcher_dir, const Manifest& manifest);
// The same from a state and digests the caller loaded already (a large
// installation's files take a while to read: it reads them while the manifest
// is being fetched).
PatchState prepare_run_state(const std::filesystem::path& launcher_dir, const Manifest& manifest, PatchState state,
                             std::optional<AppliedDigests> applied);

}  // namespace cvx::services::install
