#include "src/mixer.hpp"

#include "shell/headless.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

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

struct MixerFixture : ::testing::Test {
    shell::HeadlessApp app{std::filesystem::temp_directory_path() / "quorvel-mixer-test"};
    std::pair<shell::Sender<PcmBlock>, shell::Receiver<PcmBlock>> out = shell::unbounded_channel<PcmBlock>();
    quorvel::mixer::MixerController mixer = quorvel::mixer::MixerController::spawn(
        app, quorvel::deepgram::DeepgramController{out.first, std::make_shared<quorvel::deepgram::TokenSlot>(), {}});

    // The next mixed block, or nullopt after `timeout`.
    std::optional<PcmBlock> next(std::chrono::milliseconds timeout) {
        const auto end = std::chrono::steady_clock::now() + timeout;
        PcmBlock b;
        while (std::chrono::steady_clock::now() < end) {
            if (out.second.try_recv(b) == shell::Receiver<PcmBlock>::TryStatus::value) return b;
            std::this_thread::sleep_for(1ms);
        }
        return std::nullopt;
    }
};

TEST_F(MixerFixture, ALongBlockLeavesIn800SampleBlocksOnePerTick) {
    mixer.send_system(PcmBlock(2000, 9));
    std::vector<std::size_t> sizes;
    std::vector<std::chrono::steady_clock::time_point> at;
    for (int i = 0; i < 3; ++i) {
        auto b = next(500ms);
        ASSERT_TRUE(b) << "block " << i;
        sizes.push_back(b->size());
        at.push_back(std::chrono::steady_clock::now());
    }
    EXPECT_EQ(sizes, (std::vector<std::size_t>{800, 800, 400}));
    for (int i = 1; i < 3; ++i) EXPECT_GE(at[i] - at[i - 1], 30ms);
    EXPECT_FALSE(next(200ms)) << "empty queues send nothing";
}

TEST_F(MixerFixture, EachSourceWakesAMixerAtRestAndItsBlockLeavesWhole) {
    // The mixer sleeps while both queues are empty; either source must wake it, every time, and the block the
    // other source did not win with must not be lost.
    for (int round = 0; round < 3; ++round) {
        const std::int16_t v = std::int16_t(100 + round);
        if (round == 1) {
            mixer.send_system(PcmBlock(400, v));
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
    ASSERT_TRUE(mixer.mic_tx.send(PcmBlock(800, 1000)));
    mixer.send_system(PcmBlock(800, -1000));
    // Both may land on different ticks; whatever leaves sums to the same total.
    const long expected = 800L * 700 - 800L * 1000;
    long total = 0;
    std::size_t samples = 0;
    // Waits until the whole total has left (a loaded machine may take a while), then for anything extra.
    while (total != expected) {
        auto b = next(5000ms);
        if (!b) break;
        EXPECT_LE(b->size(), 800u);
        for (auto s : *b) total += s;
        samples += b->size();
    }
    EXPECT_EQ(total, expected);
    EXPECT_GE(samples, 800u);
    EXPECT_FALSE(next(200ms)) << "nothing more leaves once both blocks have";
}

}  // namespace
