// Waiting in tests for what other threads and processes do. A wait returns as soon as its condition holds, so its
// limit costs nothing when all is well; the limit is long enough for a loaded machine or a sanitizer build, so that
// running into it means the condition never came, not that it came late.
#pragma once

#include <chrono>
#include <thread>

namespace test_support {

inline constexpr std::chrono::seconds kPatience{10};

// Asks `condition` every `interval` until it holds (true) or `limit` has passed (false).
template <class Condition>
bool wait_until(Condition&& condition, std::chrono::milliseconds limit = kPatience,
                std::chrono::milliseconds interval = std::chrono::milliseconds(5)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) return condition();
        std::this_thread::sleep_for(interval);
    }
    return true;
}

}  // namespace test_support
