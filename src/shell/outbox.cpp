/*
 * Queues one page's messages under a single mutex and works out when the carrier should next drain
 * them. push() appends and may return a delay; take() empties the queue into a batch, and nothing
 * more leaves until sent() ends that batch and arranges the next drain. Progress left out is only
 * marked gone, so the places other containers hold into held_ stay valid until compaction rebuilds
 * them.
 */
#include "shell/outbox.hpp"

#include <algorithm>

#include "core/log.hpp"

namespace cvx::shell {

namespace {

constexpr const char* kTarget = "app_lib::shell::outbox";

}  // namespace

Outbox::Pushed Outbox::push(PageMessage message, Clock::time_point now) {
    std::lock_guard lock(mu_);
    if (closed_) return {false, std::nullopt};
    const bool progress = message.kind == MessageKind::Progress;
    if (progress) {
        // The page reads a run's state from its latest progress alone: the
        // one held of the same run goes. Thousands a second of small files
        // would otherwise cost the page, and whatever carries them, to read.
        if (auto it = latest_of_run_.find(run_key(message.listener, message.run)); it != latest_of_run_.end())
            forget_locked(it->second);
    }
    // Replacing progress does not move this time: with the default 100 ms, progress from 0 ms
    // replaced at 50 ms is still due at 100.
    auto& first = message.kind == MessageKind::Reply ? first_reply_ : progress ? first_progress_ : first_gathered_;
    if (!first) first = now;
    const std::size_t place = held_.size();
    held_.push_back({std::move(message.text), message.kind, message.listener, message.run});
    ++live_;
    if (progress) {
        latest_of_run_[run_key(message.listener, message.run)] = place;
        latest_of_listener_[message.listener] = place;
        progress_.push_back(place);
    }
    if (live_ > options_.limit) shed_locked();
    // With 1 live entry the sweep waits for 65 gone ones, with 1000 live for 1001, so its cost is
    // spread over many pushes.
    if (held_.size() - live_ > std::max<std::size_t>(live_, 64)) compact_locked();
    if (out_) return {};
    // The message just pushed is never shed, so something is live here and due_locked() has a
    // value.
    return {true, arrange_locked(*due_locked(), now)};
}

void Outbox::forget_locked(std::size_t i) {
    Held& h = held_[i];
    if (h.gone) return;
    h.gone = true;
    h.text = std::string();
    --live_;
    ++left_out_;
    if (h.kind != MessageKind::Progress) return;
    if (auto it = latest_of_run_.find(run_key(h.listener, h.run)); it != latest_of_run_.end() && it->second == i)
        latest_of_run_.erase(it);
    // The listener's newest may belong to another run; that entry must outlast this one.
    if (auto it = latest_of_listener_.find(h.listener); it != latest_of_listener_.end() && it->second == i)
        latest_of_listener_.erase(it);
}

void Outbox::shed_locked() {
    // What the page most needs of the progress, its listeners' newest, stays.
    std::deque<std::size_t> kept;
    // With limit 3 and B1, A1, A2 (two runs of listener A) and a reply held, B1 is set aside as
    // its listener's newest, A1 goes, and B1 returns ahead of A2.
    while (live_ > options_.limit && !progress_.empty()) {
        const std::size_t i = progress_.front();
        progress_.pop_front();
        if (held_[i].gone) continue;
        if (latest_of_listener_.at(held_[i].listener) == i) {
            kept.push_back(i);
            continue;
        }
        forget_locked(i);
    }
    // Those kept are older than whatever is left in the queue.
    progress_.insert(progress_.begin(), kept.begin(), kept.end());
}

std::vector<std::string> Outbox::take() {
    std::vector<std::string> batch;
    std::size_t left_out = 0;
    {
        std::lock_guard lock(mu_);
        // Reset even when nothing is taken: a stale time here would keep arrange_locked() from
        // asking for a later drain.
        arranged_.reset();
        if (out_ || live_ == 0) return batch;
        batch.reserve(live_);
        for (auto& h : held_)
            if (!h.gone) batch.push_back(std::move(h.text));
        left_out = left_out_;
        clear_locked();
        out_ = true;
    }
    if (left_out > 0) log::info(kTarget, "the page does not keep up: {} progress event(s) left out", left_out);
    return batch;
}

std::optional<Outbox::Clock::duration> Outbox::sent(Clock::time_point now) {
    std::lock_guard lock(mu_);
    out_ = false;
    auto due = due_locked();
    if (!due) return std::nullopt;
    // A due time already past becomes now, a zero delay.
    return arrange_locked(std::max(*due, now), now);
}

bool Outbox::idle() const {
    std::lock_guard lock(mu_);
    return !out_ && live_ == 0;
}

std::size_t Outbox::footprint() const {
    std::lock_guard lock(mu_);
    return held_.size();
}

void Outbox::close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    clear_locked();
}

void Outbox::clear_locked() {
    held_.clear();
    latest_of_run_.clear();
    latest_of_listener_.clear();
    progress_.clear();
    live_ = 0;
    left_out_ = 0;
    first_reply_.reset();
    first_gathered_.reset();
    first_progress_.reset();
}

std::optional<Outbox::Clock::time_point> Outbox::due_locked() const {
    if (live_ == 0) return std::nullopt;
    if (first_reply_) return *first_reply_;
    std::optional<Clock::time_point> due;
    if (first_gathered_) due = *first_gathered_ + options_.gather;
    // By default, an event from 90 ms and progress from 0 ms give 106 and 100; the earlier wins.
    if (first_progress_) {
        const auto progress_due = *first_progress_ + options_.progress_gather;
        if (!due || progress_due < *due) due = progress_due;
    }
    return due;
}

std::optional<Outbox::Clock::duration> Outbox::arrange_locked(Clock::time_point due, Clock::time_point now) {
    // Progress due at 100 ms does not hold back a reply at 20: a second, earlier drain is asked
    // for, and take() copes if the first then finds nothing.
    if (arranged_ && *arranged_ <= due) return std::nullopt;
    arranged_ = due;
    return std::max(due - now, Clock::duration::zero());
}

void Outbox::compact_locked() {
    // Erasing shifts the places, so the indexes are rebuilt, oldest first so that the newest
    // overwrites.
    std::erase_if(held_, [](const Held& h) { return h.gone; });
    latest_of_run_.clear();
    latest_of_listener_.clear();
    progress_.clear();
    for (std::size_t i = 0; i < held_.size(); ++i) {
        if (held_[i].kind != MessageKind::Progress) continue;
        latest_of_run_[run_key(held_[i].listener, held_[i].run)] = i;
        latest_of_listener_[held_[i].listener] = i;
        progress_.push_back(i);
    }
}

}  // namespace cvx::shell
