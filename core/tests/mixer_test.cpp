#include "src/mixer.hpp"

#include "support/files.hpp"
#include "support/headless.hpp"
#include "support/wait.hpp"

#include <gtest/gtest.h>

#include <filesystem>

namespace {

using quorvel::PcmBlock;
using quorvel::mixer::mix_window;
using Queue = std::deque<std::int16_t>;
using namespace std::chrono_literals;

TEST(Mixer, MixWindowArithmetic) {
    struct Case {
        const char* what;
        Queue mic, sys;
        PcmBlock block;
        std::size_t mic_left, sys_left;
    };
    const Case cases[] = {
        {"same position", {1000}, {1000}, {1700}, 0, 0},
        {"0.7 truncated toward zero", {3}, {}, {2}, 0, 0},
        {"negative truncated toward zero", {-3}, {}, {-2}, 0, 0},
        {"most negative microphone", {-32768}, {}, {-22937}, 0, 0},
        {"clamped high", {32767}, {32767}, {32767}, 0, 0},
        {"clamped low", {-32768}, {-32768}, {-32768}, 0, 0},
        {"system at unit gain", {}, {-5, 7}, {-5, 7}, 0, 0},
        {"both empty", {}, {}, {}, 0, 0},
    };
    for (auto c : cases) {
        EXPECT_EQ(mix_window(c.mic, c.sys, 800), c.block) << c.what;
        EXPECT_EQ(c.mic.size(), c.mic_left) << c.what;
        EXPECT_EQ(c.sys.size(), c.sys_left) << c.what;
    }
}

TEST(Mixer, MixWindowTakesAtMost800FromEachAndKeepsTheRest) {
    Queue mic(1000, 100), sys;
    PcmBlock b = mix_window(mic, sys, 800);
    EXPECT_EQ(b, PcmBlock(800, 70));
    EXPECT_EQ(mic.size(), 200u);

    Queue mic2(300, 1000), sys2(900, 10);
    PcmBlock mixed = mix_window(mic2, sys2, 800);
    ASSERT_EQ(mixed.size(), 800u);
    EXPECT_EQ(mixed[0], 710);
    EXPECT_EQ(mixed[299], 710);
    EXPECT_EQ(mixed[300], 10);  // the longer source alone
    EXPECT_EQ(mixed[799], 10);
    EXPECT_TRUE(mic2.empty());
    EXPECT_EQ(sys2.size(), 100u);
}

TEST(Mixer, LateTicksDelayTheScheduleWithoutABurst) {
    const auto due = std::chrono::steady_clock::time_point{} + 10s;
    struct Case {
        std::chrono::microseconds late, next_after_due;
    };
    const Case cases[] = {{0us, 50ms}, {3ms, 50ms}, {5ms, 50ms}, {5001us, 55001us}, {30ms, 80ms}, {400ms, 450ms}};
    for (const auto& c : cases)
        EXPECT_EQ(quorvel::mixer::next_tick(due, due + c.late) - due, c.next_after_due) << c.late.count() << " us late";
}

// Queues of distinct values, so that a sample taken out of place or mixed twice shows.
Queue ramp(std::size_t n, std::int16_t first) {
    Queue q;
    for (std::size_t i = 0; i < n; ++i) q.push_back(static_cast<std::int16_t>(first + static_cast<int>(i % 20000)));
    return q;
}

TEST(Mixer, ATickDrainsABacklogOfMoreThanTwoTicksToAtMostOne) {
    struct Case {
        std::size_t mic, sys;
        std::vector<std::size_t> blocks;
        std::size_t mic_left, sys_left;
    };
    const Case cases[] = {
        {0, 0, {}, 0, 0},
        {1000, 0, {800}, 200, 0},
        {2000, 0, {800}, 1200, 0},
        {2400, 0, {800}, 1600, 0},  // two ticks' worth left: no catching up yet
        {2401, 0, {800, 800, 800}, 1, 0},
        {0, 2401, {800, 800, 800}, 0, 1},
        {5000, 300, {800, 800, 800, 800, 800, 800}, 200, 0},
        {900, 4000, {800, 800, 800, 800}, 0, 800},
        {3000, 3000, {800, 800, 800}, 600, 600},
    };
    for (const auto& c : cases) {
        Queue mic = ramp(c.mic, -9000), sys = ramp(c.sys, 3);
        Queue mic_copy = mic, sys_copy = sys;
        const std::vector<PcmBlock> blocks = quorvel::mixer::mix_tick(mic, sys);
        std::vector<std::size_t> sizes;
        PcmBlock sent, expected;
        for (const auto& b : blocks) {
            sizes.push_back(b.size());
            sent.insert(sent.end(), b.begin(), b.end());
        }
        // Each block is one window of its own, with the arithmetic of a single window.
        for (std::size_t i = 0; i < blocks.size(); ++i) {
            PcmBlock one = mix_window(mic_copy, sys_copy, 800);
            expected.insert(expected.end(), one.begin(), one.end());
        }
        const auto label = std::to_string(c.mic) + " mic, " + std::to_string(c.sys) + " system";
        EXPECT_EQ(sizes, c.blocks) << label;
        EXPECT_EQ(sent, expected) << label;
        EXPECT_EQ(mic.size(), c.mic_left) << label;
        EXPECT_EQ(sys.size(), c.sys_left) << label;
    }
}

// Ten minutes of both sources arriving in 10 ms deliveries while every tick is taken 20 ms late and the runtime
// stalls for two seconds each minute: a stand-in clock drives the schedule and the pure tick.
TEST(Mixer, ASlippedScheduleKeepsTheSentAudioWithinASecondOfTheSound) {
    using Clock = std::chrono::steady_clock;
    const Clock::time_point start{};
    Queue mic, sys;
    std::size_t arrived = 0, sent = 0, worst_backlog = 0;
    Clock::time_point due = start, delivered = start, stall = start + 60s;
    while (due - start < 10min) {
        const bool stalled = due >= stall;
        if (stalled) stall += 60s;
        const Clock::time_point taken = due + (stalled ? 2s : 20ms);
        for (; delivered + 10ms <= taken; delivered += 10ms) {
            mic.insert(mic.end(), 160, 1000);
            sys.insert(sys.end(), 160, 10);
            arrived += 160;
        }
        for (const auto& b : quorvel::mixer::mix_tick(mic, sys)) {
            ASSERT_LE(b.size(), 800u);
            ASSERT_EQ(b.front(), 710);
            sent += b.size();
        }
        worst_backlog = std::max({worst_backlog, mic.size(), sys.size()});
        due = quorvel::mixer::next_tick(due, taken);
    }
    EXPECT_GT(arrived, 9'000'000u);
    EXPECT_LE(arrived - sent, 16000u) << "the sent audio lags the sound by " << (arrived - sent) / 16 << " ms";
    EXPECT_LE(worst_backlog, 1600u) << "most samples left queued after a tick";
}

struct MixerFixture : ::testing::Test {
    shell::HeadlessApp app{test_support::fresh_dir("mixer")};
    std::pair<shell::Sender<PcmBlock>, shell::Receiver<PcmBlock>> out = shell::unbounded_channel<PcmBlock>();
    quorvel::mixer::MixerController mixer = quorvel::mixer::MixerController::spawn(app, out.first);

