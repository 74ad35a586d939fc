#include "services/install/download_engine.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <variant>

#include <fmt/format.h>

#include "core/crypto.hpp"
#include "core/http.hpp"
#include "services/install/progress_ticker.hpp"
#include "services/install/speed_window.hpp"
#include "services/relative_path.hpp"

namespace cvx::services::install {

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// How often a chunk waiting for peers looks at the transfer under way.
constexpr std::chrono::milliseconds kPeerPoll{50};

// Chunks of the run that share one digest: fetched once, written everywhere.
struct Group {
    std::string hash;
    std::vector<std::size_t> tasks;  // indexes into the run's task list, in list order
};

// A chunk written, and the file it went into.
struct Written {
    std::size_t task;
    FileIdentity file;
};

// What the run knows of one file it writes.
struct FileMark {
    bool had_keys = false;  // the state the run started from records chunks of it
    std::atomic<bool> written{false};
    // Made anew during the run, or it lost bytes the run wrote: at the end
    // every chunk of it must be recorded, or the run fails.
    std::atomic<bool> renewed{false};
    std::uint64_t chunks = 0;
};

struct RunState {
    RunState(const EngineSettings& s, const EmitFn& e, Run& r, FileLayer& f, std::uint64_t id)
        : settings(s), emit(e), run(r), files(f), run_id(id), speed(s.speed_span) {
        // The run's start is the speed window's first mark.
        speed.record(now(), 0);
    }

    const EngineSettings& settings;
    const EmitFn& emit;
    Run& run;
    FileLayer& files;
    std::vector<Group> groups;
    std::atomic<std::size_t> next_group{0};

    // Chunks written and not yet committed, by task index; the committer
    // takes them, flushes, and saves the patch state.
    std::mutex commit_mu;
    std::condition_variable commit_cv;
    std::vector<Written> written;
    bool workers_done = false;

    // Every file of the run's tasks; made before the workers start.
    std::unordered_map<std::string, FileMark> marks;
    // Around run.state: the committer records under it, and a writer about
    // to give a file its full length forgets that file's chunks under it, so
    // that no chunk of a vanished file is recorded in between. Saves write copies taken
    // under it, outside it, newest first: a writer never waits for the disk
    // unless it has something to forget.
    std::mutex state_mu;
    std::uint64_t copies = 0;           // copies taken for saving
    std::uint64_t last_forgetting = 0;  // the latest copy that forgot chunks
    std::mutex save_mu;
    std::atomic<std::uint64_t> saved{0};  // the latest copy on disk
    // Chunks recorded by this run, with their files (committer only).
    std::vector<Written> recorded;


    // The download host's pace in this run, which peers are held against.
    std::shared_ptr<sources::HostPace> host_pace = std::make_shared<sources::HostPace>();

    // Bytes that arrived: from the download host as they stream in, from a
    // peer with its checked chunk. The speed is theirs, so it falls as soon as
    // the bytes stop, whether or not a chunk completes.
    std::atomic<std::uint64_t> received{0};
    // What this run has to fetch (each digest once, as it is fetched once),
    // and how much of it has come: the time left is theirs, not the whole
    // release's, so that a run that resumes, patches or repairs shows its
    // own. A chunk counts with the bytes of it that have arrived while it is
    // under way, whole once it is written or given up, and from nothing again
    // when an attempt at it fails: a run of a few chunks has all of them
    // under way at once, and counting them only at their end would have it
    // claim up to twice the time it has left.
    std::uint64_t planned = 0;
    std::atomic<std::uint64_t> arrived{0};
    const std::uint64_t run_id;

    // One progress event at a time, each with the counters of its moment, so
    // that a listener never sees the run go backwards.
    std::mutex progress_mu;
    SpeedWindow speed;
    std::uint64_t sampled = 0;  // `received` at the speed's last sample
    std::string last_file;
    std::uint64_t completed = 0;
    std::uint64_t bytes = 0;
    ProgressTicker* ticker = nullptr;

    Clock::time_point now() const { return settings.clock ? settings.clock() : Clock::now(); }

