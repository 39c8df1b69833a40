#include "runtime.hpp"

#include "platform/thread.hpp"

namespace shell {

namespace {

// Less than this between a call and the thread that takes it up counts as no wait.
constexpr std::chrono::milliseconds kPromptly{1000};

}  // namespace

PeerPool::~PeerPool() {
    {
        std::lock_guard lock(mu_);
        stopping_ = true;
        // Calls still queued are dropped: nothing is left to resume them.
        calls_.clear();
    }
    cv_.notify_all();
    for (auto& t : threads_) t.join();
}

void PeerPool::post(std::chrono::milliseconds deadline, Run run, std::function<void()> expired) {
    std::lock_guard lock(mu_);
    calls_.push_back({std::chrono::steady_clock::now() + deadline, deadline, std::move(run), std::move(expired)});
    if (threads_.empty()) start(&PeerPool::watch);
    if (calls_.size() > idle_ && workers_ < max_threads_) {
        start(&PeerPool::work);
        ++workers_;
    }
    cv_.notify_all();
}

std::size_t PeerPool::threads() const {
    std::lock_guard lock(mu_);
    return threads_.size();
}

void PeerPool::start(void (PeerPool::*loop)()) {
    // A process that cannot start a thread cannot work: it stops with the reason, as for its workers.
    try {
        threads_.emplace_back([this, loop] { (this->*loop)(); });
    } catch (const std::system_error& e) {
        platform::spawn_failed(e);
    }
}

void PeerPool::work() {
    std::unique_lock lock(mu_);
    for (;;) {
        ++idle_;
        cv_.wait(lock, [this] { return stopping_ || !calls_.empty(); });
        --idle_;
        if (stopping_) return;
        Call call = std::move(calls_.front());
        calls_.pop_front();
        lock.unlock();
        auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(call.until - std::chrono::steady_clock::now());
        // A call taken up at once keeps its whole deadline, so that the client's description of a time-out names it;
        // one that waited for a thread has what is left.
        // Less than a second left after a wait is too little to connect and be answered: the call is not sent, and
        // says why, rather than failing in whichever step its last milliseconds ran out ("Failed to resolve host …
        // with timeout after 1 ms").
        if (call.deadline - left < kPromptly) call.run(call.deadline);
        else if (left >= kPromptly) call.run(left);
        else call.expired();
        lock.lock();
    }
}

void PeerPool::watch() {
    std::unique_lock lock(mu_);
    while (!stopping_) {
        if (calls_.empty()) {
            cv_.wait(lock);
            continue;
        }
        auto first = calls_.front().until;
        for (const Call& c : calls_) first = std::min(first, c.until);
        cv_.wait_until(lock, first);
        const auto now = std::chrono::steady_clock::now();
        std::vector<std::function<void()>> due;
        for (auto it = calls_.begin(); it != calls_.end();) {
            if (it->until <= now) {
                due.push_back(std::move(it->expired));
                it = calls_.erase(it);
            } else {
                ++it;
            }
        }
        lock.unlock();
        for (auto& expired : due) expired();
        lock.lock();
    }
}

Runtime::Runtime(unsigned event_threads, unsigned blocking_threads)
    : guard_(boost::asio::make_work_guard(io_)), pool_(blocking_threads) {
    for (unsigned i = 0; i < event_threads; ++i) threads_.emplace_back([this] { io_.run(); });
}

Runtime::~Runtime() {
    guard_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
    pool_.join();
}

}  // namespace shell
