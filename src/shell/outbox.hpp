#pragma once
// What waits to go to one page, and when it goes. Whatever carries the texts
// (the window's script evaluation, the loopback WebSocket) sends everything
// queued as one batch per drain and keeps one batch out at a time, so that a
// page that is slow to take its messages gets fewer, larger batches instead
// of a growing backlog of small ones:
// - a reply goes at once: the page waits for it;
// - an event or a channel message may wait `gather` for others to go with it:
//   an install of small files writes thousands of chunks a second, and one
//   batch per frame carries them all;
// - progress alone may wait `progress_gather`: the page shows a run's
//   progress a few times a second, and each batch costs the page, and
//   whatever carries it, a wake-up;
// - progress events (each carries the whole state of its run) are the only
//   messages ever left out: one replaces the one its listener still holds of
//   the same run, so that a batch carries the latest of each run, the last of
//   every run included. Past `limit` messages held (a page that does not keep
//   up), the progress events held go, oldest first, but the newest of each
//   listener. Replies, channel messages and every other event (a close
//   request, an error, a run's end) always go.
// Messages leave in the order they came; what replaces or drops them only
// leaves some out.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace cvx::shell {

enum class MessageKind { Reply, Channel, Event, Progress };

struct PageMessage {
    std::string text;
    MessageKind kind = MessageKind::Reply;
    std::uint32_t listener = 0;  // of an event
    std::uint64_t run = 0;       // of a progress event: which run it reports
};

class Outbox {
public:
    using Clock = std::chrono::steady_clock;

    struct Options {
        std::chrono::milliseconds gather{16};
        std::size_t limit = 4096;
        std::chrono::milliseconds progress_gather{100};
    };

    struct Pushed {
        bool accepted = true;  // false once the page is gone
        // When set, the transport is to drain after this delay; none when a
        // drain is arranged already or a batch is out.
        std::optional<Clock::duration> drain_in;
    };

    Outbox() : Outbox(Options{}) {}
    explicit Outbox(Options options) : options_(options) {}

    // From any thread.
    Pushed push(PageMessage message, Clock::time_point now = Clock::now());

    // Everything held, in order, as one batch, which is then out until
    // sent(); nothing while a batch is out, or when nothing is held.
    std::vector<std::string> take();

    // The page has taken the batch. When something is held, the delay after
    // which the transport is to drain again.
    std::optional<Clock::duration> sent(Clock::time_point now = Clock::now());

    // No batch out and nothing held.
    bool idle() const;

    // The entries held in memory, those left out included until they are
    // swept away: never more than about twice those still to go (or 64), so
    // that a page that does not keep up costs memory only for what it will
    // get.
    std::size_t footprint() const;

    // The page is gone: what is held goes, and later pushes are refused.
    void close();

private:
    struct Held {
        std::string text;
        MessageKind kind;
        std::uint32_t listener;
        std::uint64_t run;
        bool gone = false;  // replaced or dropped
    };

    // When the messages held are due to go; none when nothing is held.
    std::optional<Clock::time_point> due_locked() const;
    // Asks for a drain by `due` unless one is arranged by then already.
    std::optional<Clock::duration> arrange_locked(Clock::time_point due, Clock::time_point now);
    // Leaves out the held message at `i`.
    void forget_locked(std::size_t i);
    // Drops progress, oldest first, until the limit holds again or only the
    // newest of each listener is left.
    void shed_locked();
    void compact_locked();
    void clear_locked();

    static std::uint64_t run_key(std::uint32_t listener, std::uint64_t run) {
        return (static_cast<std::uint64_t>(listener) << 40) ^ run;
    }

    const Options options_;
    mutable std::mutex mu_;
    std::vector<Held> held_;
    std::size_t live_ = 0;  // held and not gone
    std::optional<Clock::time_point> first_reply_;     // the oldest reply held
    std::optional<Clock::time_point> first_gathered_;  // the oldest event or channel message held
    std::optional<Clock::time_point> first_progress_;  // the oldest progress held
    // Of the progress held, by its place in `held_`: the latest of each
    // listener's run, the latest of each listener, and all of them in the
    // order they came (some may be gone).
    std::unordered_map<std::uint64_t, std::size_t> latest_of_run_;
    std::unordered_map<std::uint32_t, std::size_t> latest_of_listener_;
    std::deque<std::size_t> progress_;
    std::size_t left_out_ = 0;
    bool out_ = false;
    bool closed_ = false;
    std::optional<Clock::time_point> arranged_;  // the drain asked for and not yet made
};

}  // namespace cvx::shell
