// One-permit wake-up signal. `notify_one` wakes the waiter if there is one; with nobody waiting it stores one
// permit, so the next wait returns at once. Further raises before that wait add nothing.
#pragma once

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>

#include "pending_waits.hpp"

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

namespace shell {

class Notify {
    using Handler = boost::asio::any_completion_handler<void(boost::system::error_code)>;

    struct State {
        std::mutex mu;
        bool permit = false;
        std::optional<Handler> waiter;
        boost::asio::any_io_executor waiter_ex;  // held only while a waiter is: the state may outlive the context
        std::uint64_t waiter_id = 0;
        detail::PendingWait parked;  // the waiter's registration with its context

        void complete_locked(boost::system::error_code ec) {
            Handler h = std::move(*waiter);
            waiter.reset();
            parked.forget();
            boost::asio::post(std::exchange(waiter_ex, {}), [h = std::move(h), ec]() mutable { std::move(h)(ec); });
        }
    };

public:
    Notify() : s_(std::make_shared<State>()) {}

    void notify_one() {
        std::lock_guard lock(s_->mu);
        if (s_->waiter) s_->complete_locked({});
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
                    auto ex = boost::asio::get_associated_executor(handler);
                    boost::asio::post(
                        ex, [h = std::move(handler)]() mutable { std::move(h)(boost::system::error_code{}); });
                    return;
                }
                // Wrap first: the type-erased handler installs its own cancellation state on the caller's slot,
                // and forwards what is emitted there to the slot it exposes.
                s->waiter_ex = boost::asio::get_associated_executor(handler);
                Handler h(std::move(handler));
                auto slot = h.get_cancellation_slot();
                const std::uint64_t id = ++s->waiter_id;
                if (slot.is_connected()) {
                    slot.assign([w = std::weak_ptr<State>(s), id](boost::asio::cancellation_type) {
                        auto st = w.lock();
                        if (!st) return;
                        std::lock_guard l(st->mu);
                        if (st->waiter && st->waiter_id == id)
                            st->complete_locked(boost::asio::error::operation_aborted);
                    });
                }
                s->waiter.emplace(std::move(h));
                s->parked.park(s->waiter_ex, [w = std::weak_ptr<State>(s), id] { detail::drop_parked_waiter(w, id); });
            },
            token);
    }

private:
    std::shared_ptr<State> s_;
};

}  // namespace shell
