#include "services/install/download_engine.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <unordered_map>

#include <fmt/format.h>

#include "core/crypto.hpp"
#include "core/files.hpp"
#include "core/http.hpp"
#include "platform/os_error.hpp"
#include "services/relative_path.hpp"

namespace cvx::services::install {

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::chrono::seconds kSpeedWindow{5};

// Chunks of the run that share one digest: fetched once, written everywhere.
struct Group {
    std::string hash;
    std::vector<std::size_t> tasks;  // indexes into the run's task list, in list order
};

struct SpeedWindow {
    std::deque<std::pair<Clock::time_point, std::uint64_t>> samples;

    void record(std::uint64_t bytes) {
        auto now = Clock::now();
        samples.emplace_back(now, bytes);
        while (!samples.empty() && samples.front().first < now - kSpeedWindow) samples.pop_front();
    }

    double speed() const {
        if (samples.size() < 2) return 0.0;
        std::uint64_t sum = 0;
        for (const auto& s : samples) sum += s.second;
        double elapsed = std::chrono::duration<double>(Clock::now() - samples.front().first).count();
        if (elapsed <= 0.0) return 0.0;
        return static_cast<double>(sum) / elapsed;
    }
};

struct RunState {
    RunState(const EngineSettings& s, const EmitFn& e, Run& r) : settings(s), emit(e), run(r) {}

    const EngineSettings& settings;
    const EmitFn& emit;
    Run& run;
    std::vector<Group> groups;
    std::atomic<std::size_t> next_group{0};

    std::mutex state_mu;  // the patch state, held across each save
    std::mutex speed_mu;
    SpeedWindow speed;
    std::atomic<std::uint64_t> completed{0};
    std::atomic<std::uint64_t> bytes{0};

    // One slot per task, written only by the worker that owns the task's group.
    std::vector<std::optional<std::string>> failures;
};

void emit_safely(const EmitFn& emit, const std::string& event, const json::Json& payload) {
    if (!emit) return;
    try {
        emit(event, payload);
    } catch (...) {
        // An event that cannot be delivered changes nothing about the run.
    }
}

void record_written(RunState& rs, const ChunkTask& task, std::uint64_t n) {
    {
        std::lock_guard lock(rs.state_mu);
        rs.run.state.completed_chunks.insert(chunk_key(task.file, task.index));
        // A failed save keeps the key in memory; the next save carries it.
        (void)save_patch_state(rs.run.launcher_dir, rs.run.state);
    }
    {
        std::lock_guard lock(rs.speed_mu);
        rs.speed.record(n);
    }
    ProgressPayload p;
    p.completed_chunks = rs.completed.fetch_add(1) + 1;
    p.bytes_downloaded = rs.bytes.fetch_add(n) + n;
    p.total_chunks = rs.run.total_chunks;
    p.total_bytes = rs.run.total_bytes;
    {
        std::lock_guard lock(rs.speed_mu);
        p.speed_bps = rs.speed.speed();
    }
    std::uint64_t remaining = rs.run.total_bytes > p.bytes_downloaded ? rs.run.total_bytes - p.bytes_downloaded : 0;
    p.eta_seconds = p.speed_bps > 0.0 ? static_cast<double>(remaining) / p.speed_bps : 0.0;
    p.current_file = task.file;
    if (rs.run.peers) {
        auto [peer, server] = rs.run.peers->contribution();
        p.peer_percent = peer;
        p.server_percent = server;
    }
    emit_safely(rs.emit, kProgressEvent, to_json(p));
}

void record_failed(RunState& rs, std::size_t task_index, std::string text) {
    const auto& task = rs.run.tasks[task_index];
    emit_safely(rs.emit, kErrorEvent, error_payload(text, task.file));
    rs.failures[task_index] = std::move(text);
}

// One worker: a connection, a buffer and a hasher of its own, reused for every
// chunk it fetches.
class Worker {
public:
    Worker(RunState& rs, std::unique_ptr<http::Client> client)
        : rs_(rs), client_(std::move(client)), buffer_(new char[kChunkSize]) {}

    void operator()() {
        for (std::size_t g = rs_.next_group.fetch_add(1); g < rs_.groups.size(); g = rs_.next_group.fetch_add(1)) {
            const Group& group = rs_.groups[g];
            std::vector<std::size_t> pending = group.tasks;
            try {
                process(group, pending);
            } catch (const std::exception& e) {
                for (auto t : pending) record_failed(rs_, t, fmt::format("Task panicked: {}", e.what()));
            } catch (...) {
                for (auto t : pending) record_failed(rs_, t, "Task panicked: unknown failure");
            }
        }
    }

private:
    // Writes the bytes in the buffer to every pending chunk of the group; the
    // chunks written are removed from `pending`. Returns the first failure.
    std::optional<std::string> write_pending(std::vector<std::size_t>& pending, std::size_t length) {
        std::optional<std::string> failure;
        std::vector<std::size_t> left;
        for (auto t : pending) {
            const auto& task = rs_.run.tasks[t];
            auto written = write_chunk(rs_.run.install_dir, task, std::string_view(buffer_.get(), length));
            if (!written) {
                if (!failure) failure = written.error();
                left.push_back(t);
                continue;
            }
            record_written(rs_, task, *written);
        }
        pending = std::move(left);
        return failure;
    }

