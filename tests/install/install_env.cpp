/*
 * Builds a throwaway installation that tests drive end to end: a local server is given a generated
 * release, a headless launcher is built on settings derived from that server, and the outcome is
 * read back from the request log, the install folder and the saved patch state. The release has to
 * be set before a launcher or a chunk gate is created. Gate handlers run on server threads and
 * share one mutex-guarded state with the test, which can hold chunk answers back until enough
 * requests have piled up.
 */
#include "install/install_env.hpp"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>

#include "services/launcher_config.hpp"
#include "services/install/patch_state.hpp"
#include "support/stand_in_settings.hpp"

namespace cvx::install_test {

Records::Records() {
    // The previous logger was already captured by its member initializer, before this body runs,
    // so the destructor can put it back.
    auto logger = std::make_shared<log::Logger>(log::Level::Info);
    logger->add_sink(sink);
    log::install(logger);
}

Records::~Records() { log::install(previous); }

std::vector<std::string> Records::with_prefix(std::string_view prefix) const {
    std::vector<std::string> out;
    for (const auto& r : sink->records())
        if (r.message.rfind(prefix, 0) == 0) out.push_back(r.target + "|" + r.message);
    return out;
}

struct ChunkGate::State {
    std::mutex mu;
    std::condition_variable cv;
    int count = 0;
    int waiting = 0;
    bool open = false;
    bool filled = false;
    // Fixed when the gate is made, not per request, so requests arriving after it no longer wait.
    std::chrono::steady_clock::time_point limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);

    void pass() {
        std::unique_lock lock(mu);
        // The increment comes first, so a count of 0 never matches; with 3, the third simultaneous
        // request opens the gate for all. Later requests find it open and pass straight through.
        if (++waiting == count) {
            filled = open = true;
            cv.notify_all();
        }
        cv.wait_until(lock, limit, [this] { return open; });
        --waiting;
    }
};

ChunkGate::ChunkGate(devserver::Server& server, int count) : state_(std::make_shared<State>()) {
    state_->count = count;
    auto release = server.release();
    // A set, because files may share chunks and each digest needs just one route.
    std::set<std::string> digests;
    for (const auto& [path, file] : release->files) digests.insert(file.chunks.begin(), file.chunks.end());
    // Handlers own the state and the release jointly, so they stay valid after the gate is gone.
    // They keep serving the release current at construction, even if the server is given another
    // one later.
    for (const auto& digest : digests)
        server.download().add("GET", "/chunks/" + digest, [state = state_, release, digest](const devserver::Request&) {
            state->pass();
            return devserver::Response::bytes(release->chunk(digest));
        });
}

ChunkGate::~ChunkGate() { open(); }

void ChunkGate::open() {
    std::lock_guard lock(state_->mu);
    // Leaves filled untouched, so a manual opening is not mistaken for the count being reached.
    state_->open = true;
    state_->cv.notify_all();
}

bool ChunkGate::filled() const {
    std::lock_guard lock(state_->mu);
    return state_->filled;
}

InstallEnv::InstallEnv(int version, std::uint64_t release_size, std::uint64_t small)
    : size(release_size),
      small_files(small),
      install_dir(tmp.path() / "Corvantis Games"),
      data_dir(tmp.path() / "localdata"),
      folders(std::make_shared<platform::FakeKnownFolders>(data_dir)),
      disk(std::make_shared<platform::FakeDiskSpace>(123456789)) {
    use_version(version);
    rebuild(settings());
}

void InstallEnv::rebuild(app::BuildSettings settings) {
    app::Platform platform;
    platform.known_folders = folders;
    platform.disk_space = disk;
    // The old launcher is destroyed before its successor is built, so two never work on the same
    // folders at once.
    app.reset();
    app = std::make_unique<app::HeadlessApp>(std::move(settings), platform);
}

void InstallEnv::use_version(int version) {
    devserver::SampleOptions options;
    options.version = version;
    options.size = size;
    options.small_files = small_files;
    options.small_file_max = 4096;
    server.set_release(devserver::make_sample_release(options));
}

app::BuildSettings InstallEnv::settings() const {
    app::BuildSettings s = testing_support::stand_in_settings(server);
    s.download_retry_waits = {std::chrono::milliseconds(0), std::chrono::milliseconds(0)};
    return s;
}

void InstallEnv::set_concurrency(int n) {
    auto dir = install_dir / ".launcher";
    auto config = services::load_launcher_config(dir);
    // Keeps only the low eight bits: 260 would be stored as 4.
    config.download_concurrency = static_cast<std::uint8_t>(n);
    if (!services::save_launcher_config(dir, config)) throw std::runtime_error("cannot save config.json");
}

std::map<std::string, int> InstallEnv::chunk_requests() const {
    std::map<std::string, int> out;
    // The 8 characters of the prefix are cut off, leaving the digest; a count of 2 means it was
    // requested twice.
    for (const auto& e : server.log().entries())
        if (e.host == devserver::HostKind::Download && e.path.rfind("/chunks/", 0) == 0) ++out[e.path.substr(8)];
    return out;
}

std::size_t InstallEnv::manifest_requests() const {
    return server.log().count("/api/v1/manifest/latest");
}

std::vector<std::string> InstallEnv::differing_files(const std::set<std::string>& skip) const {
    std::vector<std::string> out;
    auto release = server.release();
    for (const auto& [path, entry] : release->files) {
        if (skip.count(path)) continue;
        std::error_code ec;
        // A missing file counts as differing and is not read. Extra files on disk go unnoticed,
        // since only release paths are walked.
        if (!fs::is_regular_file(install_dir / path, ec) || read_file(install_dir / path) != release->file_content(path))
            out.push_back(path);
    }
    return out;
}

std::set<std::string> InstallEnv::completed_keys() const {
    auto state = services::install::load_patch_state(install_dir / ".launcher");
    return {state.completed_chunks.begin(), state.completed_chunks.end()};
}

std::vector<std::string> InstallEnv::digests(const std::string& path) const {
    // Throws std::out_of_range if the current release has no such path.
    return server.release()->files.at(path).chunks;
}

}  // namespace cvx::install_test
