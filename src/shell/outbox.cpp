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
    if (live_ >= options_.limit) {
        if (message.kind == MessageKind::Event) {
            ++dropped_;
            return {};
        }
        if (message.kind == MessageKind::Progress) {
            if (auto it = progress_.find(message.listener); it != progress_.end()) {
                held_[it->second].replaced = true;
                --live_;
            }
        }
    }
    if (message.kind == MessageKind::Progress) progress_[message.listener] = held_.size();
    auto& first = message.kind == MessageKind::Reply ? first_reply_ : first_gathered_;
    if (!first) first = now;
    held_.push_back({std::move(message.text), message.kind, message.listener});
    ++live_;
    if (held_.size() - live_ > std::max<std::size_t>(live_, 64)) compact_locked();
    if (out_) return {};
    return {true, arrange_locked(*due_locked(), now)};
}

std::vector<std::string> Outbox::take() {
    std::vector<std::string> batch;
    std::size_t dropped = 0;
    {
        std::lock_guard lock(mu_);
        arranged_.reset();
        if (out_ || live_ == 0) return batch;
        batch.reserve(live_);
        for (auto& h : held_)
            if (!h.replaced) batch.push_back(std::move(h.text));
        held_.clear();
        progress_.clear();
        live_ = 0;
        first_reply_.reset();
        first_gathered_.reset();
        dropped = std::exchange(dropped_, 0);
        out_ = true;
    }
    if (dropped > 0) log::warn(kTarget, "the page does not keep up: {} event(s) dropped", dropped);
    return batch;
}

std::optional<Outbox::Clock::duration> Outbox::sent(Clock::time_point now) {
    std::lock_guard lock(mu_);
    out_ = false;
    auto due = due_locked();
    if (!due) return std::nullopt;
    return arrange_locked(std::max(*due, now), now);
}

bool Outbox::idle() const {
    std::lock_guard lock(mu_);
    return !out_ && live_ == 0;
}

void Outbox::close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    held_.clear();
    progress_.clear();
    live_ = 0;
    first_reply_.reset();
    first_gathered_.reset();
}

std::optional<Outbox::Clock::time_point> Outbox::due_locked() const {
    if (live_ == 0) return std::nullopt;
    if (first_reply_) return *first_reply_;
    return *first_gathered_ + options_.gather;
}

std::optional<Outbox::Clock::duration> Outbox::arrange_locked(Clock::time_point due, Clock::time_point now) {
    if (arranged_ && *arranged_ <= due) return std::nullopt;
    arranged_ = due;
    return std::max(due - now, Clock::duration::zero());
}

void Outbox::compact_locked() {
    std::erase_if(held_, [](const Held& h) { return h.replaced; });
    progress_.clear();
    for (std::size_t i = 0; i < held_.size(); ++i)
        if (held_[i].kind == MessageKind::Progress) progress_[held_[i].listener] = i;
}

}  // namespace cvx::shell