    // Set when nothing more the run writes could be kept: by the first write
    // that finds the volume full, or by a failed flush, after which the
    // system may report a later flush of the same bytes as a success. The
    // rest of the run's chunks fail with "{what} {file}: {reason}".
    std::mutex stop_mu;
    std::optional<std::pair<std::string, std::string>> stop;  // what, reason
    bool flush_failed = false;                                 // only the committer reads it

    // One slot per task, written only by the worker that owns the task's
    // group, or by the committer for a written chunk it could not record.
    std::vector<std::optional<std::string>> failures;

    std::optional<std::string> stopped(const std::string& file) {
        std::lock_guard lock(stop_mu);
        if (!stop) return std::nullopt;
        return fmt::format("{} {}: {}", stop->first, file, stop->second);
    }
    void stop_run(std::string what, std::string reason) {
        std::lock_guard lock(stop_mu);
        if (!stop) stop.emplace(std::move(what), std::move(reason));
    }
};

void emit_safely(const EmitFn& emit, const std::string& event, const json::Json& payload) {
    if (!emit) return;
    try {
        emit(event, payload);
    } catch (...) {
        // An event that cannot be delivered changes nothing about the run.
    }
}

// The run's progress now; the caller holds `progress_mu`.
ProgressPayload progress_now(RunState& rs) {
    const auto at = rs.now();
    const std::uint64_t received = rs.received.load();
    rs.speed.record(at, received - rs.sampled);
    rs.sampled = received;
    ProgressPayload p;
    p.completed_chunks = rs.completed;
    p.bytes_downloaded = rs.bytes;
    p.total_chunks = rs.run.total_chunks;
    p.total_bytes = rs.run.total_bytes;
    p.speed_bps = rs.speed.speed(at);
    const std::uint64_t arrived = rs.arrived.load();
    p.eta_seconds = rs.speed.time_left(at, rs.planned > arrived ? rs.planned - arrived : 0);
    p.current_file = rs.last_file;
    p.run_id = rs.run_id;
    if (rs.run.peers) {
        auto [peer, server] = rs.run.peers->contribution();
        p.peer_percent = peer;
        p.server_percent = server;
    }
    return p;
}

// The progress between chunks: the counters as they stand, and the speed of
// the bytes that arrived meanwhile.
void report_progress(RunState& rs) {
    std::lock_guard lock(rs.progress_mu);
    emit_safely(rs.emit, kProgressEvent, to_json(progress_now(rs)));
}

void record_written(RunState& rs, std::size_t task_index, std::uint64_t n, const FileIdentity& file) {
    const auto& task = rs.run.tasks[task_index];
    {
        std::lock_guard lock(rs.commit_mu);
        rs.written.push_back({task_index, file});
    }
    if (rs.settings.commit_interval.count() == 0) rs.commit_cv.notify_one();
    std::lock_guard lock(rs.progress_mu);
    rs.completed += 1;
    rs.bytes += n;
    rs.last_file = task.file;
    emit_safely(rs.emit, kProgressEvent, to_json(progress_now(rs)));
    if (rs.ticker) rs.ticker->reported();
}

void record_failed(RunState& rs, std::size_t task_index, std::string text) {
    const auto& task = rs.run.tasks[task_index];
    emit_safely(rs.emit, kErrorEvent, error_payload(text, task.file));
    rs.failures[task_index] = std::move(text);
}

std::uint64_t chunk_count(const ChunkTask& task) {
    return std::max((task.file_size + kChunkSize - 1) / kChunkSize, task.index + 1);
}

// The bytes of the task's chunk, from its file's size.
std::uint64_t chunk_length(const ChunkTask& task) {
    const std::uint64_t offset = task.index * kChunkSize;
    return task.file_size > offset ? std::min(kChunkSize, task.file_size - offset) : 0;
}

std::string lost_text(const std::string& file, std::uint64_t index) {
    return fmt::format("Chunk {} of {} was lost: the file was removed or replaced while it was being written", index,
                       file);
}

// Writes a copy of the state taken under the state lock as copy number
// `copy`, unless a later copy is on disk already.
Status save_copy(RunState& rs, const PatchState& copy, std::uint64_t number) {
    std::lock_guard lock(rs.save_mu);
    if (number <= rs.saved) return {};
    auto saved = rs.files.save_state(copy);
    if (saved) rs.saved = number;
    return saved;
}

// Forgets every recorded chunk of the task's file, which is about to take
// its full length (just made where a file vanished, or of another length),
// and has that on disk before: a crash right after must not leave the file's
// zeros recorded as written. So must a writer that finds nothing left to
// forget while another one's forgetting is not on disk yet.
Status forget_file(RunState& rs, const ChunkTask& task) {
    auto& mark = rs.marks.at(task.file);
    mark.renewed = true;
    // A file the run has neither found recorded nor written has nothing to
    // forget: a chunk written into it from now on stays in it, and one
    // written into a file that vanished is refused by its commit. Thousands
    // of new files a second take this way.
    if (!mark.had_keys && !mark.written) return {};
    PatchState copy;
    std::uint64_t number = 0;
    {
        std::lock_guard lock(rs.state_mu);
        std::size_t forgotten = 0;
        for (std::uint64_t i = 0, n = chunk_count(task); i < n; ++i)
            forgotten += rs.run.state.completed_chunks.erase(chunk_key(task.file, i));
        if (forgotten > 0) rs.last_forgetting = rs.copies + 1;
        if (rs.last_forgetting <= rs.saved) return {};
        copy = rs.run.state;
        number = ++rs.copies;
    }
    return save_copy(rs, copy, number);
}

// Flushes the chunks written since the last commit, then records them all in
// one save. A chunk whose flush failed is not recorded: it failed, and so do
// the chunks of every later commit of the run. Nor is one whose file is no
// longer at its place: its bytes went with that file.
void commit(RunState& rs, const std::vector<Written>& batch) {
    if (batch.empty()) return;
    if (!rs.flush_failed) {
        if (auto flushed = rs.files.flush(); !flushed) {
            rs.flush_failed = true;
            rs.stop_run("Failed to flush", flushed.error());
        }
    }
    if (rs.flush_failed) {
        for (const auto& w : batch) record_failed(rs, w.task, *rs.stopped(rs.run.tasks[w.task].file));
        return;
    }
    std::vector<std::string> paths;
    paths.reserve(batch.size());
    for (const auto& w : batch) paths.push_back(rs.run.tasks[w.task].file);
    PatchState copy;
    std::uint64_t number = 0;
    {
        std::lock_guard lock(rs.state_mu);
        const auto now = rs.files.identify(paths);
        for (std::size_t i = 0; i < batch.size(); ++i) {
            const auto& task = rs.run.tasks[batch[i].task];
            if (now[i] != batch[i].file) {
                rs.marks.at(task.file).renewed = true;
                continue;  // failed by settle() at the end, with the file's other lost chunks
            }
            rs.run.state.completed_chunks.insert(chunk_key(task.file, task.index));
            rs.recorded.push_back(batch[i]);
        }
        copy = rs.run.state;
        number = ++rs.copies;
    }
    // A failed save keeps the keys in memory; the next save carries them.
    (void)save_copy(rs, copy, number);
}

// After the last commit: a chunk whose file is gone now (or whose name
// another file took) went with it, and when none of a file's recorded chunks
// is in the file at its place, neither is any chunk an earlier run recorded
// for it. A file made anew during the run holds only what was written into
// it since. Every chunk of such a file that is not recorded fails the run,
// also one that is not part of it (`lost_elsewhere`), so that the next run
// fetches it.
void settle(RunState& rs, std::vector<std::string>& lost_elsewhere) {
    struct Seen {
        std::size_t path;   // index into `paths`
        bool kept = false;  // some recorded chunk is in the file there now
    };
    std::unordered_map<std::string, Seen> seen;
    std::vector<std::string> paths;
    for (const auto& w : rs.recorded) {
        const auto& file = rs.run.tasks[w.task].file;
        if (seen.try_emplace(file, Seen{paths.size()}).second) paths.push_back(file);
    }
    const auto now = rs.files.identify(paths);
    bool changed = false;
    for (const auto& w : rs.recorded) {
        const auto& task = rs.run.tasks[w.task];
        auto& file = seen.at(task.file);
        if (now[file.path] == w.file) {
            file.kept = true;
            continue;
        }
        rs.marks.at(task.file).renewed = true;
        changed |= rs.run.state.completed_chunks.erase(chunk_key(task.file, task.index)) > 0;
    }
    for (const auto& [path, file] : seen)
        if (!file.kept)
            for (std::uint64_t i = 0, n = rs.marks.at(path).chunks; i < n; ++i)
                changed |= rs.run.state.completed_chunks.erase(chunk_key(path, i)) > 0;
    if (changed) (void)rs.files.save_state(rs.run.state);

    std::map<std::string, const FileMark*> renewed;  // in name order
    for (const auto& [path, mark] : rs.marks)
        if (mark.renewed) renewed.emplace(path, &mark);
    if (renewed.empty()) return;
    std::unordered_map<std::string, std::size_t> task_of_key;
    for (std::size_t t = 0; t < rs.run.tasks.size(); ++t)
        if (rs.marks.at(rs.run.tasks[t].file).renewed)
            task_of_key.emplace(chunk_key(rs.run.tasks[t].file, rs.run.tasks[t].index), t);
    for (const auto& [path, mark] : renewed) {
        for (std::uint64_t i = 0; i < mark->chunks; ++i) {
            auto key = chunk_key(path, i);
            if (rs.run.state.completed_chunks.contains(key)) continue;
            auto t = task_of_key.find(key);
            if (t == task_of_key.end()) {
                lost_elsewhere.push_back(lost_text(path, i));
                emit_safely(rs.emit, kErrorEvent, error_payload(lost_elsewhere.back(), path));
            } else if (!rs.failures[t->second]) {
                record_failed(rs, t->second, lost_text(path, i));
            }
        }
    }
}

// A file the run recorded chunks of that is not of its size at the end.
struct CutFile {
    std::string path;
    std::uint64_t length = 0;  // 0 also where no file is left to measure
    std::uint64_t size = 0;
    std::uint64_t chunks = 0;
};

std::string cut_text(const CutFile& cut) {
    return fmt::format("{} was {} after its chunks were written ({} of {} bytes)", cut.path,
                       cut.length > cut.size ? "lengthened" : "cut short", cut.length, cut.size);
}

// After settle(): a file still in its place may yet have been cut short (or
// lengthened) in place after its chunks were recorded, which keeps its
// identity. Such a file's recorded chunks, an earlier run's included, are
// forgotten and the state saved, so that it is never called complete. The
// player's own two files are theirs to change once written and are not
// measured.
std::vector<CutFile> find_cut_files(RunState& rs) {
    std::map<std::string, std::uint64_t> sizes;  // in name order
    for (const auto& w : rs.recorded) {
        const auto& task = rs.run.tasks[w.task];
        auto normal = services::normalize_relative_path(task.file);
        if (normal && is_user_owned(*normal)) continue;
        if (rs.run.state.completed_chunks.contains(chunk_key(task.file, task.index)))
            sizes.emplace(task.file, task.file_size);
    }
    if (sizes.empty()) return {};
    std::vector<std::string> paths;
    paths.reserve(sizes.size());
    for (const auto& entry : sizes) paths.push_back(entry.first);
    const auto lengths = rs.files.lengths(paths);
    std::vector<CutFile> cut;
    std::size_t i = 0;
    for (const auto& [path, size] : sizes) {
        const auto& length = lengths[i++];
        if (length && *length == size) continue;
        CutFile c{path, length.value_or(0), size, rs.marks.at(path).chunks};
        for (std::uint64_t k = 0; k < c.chunks; ++k) rs.run.state.completed_chunks.erase(chunk_key(path, k));
        cut.push_back(std::move(c));
    }
    if (!cut.empty()) (void)rs.files.save_state(rs.run.state);
    return cut;
}

void commit_loop(RunState& rs) {
    const auto interval = rs.settings.commit_interval;
    std::unique_lock lock(rs.commit_mu);
    for (;;) {
        if (interval.count() == 0)
            rs.commit_cv.wait(lock, [&] { return rs.workers_done || !rs.written.empty(); });
        else
            rs.commit_cv.wait_for(lock, interval, [&] { return rs.workers_done; });
        const bool last = rs.workers_done;
        std::vector<Written> batch;
        batch.swap(rs.written);
        lock.unlock();
        commit(rs, batch);
        lock.lock();
        if (last && rs.written.empty()) return;
    }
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
            counted_ = 0;
            settled_ = false;
            try {
                process(group, pending);
            } catch (const std::exception& e) {
                for (auto t : pending) record_failed(rs_, t, fmt::format("Task panicked: {}", e.what()));
            } catch (...) {
                for (auto t : pending) record_failed(rs_, t, "Task panicked: unknown failure");
            }
            // Given up or not, nothing more of it is to come.
            settle(group);
        }
    }

