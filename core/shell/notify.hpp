// One-permit wake-up signal. `notify_one` wakes the waiter if there is one; with nobody waiting it stores one
// permit, so the next wait returns at once. Further raises before that wait add nothing.
#pragma once

#include <boost/asio/async_result.hpp>

#include "pending_waits.hpp"

#include <memory>
#include <mutex>
#include <utility>

namespace shell {

class Notify {
    struct State {
        std::mutex mu;
        bool permit = false;
        detail::ParkedWaiter<> waiter{mu};
    };

public:
    Notify() : s_(std::make_shared<State>()) {}

    void notify_one() {
        std::lock_guard lock(s_->mu);
        if (s_->waiter.waiting()) s_->waiter.complete({});
        else s_->permit = true;
    }

    // Takes the stored permit without waiting; true when there was one.
    bool try_take() {
        std::lock_guard lock(s_->mu);
        return std::exchange(s_->permit, false);
    }

    // Completes with an empty error code when raised, operation_aborted when cancelled (no permit consumed).
    template <class Token>
    auto async_wait(Token&& token) {
        return boost::asio::async_initiate<Token, void(boost::system::error_code)>(
            [s = s_](auto handler) {
                std::unique_lock lock(s->mu);
                if (std::exchange(s->permit, false)) {
                    lock.unlock();
                    detail::ParkedWaiter<>::complete_now(std::move(handler), {});
                    return;
                }
                s->waiter.park(std::move(handler), std::shared_ptr<detail::ParkedWaiter<>>(s, &s->waiter));
            },
            token);
    }

private:
    std::shared_ptr<State> s_;
};

}  // namespace shell
