// The asynchronous runtime: one io_context on a small pool of event threads for tasks, timers and channels, a
// separate pool for blocking work (child processes, file reads, the database) so the event threads never stall, and
// a third, bounded pool for calls that wait on a peer for long (service requests, the update feed), so that neither
// waits behind the other.
#pragma once

#include "base/task.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <type_traits>
#include <vector>

namespace shell {

// Calls that wait on a peer: at most this many run at once, each on a thread of the peer pool.
inline constexpr unsigned kPeerThreads = 16;

// A pool of at most `max_threads` threads, started as the work needs them, for calls with a deadline. A call that
// is still queued when its deadline passes is not run: its `expired` is called instead, from the pool's own
// watcher thread, so a queue behind stalled calls never holds a caller past its deadline.
class PeerPool {
public:
    using Run = std::function<void(std::chrono::milliseconds remaining)>;
    explicit PeerPool(unsigned max_threads) : max_threads_(max_threads) {}
    ~PeerPool();
    PeerPool(const PeerPool&) = delete;
    PeerPool& operator=(const PeerPool&) = delete;

    // Exactly one of `run` (with the time left) and `expired` is called.
    void post(std::chrono::milliseconds deadline, Run run, std::function<void()> expired);
    // Threads started so far, the watcher included.
    std::size_t threads() const;

private:
    struct Call {
        std::chrono::steady_clock::time_point until;
        std::chrono::milliseconds deadline;
        Run run;
        std::function<void()> expired;
    };
    void work();
    void watch();
    void start(void (PeerPool::*loop)());

    const unsigned max_threads_;
    mutable std::mutex mu_;
    std::condition_variable cv_;
    std::deque<Call> calls_;
    std::vector<std::thread> threads_;
    std::size_t workers_ = 0, idle_ = 0;
    bool stopping_ = false;
};

class Runtime {
public:
    explicit Runtime(unsigned event_threads = 2, unsigned blocking_threads = 4);
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    boost::asio::io_context& io() { return io_; }
    boost::asio::any_io_executor executor() { return io_.get_executor(); }

    // Starts a task on the event threads; nobody keeps a handle on it.
    void spawn(Task<void> task) {
        boost::asio::co_spawn(io_, std::move(task), [](std::exception_ptr e) {
            if (e) std::rethrow_exception(e);
        });
    }

    // Runs `fn` on the blocking pool and resumes the awaiting task on the event threads with its result.
    // An exception thrown by `fn` is rethrown in the task.
    template <class F>
    auto blocking(F fn) -> Task<std::invoke_result_t<F>> {
        return hand_off([this](auto job) { boost::asio::post(pool_, std::move(job)); }, std::move(fn));
    }

    // For work that waits on a peer, up to `deadline` (a service request): runs `fn(remaining)` on the peer pool, so
    // file, database and dialog work never queues behind it, and at most kPeerThreads such calls hold a thread at
    // once. The deadline runs from now: a call that gets no thread before it passes does not run, and its result is
    // `expired`. An exception thrown by `fn` is rethrown in the task.
    template <class F, class R = std::invoke_result_t<F, std::chrono::milliseconds>>
    auto on_peer_pool(std::chrono::milliseconds deadline, F fn, R expired) -> Task<R> {
        auto ex = co_await boost::asio::this_coro::executor;
        auto initiate = [this, ex, deadline, fn = std::move(fn), expired = std::move(expired)](auto handler) mutable {
            auto h = std::make_shared<decltype(handler)>(std::move(handler));
            auto f = std::make_shared<F>(std::move(fn));
            peers_.post(
                deadline,
                [ex, h, f](std::chrono::milliseconds remaining) {
                    std::exception_ptr error;
                    std::optional<R> value;
                    try {
                        value.emplace((*f)(remaining));
                    } catch (...) {
                        error = std::current_exception();
                    }
                    boost::asio::post(ex, [h, error, value = std::move(value)]() mutable {
                        std::move (*h)(error, std::move(value));
                    });
                },
                [ex, h, expired] {
                    boost::asio::post(ex,
                                      [h, expired]() mutable { std::move (*h)(nullptr, std::optional<R>(expired)); });
                });
        };
        std::optional<R> v = co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>,
                                                                  void(std::exception_ptr, std::optional<R>)>(
            std::move(initiate), boost::asio::use_awaitable);
        co_return std::move(*v);
    }

    // The plain form, for answers that need no task: exactly one of `run` (on the peer pool) and `expired` is called.
    void post_peer(std::chrono::milliseconds deadline, PeerPool::Run run, std::function<void()> expired) {
        peers_.post(deadline, std::move(run), std::move(expired));
    }
    std::size_t peer_threads() const { return peers_.threads(); }

    // Fire-and-forget blocking work.
    void post_blocking(std::function<void()> fn) { boost::asio::post(pool_, std::move(fn)); }

private:
    // Runs `fn` where `start` puts a job, then resumes the awaiting task on its executor with the result.
    template <class Start, class F>
    static auto hand_off(Start start, F fn) -> Task<std::invoke_result_t<F>> {
        using R = std::invoke_result_t<F>;
        using V = std::conditional_t<std::is_void_v<R>, int, R>;
        auto ex = co_await boost::asio::this_coro::executor;
        auto initiate = [start = std::move(start), ex, fn = std::move(fn)](auto handler) mutable {
            start([ex, fn = std::move(fn), handler = std::move(handler)]() mutable {
                std::exception_ptr error;
                std::optional<V> value;
                try {
                    if constexpr (std::is_void_v<R>) {
                        fn();
                        value.emplace(0);
                    } else {
                        value.emplace(fn());
                    }
                } catch (...) {
                    error = std::current_exception();
                }
                boost::asio::post(ex, [handler = std::move(handler), error, value = std::move(value)]() mutable {
                    std::move(handler)(error, std::move(value));
                });
            });
        };
        std::optional<V> v = co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>,
                                                                  void(std::exception_ptr, std::optional<V>)>(
            std::move(initiate), boost::asio::use_awaitable);
        if constexpr (!std::is_void_v<R>) co_return std::move(*v);
    }

    boost::asio::io_context io_;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_;
    boost::asio::thread_pool pool_;
    std::vector<std::thread> threads_;
    PeerPool peers_{kPeerThreads};
};

}  // namespace shell
