#include "runtime.hpp"

#include "platform/thread.hpp"

namespace shell {

void Runtime::own_thread_failed(const std::system_error& e) { platform::spawn_failed(e); }

Runtime::Runtime(unsigned event_threads, unsigned blocking_threads)
    : guard_(boost::asio::make_work_guard(io_)), pool_(blocking_threads) {
    for (unsigned i = 0; i < event_threads; ++i) threads_.emplace_back([this] { io_.run(); });
}

Runtime::~Runtime() {
    guard_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
    pool_.join();
    std::lock_guard lock(own_mu_);
    for (auto& [thread, done] : own_threads_) thread.join();
}

}  // namespace shell
