#pragma once
// The one loop that takes a page's messages from its outbox to the page,
// whatever carries them (the window's script evaluation, the loopback
// WebSocket): a message asks for a drain when its outbox says one is due;
// a drain takes everything held as one batch and hands it to the carrier;
// once the page has the batch, whatever came meanwhile is due in turn. One
// batch is out at a time, so that what a busy page has not taken yet waits
// (and is thinned) in the outbox rather than in the carrier's own queue.
#include <functional>
#include <string>
#include <vector>

#include "shell/outbox.hpp"

namespace cvx::shell {

class PagePump {
public:
    // What carries the batches. Both are called on the carrier's own thread
    // but for `schedule`, which `send` calls from any thread.
    struct Carrier {
        // Calls drain() on the carrier's thread after `delay` (at once when
        // it is zero or less).
        std::function<void(Outbox::Clock::duration delay)> schedule;
        // Sends one batch and calls delivered() once the page has it, or
        // close() when it never will.
        std::function<void(std::vector<std::string> batch)> deliver;
    };

    explicit PagePump(Carrier carrier, Outbox::Options options = {})
        : carrier_(std::move(carrier)), outbox_(options) {}

    // From any thread; false once the page is gone.
    bool send(PageMessage message);
    // The carrier's thread, when a drain that send() or delivered() asked for is due.
    void drain();
    // The carrier's thread: the page has taken the batch last delivered.
    void delivered();
    // Nothing held and no batch out.
    bool idle() const { return outbox_.idle(); }
    // The page is gone: what is held goes, and later messages are refused.
    void close() { outbox_.close(); }

private:
    Carrier carrier_;
    Outbox outbox_;
};

}  // namespace cvx::shell
