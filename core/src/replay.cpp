#include "replay.hpp"

#include "deepgram.hpp"
#include "resampler.hpp"

#include "platform/wav.hpp"
#include "shell/scope.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <span>
#include <utility>

namespace quorvel::deepgram {

namespace net = boost::asio;
using shell::Result;

// g++ 12 takes the coroutine frame's sized delete for a mismatch with its aligned new once the scope check is inlined
// here (a false positive of -Wmismatched-new-delete; clang and later g++ see none).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
shell::Task<Result<std::uint64_t>> replay_wav(shell::AppHandle& app, std::string path) {
    const DeepgramController* registered = app.state().try_get<DeepgramController>();
    if (!registered) co_return shell::err("Deepgram bridge not initialized");
    const DeepgramController dg = *registered;

    // A recording is read only where the page's file access may read: the file scope the dialogs and the file
    // plug-in share. A path outside it is refused before anything touches it, so the reply tells nothing of what lies
    // there.
    const auto* registered_scope = app.state().try_get<std::shared_ptr<shell::FileScope>>();
    std::shared_ptr<shell::FileScope> files = registered_scope ? *registered_scope : nullptr;
    auto read = [path = std::move(path), files = std::move(files)]() -> Result<platform::WavAudio> {
        const std::filesystem::path checked = shell::normalise_path(path);
        if (!files || !files->allows(checked)) return shell::err(shell::forbidden_path(path));
        return platform::read_wav(checked.string());
    };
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
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

}  // namespace quorvel::deepgram
