// Unbounded multi-producer, single-consumer channel.
//
// The receiving end can be read by a blocking thread (`recv`) or by an Asio coroutine (`async_recv`); one side
// only per channel. Sending never blocks and never allocates beyond the queue node. A send after the receiver is
// gone returns false and drops the value; `recv` answers nullopt once every sender is gone and the queue is empty.
#pragma once

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>

#include "pending_waits.hpp"

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace shell {

namespace detail {

template <class T>
struct ChannelState {
    using Handler = boost::asio::any_completion_handler<void(boost::system::error_code, std::optional<T>)>;

    std::mutex mu;
    std::condition_variable cv;
    std::deque<T> queue;
    std::size_t senders = 0;
    bool receiver_alive = true;
    // At most one async receive is pending; `waiter_id` tells a late cancellation from a newer wait.
    std::optional<Handler> waiter;
    // Where the waiter's completion runs; held only while a waiter is, as the state may outlive the context.
    boost::asio::any_io_executor waiter_ex;
    std::uint64_t waiter_id = 0;
    PendingWait parked;  // the waiter's registration with its context

    // Completes the pending waiter with `value` (nullopt = closed). Called with `mu` held; the handler runs later,
    // on its own executor, never inside the caller's stack.
    void complete_waiter_locked(std::optional<T> value, boost::system::error_code ec = {}) {
        Handler h = std::move(*waiter);
        waiter.reset();
        parked.forget();
        boost::asio::post(std::exchange(waiter_ex, {}), [h = std::move(h), ec, value = std::move(value)]() mutable {
            std::move(h)(ec, std::move(value));
        });
    }
};

}  // namespace detail

template <class T>
class Receiver;

template <class T>
class Sender {
public:
    Sender() = default;
    explicit Sender(std::shared_ptr<detail::ChannelState<T>> s) : s_(std::move(s)) { attach(); }
    Sender(const Sender& o) : s_(o.s_) { attach(); }
    Sender(Sender&& o) noexcept : s_(std::move(o.s_)) {}
    Sender& operator=(Sender o) noexcept {
        std::swap(s_, o.s_);
        return *this;
    }
    ~Sender() { detach(); }

    // False when the receiving end is gone (the value is dropped) or this sender is empty.
    bool send(T value) const {
        if (!s_) return false;
        std::unique_lock lock(s_->mu);
        if (!s_->receiver_alive) return false;
        if (s_->waiter) {
            s_->complete_waiter_locked(std::move(value));
            return true;
        }
        s_->queue.push_back(std::move(value));
        lock.unlock();
        s_->cv.notify_one();
        return true;
    }

    bool valid() const { return s_ != nullptr; }

    // Values sent and not yet taken by the receiver.
    std::size_t size() const {
        if (!s_) return 0;
        std::lock_guard lock(s_->mu);
        return s_->queue.size();
    }

private:
    void attach() {
        if (!s_) return;
        std::lock_guard lock(s_->mu);
        ++s_->senders;
    }
    void detach() {
        if (!s_) return;
        auto s = std::move(s_);  // dropped after the lock is released
        std::unique_lock lock(s->mu);
        if (--s->senders == 0) {
            if (s->waiter && s->queue.empty()) s->complete_waiter_locked(std::nullopt);
            lock.unlock();
            s->cv.notify_all();
        }
    }

    std::shared_ptr<detail::ChannelState<T>> s_;
};

template <class T>
class Receiver {
public:
    Receiver() = default;
    explicit Receiver(std::shared_ptr<detail::ChannelState<T>> s) : s_(std::move(s)) {}
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&& o) noexcept {
        close();
        s_ = std::move(o.s_);
        return *this;
    }
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    ~Receiver() { close(); }

    // Blocks the calling thread until a value arrives; nullopt once all senders are gone and nothing is queued.
    std::optional<T> recv() {
        std::unique_lock lock(s_->mu);
        s_->cv.wait(lock, [&] { return !s_->queue.empty() || s_->senders == 0; });
        if (s_->queue.empty()) return std::nullopt;
        T v = std::move(s_->queue.front());
        s_->queue.pop_front();
        return v;
    }

    enum class TryStatus { value, empty, closed };

    // Never waits.
    TryStatus try_recv(T& out) {
        std::lock_guard lock(s_->mu);
        if (!s_->queue.empty()) {
            out = std::move(s_->queue.front());
            s_->queue.pop_front();
            return TryStatus::value;
        }
        return s_->senders == 0 ? TryStatus::closed : TryStatus::empty;
    }

    std::size_t size() const {
        std::lock_guard lock(s_->mu);
        return s_->queue.size();
    }

    // Asynchronous receive: completes with (error_code, optional<T>); nullopt means closed. Supports per-operation
    // cancellation (error::operation_aborted, nothing consumed). Cancellation must be emitted from the waiter's own
    // strand or thread, as Asio requires of every cancellation slot.
    template <class Token>
    auto async_recv(Token&& token) {
        return boost::asio::async_initiate<Token, void(boost::system::error_code, std::optional<T>)>(
            [s = s_](auto handler) {
                using Handler = typename detail::ChannelState<T>::Handler;
                std::unique_lock lock(s->mu);
                if (!s->queue.empty() || s->senders == 0) {
                    std::optional<T> v;
                    if (!s->queue.empty()) {
                        v = std::move(s->queue.front());
                        s->queue.pop_front();
                    }
                    lock.unlock();
                    auto ex = boost::asio::get_associated_executor(handler);
                    boost::asio::post(ex, [h = std::move(handler), v = std::move(v)]() mutable {
                        std::move(h)(boost::system::error_code{}, std::move(v));
                    });
                    return;
                }
                // Wrap first: the type-erased handler installs its own cancellation state on the caller's slot,
                // and forwards what is emitted there to the slot it exposes.
                s->waiter_ex = boost::asio::get_associated_executor(handler);
                Handler h(std::move(handler));
                auto slot = h.get_cancellation_slot();
                const std::uint64_t id = ++s->waiter_id;
                if (slot.is_connected()) {
                    slot.assign([w = std::weak_ptr<detail::ChannelState<T>>(s), id](boost::asio::cancellation_type) {
                        auto st = w.lock();
                        if (!st) return;
                        std::lock_guard l(st->mu);
                        if (st->waiter && st->waiter_id == id)
                            st->complete_waiter_locked(std::nullopt, boost::asio::error::operation_aborted);
                    });
                }
                s->waiter.emplace(std::move(h));
                s->parked.park(s->waiter_ex, [w = std::weak_ptr<detail::ChannelState<T>>(s), id] {
                    detail::drop_parked_waiter(w, id);
                });
            },
            token);
    }

private:
    void close() {
        if (!s_) return;
        // Release our reference only after unlocking: it may be the last one, and the mutex lives in the state.
        auto s = std::move(s_);
        std::deque<T> dropped;
        std::optional<typename detail::ChannelState<T>::Handler> waiter;
        boost::asio::any_io_executor waiter_ex;
        {
            std::lock_guard lock(s->mu);
            s->receiver_alive = false;
            dropped.swap(s->queue);
            waiter.swap(s->waiter);
            waiter_ex = std::exchange(s->waiter_ex, {});
            s->parked.forget();
        }
    }

    std::shared_ptr<detail::ChannelState<T>> s_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> unbounded_channel() {
    auto s = std::make_shared<detail::ChannelState<T>>();
    return {Sender<T>(s), Receiver<T>(s)};
}

}  // namespace shell
