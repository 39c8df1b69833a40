// The asynchronous runtime: one io_context on a small pool of event threads for tasks, timers and channels, and
// a separate pool for blocking work (child processes, file reads, the database) so the event threads never stall, and
// threads of their own for service requests, which may wait on a peer for long.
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
#include <exception>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <type_traits>
#include <vector>

namespace shell {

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

    // Like `blocking`, but on a thread started for this one call. For work that waits on a peer for long (a
    // service request may wait until its deadline): it holds no thread of the blocking pool, so file, database
    // and dialog work never queues behind it, and any number of such calls run at once. The runtime joins these
    // threads when it ends.
    template <class F>
    auto on_own_thread(F fn) -> Task<std::invoke_result_t<F>> {
        // `this->` spelled out: clang 14 takes the capture for unused when a generic lambda leaves it implicit.
        return hand_off([this](auto job) { this->start_own_thread(std::move(job)); }, std::move(fn));
    }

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

    template <class Job>
    void start_own_thread(Job job) {
        auto done = std::make_shared<std::atomic<bool>>(false);
        std::lock_guard lock(own_mu_);
        // Threads that have ended are joined here, so the list holds only those still running.
        for (auto it = own_threads_.begin(); it != own_threads_.end();) {
            if (it->second->load()) {
                it->first.join();
                it = own_threads_.erase(it);
            } else {
                ++it;
            }
        }
        // A process that cannot start a thread cannot work: it stops with the reason, as for its workers.
        try {
            own_threads_.emplace_back(std::thread([job = std::move(job), done]() mutable {
                                          job();
                                          done->store(true);
                                      }),
                                      done);
        } catch (const std::system_error& e) {
            own_thread_failed(e);
        }
    }
    // `platform::spawn_failed`: "failed to spawn thread: <reason>", and the process stops.
    [[noreturn]] static void own_thread_failed(const std::system_error& e);

    boost::asio::io_context io_;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_;
    boost::asio::thread_pool pool_;
    std::vector<std::thread> threads_;
    std::mutex own_mu_;
    std::list<std::pair<std::thread, std::shared_ptr<std::atomic<bool>>>> own_threads_;
};

}  // namespace shell
