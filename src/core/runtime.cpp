#include "core/runtime.hpp"

#include <algorithm>
#include <thread>

#include <fmt/format.h>

#include "core/log.hpp"

namespace cvx {

void CancellationSignal::raise() {
    {
        std::lock_guard lock(mu_);
        raised_.store(true, std::memory_order_release);
    }
    cv_.notify_all();
}

void CancellationSignal::wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return raised(); });
}

bool CancellationSignal::wait_for(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return raised(); });
}

std::string task_failure_text(std::string_view what) { return fmt::format("task panicked: {}", what); }

std::string blocking_job_failure_text(std::string_view job, std::string_view what) {
    return fmt::format("{} failed: {}", job, what);
}

namespace {
std::size_t worker_count(std::size_t requested) {
    if (requested > 0) return requested;
    return std::max<std::size_t>(4, std::thread::hardware_concurrency());
}
}  // namespace

Runtime::Runtime(std::size_t workers, std::size_t blocking_threads)
    : workers_(worker_count(workers)), blocking_(std::max<std::size_t>(1, blocking_threads)) {}

Runtime::~Runtime() {
    shutdown_.raise();
    workers_.join();
    blocking_.join();
}

void Runtime::spawn(std::function<void()> task) {
    boost::asio::post(workers_, [t = std::move(task)]() {
        try {
            t();
        } catch (const std::exception& e) {
            log::error("app_lib", "{}", task_failure_text(e.what()));
        } catch (...) {
            log::error("app_lib", "{}", task_failure_text("unknown exception"));
        }
    });
}

}  // namespace cvx