private:
    // The bytes of the group's chunk that have come, towards the run's time
    // left: those of the host's attempt under way as they arrive, taken back
    // when it fails, and the whole chunk once it is written or given up.
    void add_arrived(std::size_t n) {
        rs_.arrived += n;
        counted_ += n;
    }
    void take_back_attempt() {
        rs_.arrived -= counted_;
        counted_ = 0;
    }
    void settle(const Group& group) {
        if (settled_) return;
        settled_ = true;
        // One step, so that no event sees the chunk counted twice or not at
        // all; the difference wraps where the attempt brought more than the
        // chunk's listed length, and the sum comes out right.
        rs_.arrived += chunk_length(rs_.run.tasks[group.tasks.front()]) - counted_;
        counted_ = 0;
    }

    // Writes the bytes in the buffer to every pending chunk of the group; the
    // chunks written are removed from `pending`. Returns the first failure.
    // The group's fetch counts as done with its first chunk written.
    std::optional<WriteFailure> write_pending(const Group& group, std::vector<std::size_t>& pending,
                                              std::size_t length) {
        std::optional<WriteFailure> failure;
        std::vector<std::size_t> left;
        bool count = pending.size() == group.tasks.size();  // none of the group written yet
        for (auto t : pending) {
            if (failure && failure->disk_full) {
                left.push_back(t);
                continue;
            }
            const auto& task = rs_.run.tasks[t];
            auto outcome = rs_.files.write(task, std::string_view(buffer_.get(), length),
                                           [this](const ChunkTask& made) { return forget_file(rs_, made); });
            if (auto* failed = std::get_if<WriteFailure>(&outcome)) {
                if (failed->disk_full) rs_.stop_run("Write error for", *failed->disk_full);
                if (!failure || failed->disk_full) failure = std::move(*failed);
                left.push_back(t);
                continue;
            }
            // Marked before the chunk can be recorded, so that a writer
            // finding the file's length wrong later knows to forget it.
            rs_.marks.at(task.file).written = true;
            if (count) {
                settle(group);
                count = false;
            }
            record_written(rs_, t, length, std::get<FileIdentity>(outcome));
        }
        pending = std::move(left);
        return failure;
    }

    // Once nothing more could be kept (a full disk, a failed flush), the rest
    // fail without a fetch.
    bool fail_if_stopped(std::vector<std::size_t>& pending) {
        if (pending.empty() || !rs_.stopped(std::string())) return false;
        for (auto t : pending) record_failed(rs_, t, *rs_.stopped(rs_.run.tasks[t].file));
        pending.clear();
        return true;
    }

    // The peers' copy in the buffer, once the engine's own check has passed
    // it: whatever its source, no byte is written that does not match the
    // chunk's digest.
    std::optional<std::size_t> peer_copy(const Group& group, PeerFetch& from_peers) {
        const std::string bytes = from_peers.take();
        bool matches = bytes.size() <= kChunkSize;
        if (matches) {
            sha_.reset();
            sha_.update(bytes.data(), bytes.size());
            matches = sha_.finish_hex() == group.hash;
        }
        from_peers.checked(matches);
        if (!matches) return std::nullopt;
        std::memcpy(buffer_.get(), bytes.data(), bytes.size());
        return bytes.size();
    }

    void process(const Group& group, std::vector<std::size_t>& pending) {
        if (fail_if_stopped(pending)) return;
        const auto& first = rs_.run.tasks[group.tasks.front()];
        std::unique_ptr<PeerFetch> from_peers = rs_.run.peers ? rs_.run.peers->start(first) : nullptr;

        // Waits up to `limit` for the peers; true when their copy was taken.
        // Peers that failed, or whose copy does not match, are given up.
        auto took_peer_copy = [&](std::chrono::milliseconds limit) {
            if (!from_peers) return false;
            const auto state = from_peers->wait_for(limit);
            if (state == PeerFetch::State::Pending) return false;
            std::optional<std::size_t> n;
            if (state == PeerFetch::State::Delivered) n = peer_copy(group, *from_peers);
            if (!n) {
                from_peers.reset();
                return false;
            }
            rs_.received += *n;
            // Bytes from a peer: a write failure is final, the download host
            // is not asked.
            if (auto failure = write_pending(group, pending, *n)) {
                if (fail_if_stopped(pending)) return true;
                for (auto t : pending) record_failed(rs_, t, failure->text);
            }
            pending.clear();
            return true;
        };
        // A wait between the host's attempts, cut short when the peers deliver.
        auto pause = [&](std::chrono::milliseconds wait) {
            const auto until = Clock::now() + wait;
            if (took_peer_copy(wait)) return true;
            std::this_thread::sleep_until(until);
            return false;
        };

        // Waits for the peers until the host is wanted as well (their
        // patience, or a peer slower than the host); true when their copy
        // was taken.
        auto until_host_wanted = [&] {
            const auto began = Clock::now();
            while (from_peers) {
                const auto now = Clock::now();
                const auto deadline = began + from_peers->patience();
                if (now >= deadline) return false;
                const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now) +
                                  std::chrono::milliseconds(1);
                if (took_peer_copy(std::min(left, kPeerPoll))) return true;
                if (from_peers && sources::host_wanted(from_peers->progress(), rs_.host_pace->rate(), Clock::now()))
                    return false;
            }
            return false;
        };

        if (from_peers && until_host_wanted()) return;

        std::string last_error;
        const std::size_t attempts = rs_.settings.retry_waits.size() + 1;
        std::size_t attempt = 0;
        // Bytes in the buffer that matched the digest: once the host has sent
        // them, a later attempt only tries the writes again. A place that did
        // not take them would not take a second copy either.
        std::optional<std::size_t> fetched;
        while (attempt < attempts && !pending.empty()) {
            if (attempt > 0 && pause(rs_.settings.retry_waits[attempt - 1])) return;
            if (fail_if_stopped(pending)) return;
            if (fetched) {
                ++attempt;
                if (auto failure = write_pending(group, pending, *fetched)) last_error = failure->text;
                continue;
            }
            bool superseded = false;
            auto length = fetch(group.hash, from_peers.get(), superseded);
            if (superseded) {
                // A peer delivered first; when its copy is refused the host
                // is asked again, without counting this attempt.
                if (took_peer_copy(std::chrono::milliseconds(0))) return;
                continue;
            }
            ++attempt;
            if (!length) {
                last_error = length.error();
                continue;
            }
            if (rs_.run.peers) rs_.run.peers->record_server_bytes(*length);
            fetched = *length;
            if (auto failure = write_pending(group, pending, *length)) last_error = failure->text;
        }
        // The host has failed: peers still under way may yet deliver.
        if (!pending.empty() && took_peer_copy(std::chrono::hours(24))) return;
        if (fail_if_stopped(pending)) return;
        for (auto t : pending) {
            const auto& task = rs_.run.tasks[t];
            record_failed(rs_, t,
                          fmt::format("Failed to download chunk {} for {} after {} retries: {}", task.hash, task.file,
                                      attempts, last_error));
        }
        pending.clear();
    }

    // One attempt at the download host: the body streams into the buffer and
    // the hasher at once and is refused as soon as it outgrows a chunk. It
    // stops early, `superseded`, once `from_peers` has delivered.
    Result<std::size_t> fetch(const std::string& hash, PeerFetch* from_peers, bool& superseded) {
        auto fetched = fetch_once(hash, from_peers, superseded);
        // The bytes of an attempt that failed come again from the start.
        if (!fetched) take_back_attempt();
        return fetched;
    }

    Result<std::size_t> fetch_once(const std::string& hash, PeerFetch* from_peers, bool& superseded) {
        auto peers_delivered = [&] {
            superseded = superseded || (from_peers && from_peers->state() == PeerFetch::State::Delivered);
            return superseded;
        };
        http::Request request;
        request.url = fmt::format("{}/{}", rs_.settings.chunk_base, hash);
        request.headers.emplace_back("X-Launcher-Key", rs_.settings.launcher_key);
        // Also while the host sends nothing: a peer's copy may come meanwhile.
        if (from_peers) request.stop_when = peers_delivered;
        sha_.reset();
        const auto began = Clock::now();
        long status = 0;
        bool headers_seen = false;
        bool too_long = false;
        std::size_t length = 0;
        auto sent = client_->stream(
            request,
            [&](long s) {
                headers_seen = true;
                status = s;
                return s >= 200 && s <= 299 && !peers_delivered();
            },
            [&](std::string_view block) {
                if (peers_delivered()) return false;
                if (block.size() > kChunkSize - length) {
                    too_long = true;
                    return false;
                }
                std::memcpy(buffer_.get() + length, block.data(), block.size());
                rs_.received += block.size();
                add_arrived(block.size());
                sha_.update(block.data(), block.size());
                length += block.size();
                return true;
            });
        // What the host managed in this attempt is its pace, also when a
        // peer's copy cut the attempt short.
        rs_.host_pace->record(length, Clock::now() - began);
        if (superseded) return err("superseded");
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
    std::uint64_t counted_ = 0;  // of the group under way, in `arrived`
    bool settled_ = false;       // the group counts whole
};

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
    if (p.checking) j["phase"] = "checking";
    j["run_id"] = p.run_id;
    j["final"] = p.final;
    return j;
}

