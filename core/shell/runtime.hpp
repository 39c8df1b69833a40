// The asynchronous runtime: one io_context on a small pool of event threads for tasks, timers and channels, and
// a separate pool for blocking work (HTTP, child processes, file reads) so the event threads never stall.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <exception>
#include <functional>
#include <optional>
#include <thread>
#include <type_traits>
#include <vector>

namespace shell {

template <class T>
using Task = boost::asio::awaitable<T>;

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
        using R = std::invoke_result_t<F>;
        using V = std::conditional_t<std::is_void_v<R>, int, R>;
        auto ex = co_await boost::asio::this_coro::executor;
        auto initiate = [this, ex, fn = std::move(fn)](auto handler) mutable {
            boost::asio::post(pool_, [ex, fn = std::move(fn), handler = std::move(handler)]() mutable {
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

    // Fire-and-forget blocking work.
    void post_blocking(std::function<void()> fn) { boost::asio::post(pool_, std::move(fn)); }

private:
    boost::asio::io_context io_;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_;
    boost::asio::thread_pool pool_;
    std::vector<std::thread> threads_;
};

}  // namespace shell
