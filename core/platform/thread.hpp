// Threads whose stack size matters.
#pragma once

#include "base/result.hpp"

#include <cstddef>
#include <functional>
#include <system_error>
#include <thread>
#include <utility>

namespace platform {

// Runs `job` on a new thread named `name` with a stack of `stack_bytes`, and waits for it to end.
// The error is the system's reason when the thread could not be made.
shell::Result<void> run_with_stack(std::size_t stack_bytes, const char* name, const std::function<void()>& job);

// Writes "failed to spawn thread: <reason>" to standard error and stops the process.
[[noreturn]] void spawn_failed(const std::system_error& e);

// Runs `fn(args...)` on a thread of its own that is never joined: a worker that lives as long as the process. A
// process that cannot start one cannot work, so it stops (`spawn_failed`).
template <class F, class... Args>
void spawn_detached(F&& fn, Args&&... args) {
    try {
        std::thread(std::forward<F>(fn), std::forward<Args>(args)...).detach();
    } catch (const std::system_error& e) {
        spawn_failed(e);
    }
}

}  // namespace platform
