/*
 * Builds the set of servable files and chunks from the installer's saved state, and keeps the
 * current set for concurrent readers. load_servable_set judges a file by its recorded chunks and
 * its size, without reading its bytes, and returns a plain value that replace swaps into
 * ServableTables. Lookups return copies, so a result stays valid after its lock is released.
 */
#include "services/p2p/servable.hpp"

#include <mutex>
#include <system_error>

#include "services/install/chunk_plan.hpp"
#include "services/install/manifest.hpp"
#include "services/install/patch_state.hpp"
#include "services/relative_path.hpp"

namespace cvx::p2p {

namespace {

namespace fs = std::filesystem;
namespace install = services::install;

// The slash keeps a sibling such as .launcher-old from matching.
bool is_launcher_file(std::string_view path) { return path == ".launcher" || path.starts_with(".launcher/"); }

// The installer's view of the installation, kept to this one function: the
// chunk digests per file of the manifest last applied, and which of those
// chunks are written.
struct AppliedInstall {
    install::AppliedDigests digests;
    install::PatchState state;
};

std::optional<AppliedInstall> read_applied_install(const fs::path& install_dir) {
    const fs::path launcher_dir = install_dir / ".launcher";
    auto digests = install::load_applied_digests(launcher_dir);
    if (!digests) return std::nullopt;
    return AppliedInstall{std::move(*digests), install::load_patch_state(launcher_dir)};
}

}  // namespace

ServableSet load_servable_set(const fs::path& install_dir) {
    ServableSet set;
    auto applied = read_applied_install(install_dir);
    if (!applied) return set;
    for (const auto& [path, digests] : applied->digests) {
        // Skipping a file without digests also keeps n - 1 below from wrapping round.
        if (digests.empty() || install::is_user_owned(path) || is_launcher_file(path)) continue;
        auto file = services::path_under(install_dir, path);
        if (!file) continue;
        bool complete = true;
        for (std::uint64_t i = 0; i < digests.size() && complete; ++i)
            complete = install::is_chunk_completed(applied->state, path, i);
        if (!complete) continue;
        std::error_code ec;
        if (!fs::is_regular_file(*file, ec)) continue;
        // The size means nothing when ec is set, so ec is checked before any use of it.
        std::uint64_t size = fs::file_size(*file, ec);
        if (ec) continue;
        // Only the last chunk may be short, and it is never empty.
        const std::uint64_t n = digests.size();
        // With three chunks the size must be over two chunk sizes and at most three.
        if (size <= (n - 1) * install::kChunkSize || size > n * install::kChunkSize) continue;
        set.files.insert(path);
        for (std::uint64_t i = 0; i < n; ++i) {
            std::uint64_t offset = i * install::kChunkSize;
            // A digest that occurs twice keeps the first place found, since equal digests stand
            // for equal bytes. The minimum shortens the last chunk to what is left of the file.
            set.chunks.try_emplace(digests[i], ChunkLocation{path, offset, std::min(install::kChunkSize, size - offset)});
        }
    }
    return set;
}

bool ServableTables::has_file(const std::string& path) const {
    std::shared_lock lock(files_mu_);
    return complete_files_.count(path) > 0;
}

std::optional<ChunkLocation> ServableTables::find_chunk(const std::string& digest) const {
    std::shared_lock lock(chunks_mu_);
    auto it = chunk_index_.find(digest);
    if (it == chunk_index_.end()) return std::nullopt;
    return it->second;
}

std::vector<std::string> ServableTables::files() const {
    std::shared_lock lock(files_mu_);
    return {complete_files_.begin(), complete_files_.end()};
}

std::optional<std::string> ServableTables::file_after(const std::string& path) const {
    std::shared_lock lock(files_mu_);
    // upper_bound needs no entry for the path itself, so a file that has left the set still leads
    // to its successor.
    auto it = complete_files_.upper_bound(path);
    if (it == complete_files_.end()) return std::nullopt;
    return *it;
}

std::size_t ServableTables::chunk_count() const {
    std::shared_lock lock(chunks_mu_);
    return chunk_index_.size();
}

// The old tables end up in the parameter and are freed after the locks are released. The two swaps
// are separate steps, so a reader can meet the new files beside the old chunks for a moment.
void ServableTables::replace(ServableSet set) {
    {
        std::unique_lock lock(files_mu_);
        complete_files_.swap(set.files);
    }
    std::unique_lock lock(chunks_mu_);
    chunk_index_.swap(set.chunks);
}

// An unknown digest changes nothing. The file stays listed as complete, and a later replace can
// bring the chunk back.
void ServableTables::forget_chunk(const std::string& digest) {
    std::unique_lock lock(chunks_mu_);
    chunk_index_.erase(digest);
}

}  // namespace cvx::p2p
