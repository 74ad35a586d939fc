#pragma once
// A value behind a mutex that remembers a failure inside: when an exception
// escapes while a holder has the lock, the lock is poisoned, and every later
// lock() fails with "Lock error: {}" instead of handing out a value that may
// have been left half changed.
#include <atomic>
#include <exception>
#include <mutex>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "core/result.hpp"

namespace cvx::app {

inline constexpr const char* kPoisonedLock = "poisoned lock: another task failed inside";

inline std::string lock_error_text(std::string_view cause) { return fmt::format("Lock error: {}", cause); }

template <class T>
class Guarded {
public:
    class Guard {
    public:
        Guard(Guard&& other) noexcept
            : owner_(std::exchange(other.owner_, nullptr)),
              lock_(std::move(other.lock_)),
              uncaught_(other.uncaught_) {}
        Guard& operator=(Guard&&) = delete;
        Guard(const Guard&) = delete;

        ~Guard() {
            // More exceptions in flight than when the guard was taken means
            // this holder is being unwound by a failure.
            if (owner_ && std::uncaught_exceptions() > uncaught_)
                owner_->poisoned_.store(true, std::memory_order_release);
        }

        T& operator*() { return owner_->value_; }
        T* operator->() { return &owner_->value_; }
        const T& operator*() const { return owner_->value_; }
        const T* operator->() const { return &owner_->value_; }

    private:
        friend class Guarded;
        Guard(Guarded* owner, std::unique_lock<std::mutex> lock)
            : owner_(owner), lock_(std::move(lock)), uncaught_(std::uncaught_exceptions()) {}

        Guarded* owner_;
        std::unique_lock<std::mutex> lock_;
        int uncaught_;
    };

    Guarded() = default;
    explicit Guarded(T value) : value_(std::move(value)) {}
    Guarded(const Guarded&) = delete;
    Guarded& operator=(const Guarded&) = delete;

    Result<Guard> lock() {
        std::unique_lock<std::mutex> lock(mu_);
        if (poisoned_.load(std::memory_order_acquire)) return err(lock_error_text(kPoisonedLock));
        return Guard(this, std::move(lock));
    }

    bool is_poisoned() const { return poisoned_.load(std::memory_order_acquire); }

private:
    std::mutex mu_;
    std::atomic<bool> poisoned_{false};
    T value_{};
};

}  // namespace cvx::app