    // The next mixed block, or nullopt after `timeout`.
    std::optional<PcmBlock> next(std::chrono::milliseconds timeout) {
        PcmBlock b;
        const bool came = test_support::wait_until(
            [&] { return out.second.try_recv(b) == shell::Receiver<PcmBlock>::TryStatus::value; }, timeout, 1ms);
        return came ? std::optional<PcmBlock>(std::move(b)) : std::nullopt;
    }
};

TEST_F(MixerFixture, ALongBlockLeavesIn800SampleBlocksOnePerTick) {
    const auto sent = std::chrono::steady_clock::now();
    ASSERT_TRUE(mixer.sys_tx.send(PcmBlock(2000, 9)));
    std::vector<std::size_t> sizes;
    for (int i = 0; i < 3; ++i) {
        auto b = next(test_support::kPatience);
        ASSERT_TRUE(b) << "block " << i;
        sizes.push_back(b->size());
    }
    EXPECT_EQ(sizes, (std::vector<std::size_t>{800, 800, 400}));
    // Three blocks take three ticks, so the last leaves two whole intervals after the first tick at the earliest.
    // A loaded machine only delays the blocks (and this reading), so the bound holds under any load, unlike the
    // gap between two readings, which a late first reading shrinks.
    EXPECT_GE(std::chrono::steady_clock::now() - sent, 90ms);
    EXPECT_FALSE(next(200ms)) << "empty queues send nothing";
}

TEST_F(MixerFixture, EachSourceWakesAMixerAtRestAndItsBlockLeavesWhole) {
    // The mixer sleeps while both queues are empty; either source must wake it, every time, and the block the
    // other source did not win with must not be lost.
    for (int round = 0; round < 3; ++round) {
        const std::int16_t v = std::int16_t(100 + round);
        if (round == 1) {
            ASSERT_TRUE(mixer.sys_tx.send(PcmBlock(400, v)));
        } else {
            ASSERT_TRUE(mixer.mic_tx.send(PcmBlock(400, std::int16_t(v * 10))));
        }
        auto b = next(5000ms);
        ASSERT_TRUE(b) << "round " << round;
        EXPECT_EQ(*b, PcmBlock(400, round == 1 ? v : std::int16_t(v * 10 * 0.7f))) << "round " << round;
        EXPECT_FALSE(next(200ms)) << "round " << round;
    }
}

TEST_F(MixerFixture, BothSourcesMeetByPositionInTheQueues) {
    // Both blocks wait in their channels before a mixer starts, so its first tick takes both: every sample of one
    // source meets the sample at the same position of the other, and no two samples are alike.
    auto [mic_tx, mic_rx] = shell::unbounded_channel<PcmBlock>();
    auto [sys_tx, sys_rx] = shell::unbounded_channel<PcmBlock>();
    PcmBlock mic(1000), sys(900);
    for (std::size_t i = 0; i < mic.size(); ++i) mic[i] = static_cast<std::int16_t>(3 * i + 1);
    for (std::size_t i = 0; i < sys.size(); ++i) sys[i] = static_cast<std::int16_t>(-7 * static_cast<int>(i) - 5);
    ASSERT_TRUE(mic_tx.send(mic));
    ASSERT_TRUE(sys_tx.send(sys));
    app.runtime().spawn(quorvel::mixer::mixer_loop(std::move(mic_rx), std::move(sys_rx), out.first));

    // Position i of the mixed stream: 0.7 x microphone sample i plus system sample i, where each has one.
    const auto mixed = [&](std::size_t from, std::size_t to) {
        PcmBlock b;
        for (std::size_t i = from; i < to; ++i)
            b.push_back(static_cast<std::int16_t>((i < mic.size() ? static_cast<float>(mic[i]) * 0.7f : 0.0f) +
                                                  (i < sys.size() ? static_cast<float>(sys[i]) : 0.0f)));
        return b;
    };
    auto first = next(test_support::kPatience);
    ASSERT_TRUE(first);
    EXPECT_EQ(*first, mixed(0, 800));
    // The next tick: 100 more of both, then the microphone's last 100 alone.
    auto second = next(test_support::kPatience);
    ASSERT_TRUE(second);
    EXPECT_EQ(*second, mixed(800, 1000));
    EXPECT_FALSE(next(200ms)) << "nothing more leaves once both blocks have";
}

}  // namespace
