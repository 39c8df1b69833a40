#include "replay.hpp"

#include "deepgram.hpp"
#include "resampler.hpp"

#include "platform/wav.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <span>
#include <utility>

namespace quorvel::deepgram {

namespace net = boost::asio;
using shell::Result;

shell::Task<Result<std::uint64_t>> replay_wav(shell::AppHandle& app, std::string path) {
    const DeepgramController* registered = app.state().try_get<DeepgramController>();
    if (!registered) co_return shell::err("Deepgram bridge not initialized");
    const DeepgramController dg = *registered;

    auto read = [path = std::move(path)] { return platform::read_wav(path); };
    auto wav = co_await app.runtime().blocking(std::move(read));
    if (!wav) co_return shell::err(fmt::format("open wav: {}", wav.error()));
    if (wav->samples.empty()) co_return std::uint64_t{0};

    auto rs = resampler::PcmResampler::create(wav->sample_rate, wav->channels);
    if (!rs) co_return shell::err(fmt::format("resampler: {}", rs.error()));

    // 100 ms of interleaved frames per slice, paced by a 100 ms pause after each.
    const std::size_t chunk = std::size_t{wav->channels} * std::max<std::size_t>(wav->sample_rate / 10, 1);
    const std::span<const float> all(wav->samples);
    auto ex = co_await net::this_coro::executor;
    net::steady_timer pause(ex);
    std::uint64_t produced = 0;
    for (std::size_t at = 0; at < all.size(); at += chunk) {
        auto block = rs->process(all.subspan(at, std::min(chunk, all.size() - at)));
        if (!block) co_return shell::err(fmt::format("resample: {}", block.error()));
        produced += block->size();
        if (!block->empty()) dg.audio_tx.send(std::move(*block));
        pause.expires_after(std::chrono::milliseconds(100));
        co_await pause.async_wait(net::as_tuple(net::use_awaitable));
    }
    co_return produced;
}

}  // namespace quorvel::deepgram