std::uint64_t next_run_id() {
    static std::atomic<std::uint64_t> last{0};
    return ++last;
}

json::Json error_payload(std::string_view message, std::string_view file) {
    json::Json j = json::Json::object();
    j["message"] = std::string(message);
    j["file"] = std::string(file);
    return j;
}

namespace {

Status run_chunks(const EngineSettings& settings, const EmitFn& emit, Run run, std::uint64_t run_id);

// The second pass over files found cut short: every chunk of each, with the
// state the first pass left (their chunks forgotten). Its progress goes on
// from the first pass's counts, over a total grown by its chunks. A file cut
// again fails the run: there is no third pass.
Status fetch_cut_files_again(const EngineSettings& settings, const EmitFn& emit, Run& run,
                             const std::shared_ptr<FileLayer>& files, const std::vector<CutFile>& cut,
                             std::uint64_t completed, std::uint64_t bytes, std::uint64_t run_id) {
    Run again;
    again.install_dir = run.install_dir;
    again.launcher_dir = run.launcher_dir;
    for (const auto& c : cut) {
        auto tasks = run.file_chunks(c.path);
        again.tasks.insert(again.tasks.end(), std::make_move_iterator(tasks.begin()),
                           std::make_move_iterator(tasks.end()));
    }
    again.state = std::move(run.state);
    again.total_chunks = run.total_chunks + again.tasks.size();
    again.total_bytes = run.total_bytes;
    again.concurrency = run.concurrency;
    again.peers = run.peers;
    again.files = files;
    EmitFn shifted;
    if (emit)
        shifted = [&emit, completed, bytes](const std::string& event, const json::Json& payload) {
            if (event != kProgressEvent) return emit(event, payload);
            json::Json moved = payload;
            moved["completed_chunks"] = moved["completed_chunks"].get<std::uint64_t>() + completed;
            moved["bytes_downloaded"] = moved["bytes_downloaded"].get<std::uint64_t>() + bytes;
            emit(event, moved);
        };
    // The same run to the page: it ends with the second pass.
    return run_chunks(settings, shifted, std::move(again), run_id);
}

// The run's last event: its counts as they ended, with no time left, marked
// final. Only here is the end known, once every worker has ended and the
// files were measured; it comes after every other event of the run.
Status end_run(RunState& rs, Status status) {
    ProgressPayload last;
    {
        std::lock_guard lock(rs.progress_mu);
        last = progress_now(rs);
    }
    last.eta_seconds = 0.0;
    last.final = true;
    emit_safely(rs.emit, kProgressEvent, to_json(last));
    return status;
}

Status run_chunks(const EngineSettings& settings, const EmitFn& emit, Run run, std::uint64_t run_id) {
    run.concurrency = clamp_concurrency(run.concurrency);

    ProgressPayload initial;
    initial.run_id = run_id;
    initial.total_chunks = run.total_chunks;
    initial.total_bytes = run.total_bytes;
    initial.current_file = run.tasks.empty() ? std::string() : run.tasks.front().file;
    emit_safely(emit, kProgressEvent, to_json(initial));

    std::shared_ptr<FileLayer> files = run.files ? run.files : system_file_layer(run.install_dir, run.launcher_dir);
    RunState rs(settings, emit, run, *files, run_id);
    rs.failures.resize(run.tasks.size());
    for (const auto& task : run.tasks) {
        auto& mark = rs.marks[task.file];
        mark.chunks = std::max(mark.chunks, chunk_count(task));
    }
    if (!run.state.completed_chunks.empty())
        for (auto& [path, mark] : rs.marks)
            for (std::uint64_t i = 0; i < mark.chunks && !mark.had_keys; ++i)
                mark.had_keys = run.state.completed_chunks.contains(chunk_key(path, i));
    {
        std::unordered_map<std::string, std::size_t> by_hash;
        for (std::size_t i = 0; i < run.tasks.size(); ++i) {
            auto [it, fresh] = by_hash.emplace(run.tasks[i].hash, rs.groups.size());
            if (fresh) {
                rs.groups.push_back({run.tasks[i].hash, {}});
                rs.planned += chunk_length(run.tasks[i]);
            }
            rs.groups[it->second].tasks.push_back(i);
        }
    }

    if (run.peers) run.peers->begin(run.tasks, rs.host_pace);

    std::size_t worker_count = std::min<std::size_t>(run.concurrency, std::max<std::size_t>(1, rs.groups.size()));
    std::vector<std::unique_ptr<http::Client>> clients;
    for (std::size_t i = 0; i < worker_count; ++i) {
        http::Options options;
        options.timeout = settings.request_timeout;
        options.connect_timeout = settings.connect_timeout;
        options.stall_limit = settings.stall_limit;
        options.stall_clocks = settings.stall_clocks;
        options.ca_file = settings.ca_file;
        auto client = http::Client::create(options);
        if (!client) return end_run(rs, err(fmt::format("HTTP client error: {}", client.error())));
        clients.push_back(std::move(*client));
    }

    std::thread committer([&rs] { commit_loop(rs); });
    ProgressTicker ticker(settings.progress_interval, [&rs] { report_progress(rs); });
    {
        std::lock_guard lock(rs.progress_mu);
        rs.ticker = &ticker;
        rs.last_file = initial.current_file;
    }
    std::vector<std::thread> threads;
    threads.reserve(worker_count);
    for (auto& client : clients) threads.emplace_back(Worker(rs, std::move(client)));
    for (auto& t : threads) t.join();
    ticker.stop();
    {
        std::lock_guard lock(rs.commit_mu);
        rs.workers_done = true;
    }
    rs.commit_cv.notify_one();
    committer.join();
    std::vector<std::string> lost_elsewhere;
    settle(rs, lost_elsewhere);
    const auto cut = find_cut_files(rs);

    std::size_t failed = lost_elsewhere.size();
    const std::string* first = nullptr;
    for (const auto& f : rs.failures)
        if (f) {
            ++failed;
            if (!first) first = &*f;
        }
    if (!cut.empty() && failed == 0 && run.file_chunks) {
        std::uint64_t completed = 0, bytes = 0;
        {
            std::lock_guard lock(rs.progress_mu);
            completed = rs.completed;
            bytes = rs.bytes;
        }
        return fetch_cut_files_again(settings, emit, run, files, cut, completed, bytes, run_id);
    }
    std::vector<std::string> cut_texts;
    for (const auto& c : cut) {
        cut_texts.push_back(cut_text(c));
        emit_safely(emit, kErrorEvent, error_payload(cut_texts.back(), c.path));
        failed += c.chunks;
    }
    if (failed == 0) return end_run(rs, {});
    if (!first) first = lost_elsewhere.empty() ? &cut_texts.front() : &lost_elsewhere.front();
    return end_run(rs, err(fmt::format("{} chunk(s) failed to download. Restart to resume.\n{}", failed, *first)));
}

}  // namespace

unsigned clamp_concurrency(std::uint64_t configured) {
    return static_cast<unsigned>(std::clamp<std::uint64_t>(configured, 1, 8));
}

Status download_chunks(const EngineSettings& settings, const EmitFn& emit, Run run) {
    return run_chunks(settings, emit, std::move(run), next_run_id());
}

}  // namespace cvx::services::install
