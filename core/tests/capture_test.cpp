// What the sound server's callback thread may do with a delivery, and what the capture threads do with it, counted
// where it can be.
#include "src/audio.hpp"
#include "src/system_audio.hpp"

#include "support/files.hpp"
#include "support/headless.hpp"
#include "support/pulse_env.hpp"
#include "support/wait.hpp"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <pthread.h>
#include <cstdlib>
#include <filesystem>
#include <new>
#include <optional>
#include <string>
#include <vector>

// The sanitizers bring an operator new and a pthread_mutex_lock of their own; elsewhere these count, on the thread
// that asks, the allocations and the mutex locks made while `allocations_during` or `counting` runs.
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
thread_local std::size_t* lock_count = nullptr;

template <class F>
std::size_t allocations_during(F&& f) {
    std::size_t n = 0;
    allocation_count = &n;
    f();
    allocation_count = nullptr;
    return n;
}

struct Counts {
    std::size_t allocations = 0, locks = 0;
};
template <class F>
Counts counting(F&& f) {
    Counts c;
    allocation_count = &c.allocations;
    lock_count = &c.locks;
    f();
    allocation_count = nullptr;
    lock_count = nullptr;
    return c;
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
// Every std::mutex, and the C libraries' own locks, come through here.
extern "C" int pthread_mutex_lock(pthread_mutex_t* m) {
    using Lock = int (*)(pthread_mutex_t*);
    static const Lock real = reinterpret_cast<Lock>(dlsym(RTLD_NEXT, "pthread_mutex_lock"));
    if (lock_count) ++*lock_count;
    return real(m);
}
#endif

namespace {

using quorvel::PcmBlock;
namespace sa = quorvel::system_audio;

// What the capture thread does per delivery, once the sink's buffers have grown: no copy of the audio of its own,
// no allocation beyond the blocks it hands to the mixer (the levels go to the feed, counted apart).
TEST(CaptureSink, ADeliveryAllocatesNothingButItsBlocks) {
    if (!QUORVEL_COUNTS_ALLOCATIONS) GTEST_SKIP() << "the sanitizers own operator new";
    shell::HeadlessApp app{test_support::fresh_dir("capture")};
    auto [tx, rx] = shell::unbounded_channel<PcmBlock>();
    const std::vector<float> stereo(2 * 480, 0.25f);  // 10 ms at 48 kHz
    for (const bool to_mixer : {false, true}) {
        auto sink =
            quorvel::capture::make_sink(app, sa::kSystemAudio, {2, 48000}, to_mixer ? std::optional(tx) : std::nullopt);
        std::size_t levels = 0;
        sink.on_window = [&](float) { ++levels; };
        const auto deliver = [&](int n) {
            for (int i = 0; i < n; ++i) sink.process(stereo);
        };
        deliver(20);
        levels = 0;
        const std::size_t blocks_before = rx.size();
        const std::size_t allocated = allocations_during([&] { deliver(100); });
        const std::size_t blocks = rx.size() - blocks_before;
        ASSERT_EQ(levels, 20u) << to_mixer;  // one second
        if (!to_mixer) {
            EXPECT_EQ(blocks, 0u);
            EXPECT_EQ(allocated, 0u);
            continue;
        }
        ASSERT_GE(blocks, 45u);  // a block per 1024 frames
        // Each block is a buffer of its own; the channel's queue takes a node now and then.
        EXPECT_LE(allocated, blocks + blocks / 8 + 1) << blocks << " blocks";
    }
}

// The feed sends nothing until the page wants levels and nothing once it no longer does; meanwhile at most one
// event per 50 ms, with each source's loudest window since the last, and none of a source that had none.
TEST(LevelFeed, OnlyWhileWantedAtMostEvery50msTheLoudestWindowOfEachSource) {
    using Clock = std::chrono::steady_clock;
    shell::HeadlessApp app{test_support::fresh_dir("level-feed")};
    auto feed = std::make_shared<quorvel::capture::LevelFeed>(app);
    feed->post("mic", 0.9f, 48000);
    EXPECT_TRUE(app.events().empty()) << "no meter is shown";

    feed->set_wanted(true);
    const auto t0 = Clock::now();
    feed->post("mic", 0.25f, 44100);
    ASSERT_EQ(app.events().size(), 1u) << "the first level goes at once";
    EXPECT_EQ(app.events()[0].payload.dump(), R"({"levels":[{"rms":0.25,"source":"mic","sample_rate":44100}]})");
    // A burst of windows of both sources: however the machine schedules it, no two events within 50 ms, and what
    // each carries is the loudest of what came since the one before.
    for (int i = 0; i < 100; ++i) {
        feed->post("mic", float(i) / 200.0f, 48000);
        feed->post("system", float(99 - i) / 400.0f, 48000);
    }
    ASSERT_TRUE(test_support::wait_until([&] {
        const auto events = app.events_named("audio-level");
        return events.size() >= 2 && [&] {
            float mic = 0, system = 0;
            for (const auto& e : events)
                for (const auto& l : e.payload["levels"])
                    (l["source"] == "mic" ? mic : system) =
                        std::max(l["source"] == "mic" ? mic : system, l["rms"].get<float>());
            return mic == 99.0f / 200.0f && system == 99.0f / 400.0f;
        }();
    })) << "the loudest windows of the burst were never sent";
    const auto events = app.events_named("audio-level");
    EXPECT_LE(events.size(), 2 + std::size_t((Clock::now() - t0) / quorvel::capture::LevelFeed::kPeriod));
    for (const auto& e : events) {
        ASSERT_LE(e.payload["levels"].size(), 2u) << e.payload;
        if (e.payload["levels"].size() == 2) {
            EXPECT_NE(e.payload["levels"][0]["source"], e.payload["levels"][1]["source"]);
        }
    }

    // Unwanted: what waited and what comes are dropped, so the next wanted event holds only what came after.
    feed->set_wanted(false);
    feed->post("mic", 1.0f, 48000);
    feed->set_wanted(true);
    const std::size_t before = app.events_named("audio-level").size();
    feed->post("system", 0.75f, 48000);
    ASSERT_TRUE(test_support::wait_until([&] { return app.events_named("audio-level").size() > before; }));
    EXPECT_EQ(app.events_named("audio-level").back().payload.dump(),
              R"({"levels":[{"rms":0.75,"source":"system","sample_rate":48000}]})");
}

TEST(FrameRing, HandsOverInOrderAcrossTheEndAndRefusesWhatHasNoRoom) {
    quorvel::capture::FrameRing ring(7);  // room for 8
    std::vector<float> out(16);
    const auto pop = [&] { return std::vector<float>(out.begin(), out.begin() + ring.pop(out)); };
    EXPECT_TRUE(ring.push(std::vector<float>{1, 2, 3, 4, 5}));
    EXPECT_EQ(ring.pop(std::span(out).first(3)), 3u);
    EXPECT_TRUE(ring.push(std::vector<float>{6, 7, 8, 9, 10}));  // runs past the end of the buffer
    EXPECT_FALSE(ring.push(std::vector<float>{11, 12})) << "7 held, room for 1";
    EXPECT_TRUE(ring.push(std::vector<float>{11}));
    EXPECT_EQ(pop(), (std::vector<float>{4, 5, 6, 7, 8, 9, 10, 11}));
    EXPECT_EQ(pop(), std::vector<float>{});
    EXPECT_TRUE(ring.push(std::vector<float>(8, 0.5f))) << "all the room once it is read";
}

// A capture layer that hands the frames of the real one on, counting on the sound server's thread what the capture's
// own callback does with each delivery after the first few.
struct CountingCapture : platform::AudioCapture {
    static constexpr int kWarmUp = 10;
    std::shared_ptr<platform::AudioCapture> real;
    std::atomic<int> deliveries{0}, counted{0};
    std::atomic<std::size_t> allocations{0}, locks{0};

    explicit CountingCapture(std::shared_ptr<platform::AudioCapture> r) : real(std::move(r)) {}
    shell::Result<std::vector<platform::InputDevice>> input_devices() override { return real->input_devices(); }
    std::optional<std::string> default_input() override { return real->default_input(); }
    shell::Result<platform::CaptureFormat> format(const platform::CaptureTarget& t) override { return real->format(t); }
    shell::Result<std::unique_ptr<platform::CaptureStream>> open(const platform::CaptureTarget& t,
                                                                 const platform::CaptureFormat& f,
                                                                 platform::FramesCallback frames,
                                                                 platform::EndCallback end) override {
        return real->open(
            t, f,
            [this, frames = std::move(frames)](std::span<const float> in) {
                if (++deliveries <= kWarmUp) return frames(in);
                const Counts c = counting([&] { frames(in); });
                allocations += c.allocations;
                locks += c.locks;
                ++counted;
            },
            std::move(end));
    }
};

// The callback runs on the sound server's real-time thread: it hands each delivery to the capture thread through
// the ring and rings its bell, and neither waits on a lock (the mixer's channel, the page's event queue) nor
// allocates, whatever the capture thread then does with it.
TEST(PulseCallback, TakesNoLockAndAllocatesNothingAfterWarmUp) {
    SKIP_WITHOUT_PULSE();
    if (!QUORVEL_COUNTS_ALLOCATIONS) GTEST_SKIP() << "the sanitizers own operator new and pthread_mutex_lock";
    shell::HeadlessApp app{test_support::fresh_dir("callback")};
    pulse_env::want_levels(app);
    auto [out_tx, mixed] = shell::unbounded_channel<PcmBlock>();
    const auto& out_rx = mixed;  // a name the waits below can capture
    app.state().manage(quorvel::mixer::MixerController::spawn(app, out_tx));
    auto capture = std::make_shared<CountingCapture>(platform::default_audio_capture());
    pulse_env::Capture<quorvel::audio::AudioController, platform::AudioCapture> mic(app, capture);
    pulse_env::Capture<sa::SystemAudioController, platform::AudioCapture> sys(app, capture);
    ASSERT_TRUE(quorvel::audio::start_mic(mic, app, std::nullopt).ok());
    ASSERT_TRUE(sa::start_system_audio(sys, app).ok());
    // Two seconds of both streams past the warm-up, and their levels and blocks made by the capture threads.
    EXPECT_TRUE(test_support::wait_until([&] {
        return capture->counted.load() >= 80 && out_rx.size() > 10 && pulse_env::levels_until_heard(app, "mic", -1) &&
               pulse_env::levels_until_heard(app, "system", -1);
    })) << capture->counted.load()
        << " deliveries counted";
    ASSERT_TRUE(quorvel::audio::stop_mic(mic, app).ok());
    ASSERT_TRUE(sa::stop_system_audio(sys, app).ok());
    EXPECT_TRUE(app.events_named("audio-error").empty());
    EXPECT_EQ(capture->locks.load(), 0u) << "over " << capture->counted.load() << " deliveries";
    EXPECT_EQ(capture->allocations.load(), 0u) << "over " << capture->counted.load() << " deliveries";
}

}  // namespace
