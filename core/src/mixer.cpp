#include "mixer.hpp"

#include "shell/first_of.hpp"

#include <boost/asio/deferred.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>

namespace quorvel::mixer {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

MixerController MixerController::spawn(shell::AppHandle& app, shell::Sender<PcmBlock> out) {
    auto [mic_tx, mic_rx] = shell::unbounded_channel<PcmBlock>();
    auto [sys_tx, sys_rx] = shell::unbounded_channel<PcmBlock>();
    app.runtime().spawn(mixer_loop(std::move(mic_rx), std::move(sys_rx), std::move(out)));
    return MixerController{std::move(mic_tx), std::move(sys_tx)};
}

PcmBlock mix_window(std::deque<std::int16_t>& mic_queue, std::deque<std::int16_t>& sys_queue, std::size_t n) {
    const std::size_t ta = std::min(n, mic_queue.size());
    const std::size_t tb = std::min(n, sys_queue.size());
    const std::size_t len = std::max(ta, tb);
    PcmBlock out;
    out.reserve(len);
    for (std::size_t i = 0; i < len; ++i) {
        const float a = i < ta ? static_cast<float>(mic_queue[i]) * 0.7f : 0.0f;
        const float b = i < tb ? static_cast<float>(sys_queue[i]) : 0.0f;
        out.push_back(static_cast<std::int16_t>(std::clamp(a + b, -32768.0f, 32767.0f)));
    }
    mic_queue.erase(mic_queue.begin(), mic_queue.begin() + static_cast<std::ptrdiff_t>(ta));
    sys_queue.erase(sys_queue.begin(), sys_queue.begin() + static_cast<std::ptrdiff_t>(tb));
    return out;
}

std::vector<PcmBlock> mix_tick(std::deque<std::int16_t>& mic_queue, std::deque<std::int16_t>& sys_queue) {
    std::vector<PcmBlock> blocks;
    if (mic_queue.empty() && sys_queue.empty()) return blocks;
    blocks.push_back(mix_window(mic_queue, sys_queue, kWindowSamples));
    const auto backlog = [&] { return std::max(mic_queue.size(), sys_queue.size()); };
    if (backlog() > 2 * kWindowSamples)
        while (backlog() > kWindowSamples) blocks.push_back(mix_window(mic_queue, sys_queue, kWindowSamples));
    return blocks;
}

Clock::time_point next_tick(Clock::time_point due, Clock::time_point taken) {
    if (taken - due > std::chrono::milliseconds(5)) return taken + kTickPeriod;
    return due + kTickPeriod;
}

namespace {

// Moves everything queued on `rx` into `queue`; false once the channel has lost all its senders.
bool drain(shell::Receiver<PcmBlock>& rx, std::deque<std::int16_t>& queue) {
    PcmBlock block;
    for (;;) {
        switch (rx.try_recv(block)) {
            case shell::Receiver<PcmBlock>::TryStatus::value:
                queue.insert(queue.end(), block.begin(), block.end());
                break;
            case shell::Receiver<PcmBlock>::TryStatus::empty: return true;
            case shell::Receiver<PcmBlock>::TryStatus::closed: return false;
        }
    }
}

// With nothing queued, waits for the next block of either source instead of ticking, so a mixer with no capture
// running never wakes. False once a channel has lost all its senders.
shell::Task<bool> await_block(shell::Receiver<PcmBlock>& mic_rx, shell::Receiver<PcmBlock>& sys_rx,
                              std::deque<std::int16_t>& mic_queue, std::deque<std::int16_t>& sys_queue) {
    const auto ex = co_await asio::this_coro::executor;
    auto group = shell::first_of(ex, mic_rx.async_recv(asio::deferred), sys_rx.async_recv(asio::deferred));
    auto [order, mic_ec, mic, sys_ec, sys] = co_await group.async_wait(shell::kFirst, asio::use_awaitable);
    // The one that lost was cancelled (nothing taken) unless its value had already come: that is kept too.
    bool open = true;
    for (auto [ec, block, queue] : {std::tuple{mic_ec, &mic, &mic_queue}, std::tuple{sys_ec, &sys, &sys_queue}}) {
        if (ec) continue;
        if (*block) queue->insert(queue->end(), (*block)->begin(), (*block)->end());
        else open = false;
    }
    co_return open;
}

}  // namespace

shell::Task<void> mixer_loop(shell::Receiver<PcmBlock> mic_rx, shell::Receiver<PcmBlock> sys_rx,
                             shell::Sender<PcmBlock> out) {
    // Blocks are only ever read at a tick, so taking whatever arrived since the last one is the same as appending
    // each block the moment it comes: the queues are consumed nowhere else.
    std::deque<std::int16_t> mic_queue, sys_queue;
    asio::steady_timer timer(co_await asio::this_coro::executor);
    Clock::time_point due = Clock::now();
    for (;;) {
        if (mic_queue.empty() && sys_queue.empty() && mic_rx.size() == 0 && sys_rx.size() == 0) {
            if (!co_await await_block(mic_rx, sys_rx, mic_queue, sys_queue)) co_return;
            due = std::max(due, Clock::now());  // the first block after a rest is mixed at once
        }
        timer.expires_at(due);
        co_await timer.async_wait(asio::use_awaitable);
        const Clock::time_point taken = Clock::now();
        const bool mic_open = drain(mic_rx, mic_queue);
        const bool sys_open = drain(sys_rx, sys_queue);
        if (!mic_open || !sys_open) co_return;
        for (PcmBlock& block : mix_tick(mic_queue, sys_queue)) (void)out.send(std::move(block));
        due = next_tick(due, taken);
    }
}

}  // namespace quorvel::mixer