    void process(const Group& group, std::vector<std::size_t>& pending) {
        const auto& first = rs_.run.tasks[group.tasks.front()];
        if (rs_.run.peers) {
            if (auto n = rs_.run.peers->fetch(first, buffer_.get(), kChunkSize)) {
                // Bytes from a peer were checked by the peer client; a write
                // failure is final, the download host is not asked.
                auto failure = write_pending(pending, *n);
                if (failure)
                    for (auto t : pending) record_failed(rs_, t, *failure);
                pending.clear();
                return;
            }
        }

        std::string last_error;
        const std::size_t attempts = rs_.settings.retry_waits.size() + 1;
        for (std::size_t attempt = 0; attempt < attempts && !pending.empty(); ++attempt) {
            if (attempt > 0) std::this_thread::sleep_for(rs_.settings.retry_waits[attempt - 1]);
            auto length = fetch(group.hash);
            if (!length) {
                last_error = length.error();
                continue;
            }
            if (rs_.run.peers) rs_.run.peers->record_server_bytes(*length);
            if (auto failure = write_pending(pending, *length)) last_error = *failure;
        }
        for (auto t : pending) {
            const auto& task = rs_.run.tasks[t];
            record_failed(rs_, t,
                          fmt::format("Failed to download chunk {} for {} after {} retries: {}", task.hash, task.file,
                                      attempts, last_error));
        }
        pending.clear();
    }

    // One attempt at the download host: the body streams into the buffer and
    // the hasher at once and is refused as soon as it outgrows a chunk.
    Result<std::size_t> fetch(const std::string& hash) {
        http::Request request;
        request.url = fmt::format("{}/{}", rs_.settings.chunk_base, hash);
        request.headers.emplace_back("X-Launcher-Key", rs_.settings.launcher_key);
        sha_.reset();
        long status = 0;
        bool headers_seen = false;
        bool too_long = false;
        std::size_t length = 0;
        auto sent = client_->stream(
            request,
            [&](long s) {
                headers_seen = true;
                status = s;
                return s >= 200 && s <= 299;
            },
            [&](std::string_view block) {
                if (block.size() > kChunkSize - length) {
                    too_long = true;
                    return false;
                }
                std::memcpy(buffer_.get() + length, block.data(), block.size());
                sha_.update(block.data(), block.size());
                length += block.size();
                return true;
            });
        if (!sent) {
            if (!headers_seen) return err(fmt::format("HTTP error for chunk {}: {}", hash, sent.error()));
            if (!too_long) return err(fmt::format("Stream error: {}", sent.error()));
        }
        if (status < 200 || status > 299) return err(fmt::format("HTTP {} for chunk {}", http::status_text(status), hash));
        if (too_long) return err(fmt::format("Stream error: chunk {} is longer than {} bytes", hash, kChunkSize));
        std::string got = sha_.finish_hex();
        if (got != hash) return err(fmt::format("Hash mismatch for chunk: expected {} got {}", hash, got));
        return length;
    }

    RunState& rs_;
    std::unique_ptr<http::Client> client_;
    std::unique_ptr<char[]> buffer_;
    crypto::Sha256 sha_;
};

std::string os_text() { return platform::os_error_text(errno); }

}  // namespace

json::Json to_json(const ProgressPayload& p) {
    json::Json j = json::Json::object();
    j["completed_chunks"] = p.completed_chunks;
    j["total_chunks"] = p.total_chunks;
    j["bytes_downloaded"] = p.bytes_downloaded;
    j["total_bytes"] = p.total_bytes;
    j["speed_bps"] = p.speed_bps;
    j["eta_seconds"] = p.eta_seconds;
    j["current_file"] = p.current_file;
    j["peer_percent"] = p.peer_percent;
    j["server_percent"] = p.server_percent;
    return j;
}

json::Json error_payload(std::string_view message, std::string_view file) {
    json::Json j = json::Json::object();
    j["message"] = std::string(message);
    j["file"] = std::string(file);
    return j;
}

unsigned clamp_concurrency(std::uint64_t configured) {
    return static_cast<unsigned>(std::clamp<std::uint64_t>(configured, 1, 8));
}

