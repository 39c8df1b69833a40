// A task of the runtime: a coroutine run on its io_context (see shell/runtime.hpp), for the layers below the shell
// that offer asynchronous operations (the WebSocket client) as well as for the shell and the application.
#pragma once

#include <boost/asio/awaitable.hpp>

namespace shell {

template <class T>
using Task = boost::asio::awaitable<T>;

}  // namespace shell
