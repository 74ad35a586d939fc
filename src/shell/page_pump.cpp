/*
 * Turns the outbox's answers into carrier calls: a delay becomes a schedule, a batch a deliver.
 */
#include "shell/page_pump.hpp"

namespace cvx::shell {

bool PagePump::send(PageMessage message) {
    auto pushed = outbox_.push(std::move(message));
    if (pushed.drain_in) carrier_.schedule(*pushed.drain_in);
    return pushed.accepted;
}

void PagePump::drain() {
    auto batch = outbox_.take();
    // An empty batch is not out, so no delivered() is owed.
    if (!batch.empty()) carrier_.deliver(std::move(batch));
}

void PagePump::delivered() {
    if (auto next = outbox_.sent()) carrier_.schedule(*next);
}

}  // namespace cvx::shell
