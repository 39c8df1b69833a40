// Waits parked outside Asio (the channel's receive, the Notify's wait), ended the way Asio ends its own.
//
// When an io_context is destroyed, Asio destroys every handler still pending in it, which destroys the coroutines
// waiting on them and runs their clean-up. A handler parked in a channel or a Notify is invisible to Asio: a task
// still waiting there would keep itself alive through the very state it waits on (the state holds the handler,
// the handler the coroutine frame, the frame the state), never run its destructors, and a later send would post
// into the destroyed context. This service of the context drops those handlers at its shut-down.
#pragma once

#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/query.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <type_traits>
#include <utility>

namespace shell::detail {

class PendingWaits : public boost::asio::execution_context::service {
public:
    static inline boost::asio::execution_context::id id;

    explicit PendingWaits(boost::asio::execution_context& ctx) : service(ctx) {}

    template <class Executor>
    static PendingWaits& of(const Executor& ex) {
        return boost::asio::use_service<PendingWaits>(boost::asio::query(ex, boost::asio::execution::context));
    }

    // `drop` takes the handler out of its state and destroys it after releasing the state's lock (destroying it
    // may end the coroutine that holds the state). Called at most once, at shut-down, without this lock held.
    std::uint64_t add(std::function<void()> drop) {
        std::lock_guard lock(mu_);
        drops_.emplace(++next_, std::move(drop));
        return next_;
    }
    void remove(std::uint64_t key) {
        std::lock_guard lock(mu_);
        drops_.erase(key);
    }

private:
    void shutdown() override {
        std::map<std::uint64_t, std::function<void()>> drops;
        {
            std::lock_guard lock(mu_);
            drops.swap(drops_);
        }
        for (auto& [key, drop] : drops) drop();
    }

    std::mutex mu_;
    std::uint64_t next_ = 0;
    std::map<std::uint64_t, std::function<void()>> drops_;
};

// The registration of one parked handler. Lives in the waited-on state, under its lock.
struct PendingWait {
    PendingWaits* waits = nullptr;
    std::uint64_t key = 0;

    PendingWait() = default;
    PendingWait(const PendingWait&) = delete;
    PendingWait& operator=(const PendingWait&) = delete;
    ~PendingWait() { forget(); }  // the state went with its waiter still parked

    template <class Executor>
    void park(const Executor& ex, std::function<void()> drop) {
        waits = &PendingWaits::of(ex);
        key = waits->add(std::move(drop));
    }
    // The handler left: completed, cancelled, dropped at shut-down, or the receiver closed.
    void forget() {
        if (waits) waits->remove(key);
        waits = nullptr;
    }
};

// The waiter's context shuts down: the handler parked in `state` under `id` is destroyed uncalled, as Asio does
// with its own. A state names its parts `mu`, `waiter` (an optional handler), `waiter_id`, `waiter_ex` and `parked`.
template <class State>
void drop_parked_waiter(const std::weak_ptr<State>& state, std::uint64_t id) {
    auto st = state.lock();
    if (!st) return;
    std::remove_cvref_t<decltype(st->waiter)> h;  // destroyed before `st`, after the unlock
    std::remove_cvref_t<decltype(st->waiter_ex)> ex;
    std::lock_guard lock(st->mu);
    if (!st->waiter || st->waiter_id != id) return;
    h.swap(st->waiter);
    ex = std::exchange(st->waiter_ex, {});
    st->parked.forget();
}

}  // namespace shell::detail
