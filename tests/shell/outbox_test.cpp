#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "shell/outbox.hpp"

namespace cvx::shell {
namespace {

using namespace std::chrono_literals;
using Clock = Outbox::Clock;
using Drain = std::optional<Clock::duration>;

const Clock::time_point t0{};

PageMessage reply(std::string text) { return {std::move(text), MessageKind::Reply}; }
PageMessage channel(std::string text) { return {std::move(text), MessageKind::Channel}; }
PageMessage event(std::string text, std::uint32_t listener = 1) { return {std::move(text), MessageKind::Event, listener}; }
PageMessage progress(std::string text, std::uint32_t listener = 1, std::uint64_t run = 0) {
    return {std::move(text), MessageKind::Progress, listener, run};
}

// When a transport is told to drain: a reply at once, an event or a channel
// message once it has had `gather` to collect company, progress alone once it
// has had `progress_gather`, nothing while a drain is arranged for no later or
// a batch is out.
TEST(Outbox, AsksForADrainOnlyWhenOneIsDueEarlierThanArranged) {
    struct Step {
        std::string what;
        std::optional<PageMessage> push;  // else the transport takes a batch and has it sent
        Clock::duration at;
        Drain want;
    };
    const std::vector<std::vector<Step>> cases = {
        {{"a reply", reply("r"), 0ms, 0ms}},
        {{"an event", event("e"), 0ms, 16ms},
         {"a second event", event("f"), 5ms, std::nullopt},
         {"a reply comes before the events' time", reply("r"), 6ms, 0ms},
         {"another reply", reply("s"), 7ms, std::nullopt}},
        {{"a channel message", channel("c"), 0ms, 16ms}, {"a progress event", progress("p"), 20ms, std::nullopt}},
        {{"a progress event", progress("p"), 0ms, 100ms},
         {"more progress", progress("q"), 50ms, std::nullopt},
         {"an event before the progress's time", event("e"), 60ms, 16ms}},
        {{"a reply", reply("r"), 0ms, 0ms},
         {"the batch goes out", std::nullopt, 1ms, std::nullopt},
         {"an event while it is out", event("e"), 2ms, std::nullopt},
         {"a reply while it is out", reply("s"), 3ms, std::nullopt}},
    };
    for (const auto& steps : cases) {
        Outbox box;
        for (const auto& s : steps) {
            SCOPED_TRACE(s.what);
            if (s.push) {
                EXPECT_EQ(box.push(*s.push, t0 + s.at).drain_in, s.want);
            } else {
                EXPECT_FALSE(box.take().empty());
            }
        }
    }
}

TEST(Outbox, AfterABatchTheNextDrainIsDueWhenWhatWaitsIsDue) {
    struct Case {
        std::string what;
        std::vector<PageMessage> meanwhile;  // pushed 2 ms after the first batch went out
        Clock::duration sent_at;
        Drain want;
    };
    const std::vector<Case> cases = {
        {"nothing waits", {}, 10ms, std::nullopt},
        {"an event waits", {event("e")}, 10ms, 8ms},
        {"an event has waited its time", {event("e")}, 30ms, 0ms},
        {"a reply waits", {event("e"), reply("r")}, 10ms, 0ms},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Outbox box;
        box.push(reply("first"), t0);
        ASSERT_EQ(box.take(), std::vector<std::string>{"first"});
        for (const auto& m : c.meanwhile) box.push(m, t0 + 2ms);
        EXPECT_TRUE(box.take().empty()) << "a second batch while one is out";
        EXPECT_EQ(box.sent(t0 + c.sent_at), c.want);
        EXPECT_EQ(box.idle(), c.meanwhile.empty());
    }
}

// A progress event replaces the one its listener holds of the same run, so
// that a batch carries each run's latest and last; past the limit older
// progress goes, but never a listener's newest. Only progress is ever left
// out: every other event, reply and channel message stays, and the order
// holds.
TEST(Outbox, OnlyProgressIsLeftOut) {
    struct Case {
        std::string what;
        std::vector<PageMessage> pushed;
        std::vector<std::string> want;
    };
    const std::vector<Case> cases = {
        {"within the limit", {progress("p1"), event("e1"), channel("c1")}, {"p1", "e1", "c1"}},
        {"a channel message past the limit makes the older progress go",
         {progress("p1"), event("e1"), progress("p2"), channel("c1")},
         {"e1", "p2", "c1"}},
        {"one listener",
         {progress("p1"), progress("p2"), progress("p3"), progress("p4"), progress("p5"), progress("p6")},
         {"p6"}},
        {"two listeners",
         {progress("a1", 1), progress("b1", 2), progress("a2", 1), progress("b2", 2), progress("a3", 1),
          progress("b3", 2)},
         {"a3", "b3"}},
        {"events, replies and channel messages past the limit all stay",
         {event("e1"), event("e2"), event("e3"), event("e4"), reply("r"), channel("c"), event("e5")},
         {"e1", "e2", "e3", "e4", "r", "c", "e5"}},
        {"the latest progress goes in its own place, after what came before it",
         {event("e1"), event("e2"), progress("p1"), progress("p2"), reply("r"), progress("p3")},
         {"e1", "e2", "r", "p3"}},
        {"the last of a run stays when the next run begins",
         {progress("x1", 1, 1), progress("x2", 1, 1), progress("x3", 1, 1), progress("x4", 1, 1), progress("y1", 1, 2),
          progress("y2", 1, 2), progress("y3", 1, 2)},
         {"x4", "y3"}},
        {"other events crowd the outbox: older progress goes, each listener's newest stays",
         {progress("a1", 1), progress("b1", 2), event("e1"), event("e2"), event("e3"), progress("a2", 1), event("e4")},
         {"b1", "e1", "e2", "e3", "a2", "e4"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Outbox box({16ms, 3});
        for (const auto& m : c.pushed) box.push(m, t0);
        EXPECT_EQ(box.take(), c.want);
    }
}

// A page far behind (its last batch not taken while 20,000 messages came)
// still gets every message that is not progress, in the order sent: the
// close request, each error, each run's end, every reply. What waits for it
// stays within the limit but for those.
TEST(Outbox, APageFarBehindGetsEveryMessageButSomeProgress) {
    struct Sent {
        PageMessage message;
        bool must_arrive;
    };
    auto run_of = [](std::uint64_t run, int from, int to, std::uint32_t listener = 1) {
        std::vector<Sent> out;
        for (int i = from; i <= to; ++i)
            out.push_back({progress(fmt::format("p{}.{}.{}", listener, run, i), listener, run), false});
        return out;
    };
    auto joined = [](std::vector<std::vector<Sent>> parts) {
        std::vector<Sent> out;
        for (auto& p : parts) out.insert(out.end(), p.begin(), p.end());
        return out;
    };
    const Sent close{event("close-requested", 9), true};
    const Sent error{event("error 1", 2), true};
    const Sent end1{event("run 1 ends", 1), true};
    struct Case {
        std::string what;
        std::vector<Sent> sent;
        std::vector<std::string> also;  // progress that must arrive too
    };
    std::vector<Sent> errors;
    for (int i = 0; i < 20000; ++i) errors.push_back({event(fmt::format("error {}", i), 2), true});
    const std::vector<Case> cases = {
        {"progress, then the close request", joined({run_of(1, 1, 20000), {close}}), {"p1.1.20000"}},
        {"an error amid the progress, the run's end, the close request",
         joined({run_of(1, 1, 10000), {error}, run_of(1, 10001, 19999), {end1, close}}),
         {}},
        {"a run that fails every chunk", joined({errors, {close}}), {}},
        {"a failed run, then another", joined({run_of(1, 1, 10000), {error}, run_of(2, 1, 10000), {close}}),
         {"p1.1.10000", "p1.2.10000"}},
        {"two listeners",
         joined({run_of(1, 1, 10000, 1), {error}, run_of(1, 1, 10000, 3), {Sent{reply("r"), true}, close}}),
         {"p1.1.10000", "p3.1.10000"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Outbox box({16ms, 64});
        box.push(reply("first"), t0);
        ASSERT_EQ(box.take().size(), 1u);  // out, and not taken by the page
        std::vector<std::string> must;
        for (const auto& s : c.sent) {
            box.push(s.message, t0);
            if (s.must_arrive || s.message.kind != MessageKind::Progress) must.push_back(s.message.text);
        }
        box.sent(t0);
        auto batch = box.take();

        std::vector<std::string> others;
        std::size_t progress_count = 0;
        for (const auto& m : batch) {
            if (m.starts_with("p"))
                ++progress_count;
            else
                others.push_back(m);
        }
        EXPECT_EQ(others, must);
        for (const auto& p : c.also) EXPECT_NE(std::find(batch.begin(), batch.end(), p), batch.end()) << p;
        EXPECT_LE(progress_count, 64u);
        // What is kept of a run's progress keeps its order.
        EXPECT_TRUE(std::is_sorted(batch.begin(), batch.end(), [](const std::string& a, const std::string& b) {
            if (!a.starts_with("p1.1.") || !b.starts_with("p1.1.")) return false;
            return std::stoi(a.substr(5)) < std::stoi(b.substr(5));
        }));
    }
}

// A run's last progress event always reaches a page that lags, however many
// came before it, and what waits for that page stays bounded.
TEST(Outbox, APageThatLagsGetsTheLastProgressOfARun) {
    Outbox box({16ms, 64});
    box.push(reply("first"), t0);
    ASSERT_EQ(box.take().size(), 1u);  // out, and never sent: the page is busy
    for (int i = 1; i <= 100000; ++i) box.push(progress("p" + std::to_string(i)), t0);
    box.push(reply("install done"), t0);
    EXPECT_EQ(box.sent(t0), Drain(0ms));
    EXPECT_EQ(box.take(), (std::vector<std::string>{"p100000", "install done"}));
}

// What a page that lags was spared is not kept for it either: the entries
// left out are swept away as they pile up, however long the page lags.
TEST(Outbox, WhatIsLeftOutIsNotKept) {
    struct Case {
        std::string what;
        int errors_every;  // 0: none
        std::size_t errors;
    };
    const std::vector<Case> cases = {
        {"one run's progress", 0, 0},
        {"progress of two listeners amid errors past the limit", 100, 1000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Outbox box({16ms, 64});
        box.push(reply("first"), t0);
        ASSERT_EQ(box.take().size(), 1u);  // out, and never sent: the page is busy
        std::size_t most = 0;
        for (int i = 1; i <= 100000; ++i) {
            box.push(progress("p" + std::to_string(i), 1 + i % 2), t0);
            if (c.errors_every > 0 && i % c.errors_every == 0) box.push(event("error", 3), t0);
            most = std::max(most, box.footprint());
        }
        // Twice what is still to go, or 64, and what is on its way in.
        EXPECT_LE(most, 2 * std::max<std::size_t>(c.errors + 2, 64) + 2);
        box.sent(t0);
        EXPECT_EQ(box.take().size(), c.errors + 2);
    }
}

TEST(Outbox, AClosedOutboxRefusesAndHoldsNothing) {
    Outbox box;
    box.push(event("e"), t0);
    box.close();
    EXPECT_TRUE(box.idle());
    EXPECT_FALSE(box.push(reply("r"), t0).accepted);
    EXPECT_TRUE(box.take().empty());
}

}  // namespace
}  // namespace cvx::shell
