// Threads whose stack size matters.
#pragma once

#include "../shell/result.hpp"

#include <cstddef>
#include <functional>

namespace platform {

// Runs `job` on a new thread named `name` with a stack of `stack_bytes`, and waits for it to end.
// The error is the system's reason when the thread could not be made.
shell::Result<void> run_with_stack(std::size_t stack_bytes, const char* name, const std::function<void()>& job);

}  // namespace platform
