// A wait for the first of several asynchronous operations.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/experimental/parallel_group.hpp>

#include <utility>

namespace shell {

// The operations of a wait for the first of them; await `.async_wait(kFirst, use_awaitable)` on the result.
// Every operation of the group runs to completion (the others are cancelled), so a value that arrived while the
// first one finished is handed back rather than lost. Each is bound to `ex`, the caller's strand, so completions
// and cancellations happen there. Keep the group a named value: g++ 12 destroys some temporaries of a co_await
// expression twice.
template <class... Ops>
auto first_of(const boost::asio::any_io_executor& ex, Ops&&... ops) {
    return boost::asio::experimental::make_parallel_group(boost::asio::bind_executor(ex, std::forward<Ops>(ops))...);
}

inline constexpr auto kFirst = boost::asio::experimental::wait_for_one();

}  // namespace shell
