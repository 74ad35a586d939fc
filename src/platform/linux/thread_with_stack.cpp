/*
 * Runs a function to its end on a new thread with a stack size the caller chooses, while the
 * caller waits. The name, the work and a caught exception share one struct on the caller's stack,
 * which outlives the thread because the caller joins before it returns.
 */
#include "platform/thread_with_stack.hpp"

#include <pthread.h>

#include <exception>
#include <string>

#include "platform/os_error.hpp"

namespace cvx::platform {

namespace {

struct ThreadWork {
    std::string name;
    std::function<void()> work;
    std::exception_ptr failure;
};

void* thread_main(void* arg) {
    auto* w = static_cast<ThreadWork*>(arg);
    // Linux thread names hold 15 bytes; a longer one is simply cut.
    std::string name = w->name.substr(0, 15);
    pthread_setname_np(pthread_self(), name.c_str());
    try {
        w->work();
    } catch (...) {
        // An exception that left the thread's start function would end the process, so it is kept
        // for the caller to rethrow.
        w->failure = std::current_exception();
    }
    return nullptr;
}

}  // namespace

Status run_on_thread_with_stack(std::string_view name, std::size_t stack_size, std::function<void()> work) {
    ThreadWork w{std::string(name), std::move(work), nullptr};
    pthread_attr_t attr;
    if (int rc = pthread_attr_init(&attr); rc != 0) return err(os_error_text(rc));
    if (int rc = pthread_attr_setstacksize(&attr, stack_size); rc != 0) {
        pthread_attr_destroy(&attr);
        return err(os_error_text(rc));
    }
    pthread_t thread;
    int rc = pthread_create(&thread, &attr, &thread_main, &w);
    pthread_attr_destroy(&attr);
    if (rc != 0) return err(os_error_text(rc));
    pthread_join(thread, nullptr);
    // Read only after the join, when the thread can no longer write to it.
    if (w.failure) std::rethrow_exception(w.failure);
    return {};
}

}  // namespace cvx::platform
