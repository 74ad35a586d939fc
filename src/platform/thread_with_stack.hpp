#pragma once
// One short-lived thread with a chosen stack size, joined before returning.
// std::thread cannot set the stack size, and the application context is too
// large for the main thread's stack.
#include <cstddef>
#include <functional>
#include <string_view>

#include "core/result.hpp"

namespace cvx::platform {

// Starts `work` on a new thread named `name` with `stack_size` bytes of stack
// and waits for it. Fails with the system's error text when the thread cannot
// be started. An exception escaping `work` is rethrown here, after the join.
Status run_on_thread_with_stack(std::string_view name, std::size_t stack_size, std::function<void()> work);

}  // namespace cvx::platform
