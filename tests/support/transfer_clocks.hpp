#pragma once
// Clocks for the stall watch of HTTP transfers, moved on by a test. Each
// transfer asks for a clock of its own, and the test moves on the time of
// the first transfers alone: the answers it holds are judged stalled at
// their next look however slow the machine, while the transfers that come
// after them (a retry) run on the steady clock, under a stall limit of
// minutes that only keeps a broken test from hanging.
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

#include "core/http.hpp"

namespace cvx::testing_support {

class TransferClocks {
public:
    TransferClocks();

    // What hands each transfer its clock (http::Options::stall_clocks and
    // the settings that carry it).
    std::function<http::StallClock()> maker() const;
    // How many transfers have taken a clock.
    std::size_t made() const;
    // Moves the time of the first `count` transfers on by `by`.
    void advance_first(std::size_t count, std::chrono::milliseconds by);

private:
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace cvx::testing_support