Result<std::uint64_t> write_chunk(const fs::path& install_dir, const ChunkTask& task, std::string_view bytes) {
    // Planning refuses such paths already; the check stays here because this
    // is where a path turns into a write.
    auto target = services::path_under(install_dir, task.file);
    if (!target) return err(fmt::format("Refusing to write {}: not a safe relative path", task.file));
    if (target->has_parent_path()) {
        std::error_code ec;
        fs::create_directories(target->parent_path(), ec);
        if (ec) return err(fmt::format("Failed to create dirs for {}: {}", task.file, platform::os_error_text(ec)));
    }
    // A user-owned file that exists is never written again, so it must never
    // exist half written: a crash between creating it and filling it would
    // keep the broken file for good. Those files are one chunk long; they
    // appear whole, through a rename.
    if (is_user_owned(task.file) && task.index == 0 && task.file_size <= kChunkSize) {
        if (auto st = files::atomic_replace(*target, bytes); !st)
            return err(fmt::format("Write error for {}: {}", task.file, st.error()));
        return static_cast<std::uint64_t>(bytes.size());
    }
    int fd = ::open(target->c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return err(fmt::format("Failed to open {} for writing: {}", task.file, os_text()));
    if (task.index == 0 && ::ftruncate(fd, static_cast<off_t>(task.file_size)) != 0) {
        auto text = os_text();
        ::close(fd);
        return err(fmt::format("Failed to pre-allocate {}: {}", task.file, text));
    }
    const std::uint64_t offset = task.index * kChunkSize;
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::pwrite(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            std::string text = n < 0 ? os_text() : std::string("failed to write whole buffer");
            ::close(fd);
            return err(fmt::format("Write error for {}: {}", task.file, text));
        }
        done += static_cast<std::size_t>(n);
    }
    if (::close(fd) != 0) return err(fmt::format("Write error for {}: {}", task.file, os_text()));
    return static_cast<std::uint64_t>(bytes.size());
}

Status create_empty_files(const Manifest& manifest, const fs::path& install_dir) {
    for (const auto& [path, file] : manifest.files) {
        if (file.size != 0 || !file.chunks.empty()) continue;
        auto target = services::path_under(install_dir, path);
        if (!target) continue;
        struct stat st {};
        bool exists = ::stat(target->c_str(), &st) == 0;
        if (exists && is_user_owned(path)) continue;
        if (exists && S_ISREG(st.st_mode) && st.st_size == 0) continue;
        std::error_code ec;
        if (target->has_parent_path()) fs::create_directories(target->parent_path(), ec);
        if (ec) return err(fmt::format("Failed to create {}: {}", path, platform::os_error_text(ec)));
        int fd = ::open(target->c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0) return err(fmt::format("Failed to create {}: {}", path, os_text()));
        ::close(fd);
    }
    return {};
}

Status download_chunks(const EngineSettings& settings, const EmitFn& emit, Run run) {
    run.concurrency = clamp_concurrency(run.concurrency);

    ProgressPayload initial;
    initial.total_chunks = run.total_chunks;
    initial.total_bytes = run.total_bytes;
    initial.current_file = run.tasks.empty() ? std::string() : run.tasks.front().file;
    emit_safely(emit, kProgressEvent, to_json(initial));

    RunState rs(settings, emit, run);
    rs.failures.resize(run.tasks.size());
    {
        std::unordered_map<std::string, std::size_t> by_hash;
        for (std::size_t i = 0; i < run.tasks.size(); ++i) {
            auto [it, fresh] = by_hash.emplace(run.tasks[i].hash, rs.groups.size());
            if (fresh) rs.groups.push_back({run.tasks[i].hash, {}});
            rs.groups[it->second].tasks.push_back(i);
        }
    }

    std::size_t worker_count = std::min<std::size_t>(run.concurrency, std::max<std::size_t>(1, rs.groups.size()));
    std::vector<std::unique_ptr<http::Client>> clients;
    for (std::size_t i = 0; i < worker_count; ++i) {
        http::Options options;
        options.timeout = settings.request_timeout;
        options.ca_file = settings.ca_file;
        auto client = http::Client::create(options);
        if (!client) return err(fmt::format("HTTP client error: {}", client.error()));
        clients.push_back(std::move(*client));
    }

    std::vector<std::thread> threads;
    threads.reserve(worker_count);
    for (auto& client : clients) threads.emplace_back(Worker(rs, std::move(client)));
    for (auto& t : threads) t.join();

    std::size_t failed = 0;
    const std::string* first = nullptr;
    for (const auto& f : rs.failures)
        if (f) {
            ++failed;
            if (!first) first = &*f;
        }
    if (failed == 0) return {};
    return err(fmt::format("{} chunk(s) failed to download. Restart to resume.\n{}", failed, *first));
}

}  // namespace cvx::services::install
