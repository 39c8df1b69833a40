// Waits parked outside Asio (the channel's receive, the Notify's wait), ended the way Asio ends its own.
//
// When an io_context is destroyed, Asio destroys every handler still pending in it, which destroys the coroutines
// waiting on them and runs their clean-up. A handler parked in a channel or a Notify is invisible to Asio: a task
// still waiting there would keep itself alive through the very state it waits on (the state holds the handler,
// the handler the coroutine frame, the frame the state), never run its destructors, and a later send would post
// into the destroyed context. This service of the context drops those handlers at its shut-down.
#pragma once

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/query.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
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

// The one asynchronous wait that a channel's receiver or a Notify may have parked: its handler, where the handler
// runs, and its registration with that context. Lives in the waited-on state beside the state's mutex `mu`, and
// every call but `park`'s callbacks is made with `mu` held. The handler completes as void(error_code, Values...).
template <class... Values>
class ParkedWaiter {
public:
    using Handler = boost::asio::any_completion_handler<void(boost::system::error_code, Values...)>;

    // What `take` leaves the caller: destroy it after releasing `mu` (destroying the handler may end the coroutine
    // that holds the state).
    struct Taken {
        std::optional<Handler> handler;
        boost::asio::any_io_executor ex;
    };

    explicit ParkedWaiter(std::mutex& mu) : mu_(mu) {}
    ParkedWaiter(const ParkedWaiter&) = delete;
    ParkedWaiter& operator=(const ParkedWaiter&) = delete;

    bool waiting() const { return handler_.has_value(); }

    // A wait that need not park: `handler` runs later with `ec` and `values`, on its own executor.
    template <class H>
    static void complete_now(H handler, boost::system::error_code ec, Values... values) {
        auto ex = boost::asio::get_associated_executor(handler);
        boost::asio::post(ex, [h = std::move(handler), ec, ... values = std::move(values)]() mutable {
            std::move(h)(ec, std::move(values)...);
        });
    }

    // Parks `handler` until `complete`. `self` points at this waiter and shares the ownership of the state it
    // lives in, so that a cancellation, or the context's shut-down, that comes once the state has gone does
    // nothing. A cancellation completes the wait with operation_aborted and default values; the context's
    // shut-down destroys the handler uncalled, as Asio does with its own.
    template <class H>
    void park(H handler, const std::shared_ptr<ParkedWaiter>& self) {
        // Wrap first: the type-erased handler installs its own cancellation state on the caller's slot, and
        // forwards what is emitted there to the slot it exposes.
        ex_ = boost::asio::get_associated_executor(handler);
        Handler h(std::move(handler));
        auto slot = h.get_cancellation_slot();
        const std::uint64_t id = ++id_;
        const std::weak_ptr<ParkedWaiter> weak = self;
        if (slot.is_connected()) {
            slot.assign([weak, id](boost::asio::cancellation_type) {
                auto w = weak.lock();
                if (!w) return;
                std::lock_guard lock(w->mu_);
                if (w->handler_ && w->id_ == id) w->complete(boost::asio::error::operation_aborted, Values{}...);
            });
        }
        handler_.emplace(std::move(h));
        parked_.park(ex_, [weak, id] {
            auto w = weak.lock();
            if (!w) return;
            Taken taken;  // destroyed before `w`, after the unlock
            std::lock_guard lock(w->mu_);
            if (w->handler_ && w->id_ == id) taken = w->take();
        });
    }

    // Ends the wait: the handler runs later with `ec` and `values`, on its own executor, never inside the caller's
    // stack.
    void complete(boost::system::error_code ec, Values... values) {
        Handler h = std::move(*handler_);
        handler_.reset();
        parked_.forget();
        boost::asio::post(std::exchange(ex_, {}), [h = std::move(h), ec, ... values = std::move(values)]() mutable {
            std::move(h)(ec, std::move(values)...);
        });
    }

    // Ends the wait without calling the handler (the receiver closed, the context shut down).
    Taken take() {
        parked_.forget();
        Taken taken{std::move(handler_), std::exchange(ex_, {})};
        handler_.reset();
        return taken;
    }

private:
    std::mutex& mu_;
    std::optional<Handler> handler_;
    boost::asio::any_io_executor ex_;  // held only while a handler is: the state may outlive the context
    std::uint64_t id_ = 0;             // tells a late cancellation or shut-down from a newer wait
    PendingWait parked_;
};

}  // namespace shell::detail
