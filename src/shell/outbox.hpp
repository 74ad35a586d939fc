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
// - past `limit` messages held (a page that does not keep up), a progress
//   event replaces its listener's one still held, since each carries the whole
//   state of its run, and other events are dropped. Replies and channel
//   messages are always kept: a call must be answered, and a channel's
//   messages may add up.
// Messages leave in the order they came; what replaces or drops them only
// leaves some out.
#include <chrono>
#include <cstddef>
#include <cstdint>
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
};

class Outbox {
public:
    using Clock = std::chrono::steady_clock;

    struct Options {
        std::chrono::milliseconds gather{16};
        std::size_t limit = 4096;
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

    // The page is gone: what is held goes, and later pushes are refused.
    void close();

private:
    struct Held {
        std::string text;
        MessageKind kind;
        std::uint32_t listener;
        bool replaced = false;
    };

    // When the messages held are due to go; none when nothing is held.
    std::optional<Clock::time_point> due_locked() const;
    // Asks for a drain by `due` unless one is arranged by then already.
    std::optional<Clock::duration> arrange_locked(Clock::time_point due, Clock::time_point now);
    void compact_locked();

    const Options options_;
    mutable std::mutex mu_;
    std::vector<Held> held_;
    std::size_t live_ = 0;  // held and not replaced
    std::optional<Clock::time_point> first_reply_;     // the oldest reply held
    std::optional<Clock::time_point> first_gathered_;  // the oldest other message held
    // The held progress event of each listener, by its place in `held_`.
    std::unordered_map<std::uint32_t, std::size_t> progress_;
    std::size_t dropped_ = 0;
    bool out_ = false;
    bool closed_ = false;
    std::optional<Clock::time_point> arranged_;  // the drain asked for and not yet made
};

}  // namespace cvx::shell
