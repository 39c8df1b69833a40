#include "shell/script_queue.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

using shell::ScriptQueue;

namespace {
struct View {};
}  // namespace

TEST(ScriptQueue, ScriptsQueuedBeforeATurnGoToEachViewInOneJoinedScriptInOrder) {
    View a, b, closed;
    ScriptQueue<View> q;
    std::vector<View*> views{&a, &b};
    EXPECT_TRUE(q.push(nullptr, "e1;"));  // the first push asks for a turn...
    EXPECT_FALSE(q.push(&b, "r1;"));      // ...later ones ride on it
    EXPECT_FALSE(q.push(nullptr, "e2;"));
    EXPECT_FALSE(q.push(&a, "r2;"));
    EXPECT_FALSE(q.push(&closed, "r3;"));  // its window is gone by the turn
    EXPECT_FALSE(q.push(nullptr, "e3;"));
    const auto got = q.take(views);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].first, &a);
    EXPECT_EQ(got[0].second, "e1;\ne2;\nr2;\ne3;");
    EXPECT_EQ(got[1].first, &b);
    EXPECT_EQ(got[1].second, "e1;\nr1;\ne2;\ne3;");

    // Taken, the queue asks for a turn again; a view with nothing queued is left out.
    EXPECT_TRUE(q.take(views).empty());
    EXPECT_TRUE(q.push(&b, "r4;"));
    const auto next = q.take(views);
    ASSERT_EQ(next.size(), 1u);
    EXPECT_EQ(next[0].first, &b);
    EXPECT_EQ(next[0].second, "r4;");
}

TEST(ScriptQueue, PushesFromManyThreadsAskForOneTurnPerBatchAndLoseNothing) {
    View v;
    ScriptQueue<View> q;
    std::vector<View*> views{&v};
    constexpr int kThreads = 4, kEach = 2000;
    std::atomic<int> turns_asked{0};
    std::atomic<bool> done{false};
    std::string all;
    int turns_taken = 0;
    std::thread taker([&] {
        // The main loop: takes whenever a turn was asked for.
        while (!done.load() || turns_taken < turns_asked.load()) {
            if (turns_taken < turns_asked.load()) {
                ++turns_taken;
                for (auto& [view, joined] : q.take(views)) all += joined + "\n";
            } else {
                std::this_thread::yield();
            }
        }
    });
    std::vector<std::thread> senders;
    for (int t = 0; t < kThreads; ++t)
        senders.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i)
                if (q.push(nullptr, std::to_string(t) + ":" + std::to_string(i))) turns_asked.fetch_add(1);
        });
    for (auto& s : senders) s.join();
    done = true;
    taker.join();
    EXPECT_TRUE(q.take(views).empty());
    // Every script once, and each thread's in the order it pushed them.
    std::vector<int> next(kThreads, 0);
    std::size_t start = 0, count = 0;
    while (start < all.size()) {
        const auto end = all.find('\n', start);
        const std::string line = all.substr(start, end - start);
        start = end + 1;
        if (line.empty()) continue;
        const int t = std::stoi(line.substr(0, line.find(':')));
        const int i = std::stoi(line.substr(line.find(':') + 1));
        EXPECT_EQ(i, next[t]) << line;
        next[t] = i + 1;
        ++count;
    }
    EXPECT_EQ(count, std::size_t(kThreads * kEach));
}
