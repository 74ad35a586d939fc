#pragma once
// One download run: N long-lived workers, each with its own connection and
// its own 4 MiB buffer, fetch the planned chunks, hash them while they stream
// in and write them at their offsets. A group commit records them: about once
// a second, and at the end, the chunks written since the last commit are
// flushed to disk and then saved in the patch state together, so a recorded
// chunk is one whose bytes are on disk. Chunks that share a digest are
// fetched once and written to every place that needs them.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/http.hpp"
#include "core/json.hpp"
#include "core/result.hpp"
#include "services/install/chunk_plan.hpp"
#include "services/install/file_layer.hpp"
#include "services/install/sources/pace_window.hpp"
#include "services/install/sources/policy.hpp"
#include "services/install/manifest.hpp"
#include "services/install/patch_state.hpp"

namespace cvx::services::install {

inline constexpr const char* kProgressEvent = "download-progress";
inline constexpr const char* kErrorEvent = "download-error";

struct ProgressPayload {
    std::uint64_t completed_chunks = 0;
    std::uint64_t total_chunks = 0;
    std::uint64_t bytes_downloaded = 0;
    std::uint64_t total_bytes = 0;
    double speed_bps = 0.0;
    double eta_seconds = 0.0;
    std::string current_file;
    double peer_percent = 0.0;
    double server_percent = 100.0;
    // A verify's check of the files on disk rather than a download: the
    // counts are of the chunks and bytes hashed, the speed is the hashing's,
    // and the event carries "phase": "checking".
    bool checking = false;
    // Which run the event reports ("run_id": the same on every event of a
    // run, its second pass included) and whether it is the run's last
    // ("final"), which comes after every other event of the run, also when
    // the run fails. A listener needs no guess from the counts (a failed run
    // never reaches its total) to tell runs apart or to know one has ended.
    std::uint64_t run_id = 0;
    bool final = false;
};
json::Json to_json(const ProgressPayload& p);
// A new run's id: distinct for every run of this process, counting from 1.
std::uint64_t next_run_id();
json::Json error_payload(std::string_view message, std::string_view file);

// Other players' launchers being asked for one chunk. The engine waits for
// them until the download host is wanted as well: when the peer at work has
// had its budget and would finish later than the host (sources/policy.hpp),
// or at the latest when their patience runs out. Then it asks the host too
// and takes whichever copy arrives first and matches the chunk's digest.
class PeerFetch {
public:
    enum class State { Pending, Delivered, Failed };
    // The chunk needs its peers no more: what is under way for it alone stops.
    virtual ~PeerFetch() = default;
    // How long after its start the chunk waits for its peers at most before
    // the host is asked too; read again while the engine waits, as the
    // search moves from peers that have delivered before to strangers.
    virtual std::chrono::milliseconds patience() const = 0;
    // The transfer under way, for the rule above; none: patience alone.
    virtual sources::PeerProgress progress() const { return {}; }
    // Waits until a peer delivered, or no peer can any more, or the time is up.
    virtual State wait_for(std::chrono::milliseconds limit) = 0;
    virtual State state() const = 0;
    // The delivered bytes, once; then what the engine's own digest check made
    // of them.
    virtual std::string take() = 0;
    virtual void checked(bool matches) = 0;
};

// Where chunks may come from before the download host: other players'
// launchers. A run without one goes straight to the download host.
class PeerSource {
public:
    virtual ~PeerSource() = default;
    // The run's chunks, in the order it fetches them, and the host's pace as
    // the run measures it; called once, before the first start().
    virtual void begin(const std::vector<ChunkTask>& /*tasks*/, std::shared_ptr<const sources::HostPace> /*host*/) {}
    // Begins asking peers for the chunk; none when there is no peer to ask.
    virtual std::unique_ptr<PeerFetch> start(const ChunkTask& task) = 0;
    // Counts bytes that came from the download host instead.
    virtual void record_server_bytes(std::uint64_t bytes) = 0;
    // (peer percent, server percent) of the bytes fetched so far.
    virtual std::pair<double, double> contribution() const = 0;
};

struct EngineSettings {
    // Chunks are requested as "{chunk_base}/{digest}".
    std::string chunk_base;
    std::string launcher_key;
    std::string ca_file;
    std::chrono::milliseconds request_timeout{120000};
    std::chrono::milliseconds connect_timeout{15000};
    // An attempt that receives no byte for this long fails and goes to the
    // next attempt, rather than waiting out the whole request timeout.
    std::chrono::milliseconds stall_limit{30000};
    // The clocks that time it, one per request (see http::Options); empty:
    // the steady clock.
    std::function<http::StallClock()> stall_clocks;
    // How often the chunks written since the last commit are recorded.
    std::chrono::milliseconds commit_interval{1000};
    // The longest a listener waits for a progress event while the run lasts,
    // also when no chunk completes (a stalled host), so that the speed it
    // shows falls as the bytes stop.
    std::chrono::milliseconds progress_interval{1000};
    // The speed counts the bytes that arrived over this span.
    std::chrono::milliseconds speed_span{5000};
    // The speed's clock; empty: the steady clock.
    std::function<std::chrono::steady_clock::time_point()> clock;
    // One more attempt than waits: the waits before the second and third.
    std::vector<std::chrono::milliseconds> retry_waits{std::chrono::milliseconds(2000),
                                                       std::chrono::milliseconds(4000)};
};

using EmitFn = std::function<void(const std::string& event, const json::Json& payload)>;

struct Run {
    std::filesystem::path install_dir;
    std::filesystem::path launcher_dir;
    std::vector<ChunkTask> tasks;
    PatchState state;                // taken over by the run
    std::uint64_t total_chunks = 0;  // reported only
    std::uint64_t total_bytes = 0;   // reported only
    unsigned concurrency = 1;        // held to 1..8
    std::shared_ptr<PeerSource> peers;
    std::shared_ptr<FileLayer> files;  // none: the system's disk
    // Every chunk of a file, as the manifest lists them, to fetch a file
    // again that was cut short (see download_chunks). None: such a file fails
    // the run.
    std::function<std::vector<ChunkTask>(const std::string& file)> file_chunks;
};

// The run's events carry one new run id, and its last is final (see
// ProgressPayload). Every planned chunk ends written and recorded, or the
// run fails with
// "{n} chunk(s) failed to download. Restart to resume.\n{first failure}".
// Once a write finds the disk full, the chunks not yet fetched fail at once
// with the same reason. A file that vanishes (or is replaced) while the run
// writes it takes its chunks with it: they are no longer recorded, an
// earlier run's included, and each fails the run as "Chunk {i} of {file} was
// lost: the file was removed or replaced while it was being written", so
// that the next run fetches them. At the end every file the run recorded
// chunks of (but the player's own two) must have its size: one that does not
// (cut short in place after its chunks were recorded) holds none of them for
// sure, so its chunks are no longer recorded and, when the run went well
// otherwise, all of them are fetched once more (`file_chunks`) in a second
// pass whose progress goes on from the first's. Otherwise, or when the
// second pass finds a file cut again, the file fails the run as "{file} was
// cut short after its chunks were written ({length} of {size} bytes)" ("was
// lengthened" for a file grown in place).
Status download_chunks(const EngineSettings& settings, const EmitFn& emit, Run run);

// Concurrency from the installation's setting: 0 is 1, above 8 is 8.
unsigned clamp_concurrency(std::uint64_t configured);

}  // namespace cvx::services::install
