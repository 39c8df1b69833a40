// What the sound server's callback thread may do with a delivery, counted where it can be.
#include "src/audio.hpp"
#include "src/system_audio.hpp"

#include "support/files.hpp"
#include "support/headless.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <new>
#include <optional>
#include <string>
#include <vector>

// The sanitizers bring an operator new of their own; elsewhere this one counts, on the thread that asks, the
// allocations made while `allocations_during` runs.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define QUORVEL_COUNTS_ALLOCATIONS 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define QUORVEL_COUNTS_ALLOCATIONS 0
#endif
#endif
#ifndef QUORVEL_COUNTS_ALLOCATIONS
#define QUORVEL_COUNTS_ALLOCATIONS 1
#endif

namespace {
thread_local std::size_t* allocation_count = nullptr;

template <class F>
std::size_t allocations_during(F&& f) {
    std::size_t n = 0;
    allocation_count = &n;
    f();
    allocation_count = nullptr;
    return n;
}
}  // namespace

#if QUORVEL_COUNTS_ALLOCATIONS
// Never inlined: the compiler would otherwise pair the malloc and free it sees with the new and delete expressions.
__attribute__((noinline)) void* operator new(std::size_t size) {
    if (allocation_count) ++*allocation_count;
    if (void* p = std::malloc(size ? size : 1)) return p;
    throw std::bad_alloc();
}
__attribute__((noinline)) void operator delete(void* p) noexcept { std::free(p); }
__attribute__((noinline)) void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#endif

namespace {

using quorvel::PcmBlock;
namespace sa = quorvel::system_audio;

// What the sound server's delivery thread does per delivery, once the sink's buffers have grown: no copy of the
// audio of its own, no allocation beyond the events it emits and the blocks it hands to the mixer.
TEST(CaptureSink, ADeliveryAllocatesNothingButItsEventsAndBlocks) {
    if (!QUORVEL_COUNTS_ALLOCATIONS) GTEST_SKIP() << "the sanitizers own operator new";
    struct CountingApp : shell::HeadlessApp {
        using HeadlessApp::HeadlessApp;
        void emit(const std::string& event, const shell::OJson&) override { levels += event == "audio-level"; }
        std::size_t levels = 0;
    } app{test_support::fresh_dir("capture")};
    const std::size_t per_level = allocations_during([&] {
        app.emit("audio-level", quorvel::capture::to_json(quorvel::capture::AudioLevel{0.5f, "system", 48000}));
    });
    auto [tx, rx] = shell::unbounded_channel<PcmBlock>();
    const std::vector<float> stereo(2 * 480, 0.25f);  // 10 ms at 48 kHz
    for (const bool to_mixer : {false, true}) {
        auto sink =
            quorvel::capture::make_sink(app, sa::kSystemAudio, {2, 48000}, to_mixer ? std::optional(tx) : std::nullopt);
        const auto deliver = [&](int n) {
            for (int i = 0; i < n; ++i) sink.process(stereo);
        };
        deliver(20);
        app.levels = 0;
        const std::size_t blocks_before = rx.size();
        const std::size_t allocated = allocations_during([&] { deliver(100); });
        const std::size_t blocks = rx.size() - blocks_before;
        ASSERT_EQ(app.levels, 20u) << to_mixer;  // one second
        if (!to_mixer) {
            EXPECT_EQ(blocks, 0u);
            EXPECT_EQ(allocated, app.levels * per_level);
            continue;
        }
        ASSERT_GE(blocks, 45u);  // a block per 1024 frames
        // Each block is a buffer of its own; the channel's queue takes a node now and then.
        EXPECT_LE(allocated, app.levels * per_level + blocks + blocks / 8 + 1) << blocks << " blocks";
    }
}

}  // namespace
