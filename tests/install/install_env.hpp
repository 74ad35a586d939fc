#pragma once
// An installation folder, the local service stand-in serving the sample
// release, and the headless launcher pointed at it.
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "app/headless_app.hpp"
#include "core/log.hpp"
#include "devserver/sample_release.hpp"
#include "devserver/server.hpp"
#include "platform/fake/disk_space.hpp"
#include "platform/fake/known_folders.hpp"
#include "support/temp_folder.hpp"

namespace cvx::install_test {

namespace fs = std::filesystem;

using testing_support::read_file;
using testing_support::TempFolder;
using testing_support::write_file;

// Log records while it lives, for tests that look at them.
struct Records {
    Records();
    ~Records();
    // Records whose message starts with `prefix`, in the order written, as
    // "target|message".
    std::vector<std::string> with_prefix(std::string_view prefix) const;

    std::shared_ptr<log::CaptureSink> sink = std::make_shared<log::CaptureSink>();
    std::shared_ptr<log::Logger> previous = log::installed();
};

// Holds the answers to chunk requests until it opens: by itself once `count`
// requests wait together (0: never), or when told to. Counting to the
// concurrency makes the most requests in flight at the host what the engine
// can have at once, however slow the machine. Half a minute after it was
// made it opens anyway, which only keeps a broken test from hanging; so does
// its end.
class ChunkGate {
public:
    ChunkGate(devserver::Server& server, int count);
    ~ChunkGate();
    ChunkGate(const ChunkGate&) = delete;
    ChunkGate& operator=(const ChunkGate&) = delete;

    void open();
    // Whether `count` requests were held at once.
    bool filled() const;

private:
    struct State;
    std::shared_ptr<State> state_;
};

class InstallEnv {
public:
    // `size`: the release's total size (0: the edge-case files alone), and
    // as many small files besides.
    explicit InstallEnv(int version = 1, std::uint64_t size = 0, std::uint64_t small_files = 0);

    void use_version(int version);
    std::uint64_t size = 0;
    std::uint64_t small_files = 0;
    // The stand-in's build, with retries that do not wait.
    app::BuildSettings settings() const;
    // Replaces the launcher by one built with `settings`.
    void rebuild(app::BuildSettings settings);
    // Writes download_concurrency into the installation's config.json.
    void set_concurrency(int n);

    app::Reply install() { return app->invoke("start_install", {{"installPath", install_dir.string()}}); }
    app::Reply verify() { return app->invoke("verify_files"); }
    app::Reply check_update() { return app->invoke("check_for_game_update"); }

    // Digests requested from the download host, with their counts.
    std::map<std::string, int> chunk_requests() const;
    std::size_t manifest_requests() const;
    // Paths of release files whose bytes on disk differ from the release.
    std::vector<std::string> differing_files(const std::set<std::string>& skip = {}) const;
    std::set<std::string> completed_keys() const;
    // Digests of the release's chunks of one file.
    std::vector<std::string> digests(const std::string& path) const;
    fs::path file(const std::string& path) const { return install_dir / path; }

    TempFolder tmp;
    fs::path install_dir;
    fs::path data_dir;
    // Threads enough for a route that holds a request of every download
    // worker at once.
    devserver::Server server{devserver::ServerConfig{.threads = 12}};
    std::shared_ptr<platform::FakeKnownFolders> folders;
    std::shared_ptr<platform::FakeDiskSpace> disk;
    std::unique_ptr<app::HeadlessApp> app;
};

}  // namespace cvx::install_test
