// Unbounded multi-producer, single-consumer channel.
//
// The receiving end can be read by a blocking thread (`recv`) or by an Asio coroutine (`async_recv`); one side
// only per channel. Sending never blocks and never allocates beyond the queue node. A send after the receiver is
// gone returns false and drops the value; `recv` answers nullopt once every sender is gone and the queue is empty.
#pragma once

#include <boost/asio/async_result.hpp>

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
    std::mutex mu;
    std::condition_variable cv;
    std::deque<T> queue;
    std::size_t senders = 0;
    bool receiver_alive = true;
    ParkedWaiter<std::optional<T>> waiter{mu};  // at most one async receive; nullopt = closed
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
        if (s_->waiter.waiting()) {
            s_->waiter.complete({}, std::move(value));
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
            if (s->waiter.waiting() && s->queue.empty()) s->waiter.complete({}, std::nullopt);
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
                std::unique_lock lock(s->mu);
                if (!s->queue.empty() || s->senders == 0) {
                    std::optional<T> v;
                    if (!s->queue.empty()) {
                        v = std::move(s->queue.front());
                        s->queue.pop_front();
                    }
                    lock.unlock();
                    detail::ParkedWaiter<std::optional<T>>::complete_now(std::move(handler), {}, std::move(v));
                    return;
                }
                s->waiter.park(std::move(handler),
                               std::shared_ptr<detail::ParkedWaiter<std::optional<T>>>(s, &s->waiter));
            },
            token);
    }

private:
    void close() {
        if (!s_) return;
        // Release our reference only after unlocking: it may be the last one, and the mutex lives in the state.
        auto s = std::move(s_);
        std::deque<T> dropped;
        typename detail::ParkedWaiter<std::optional<T>>::Taken waiter;
        {
            std::lock_guard lock(s->mu);
            s->receiver_alive = false;
            dropped.swap(s->queue);
            waiter = s->waiter.take();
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
