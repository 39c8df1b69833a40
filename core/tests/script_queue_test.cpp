#include "shell/script_queue.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

using shell::OJson;
using shell::ScriptQueue;

namespace {
struct View {};
// What every script of the queue is: a call of the bridge with the list of items.
const std::string kHead = "window.__shell&&window.__shell.__deliver([", kTail = "]);";
}  // namespace

TEST(ScriptQueue, ItemsQueuedBeforeATurnGoToEachViewInOneScriptInOrder) {
    View a, b, closed;
    ScriptQueue<View> q;
    std::vector<View*> views{&a, &b};
    EXPECT_TRUE(q.push(nullptr, "e1"));  // the first push asks for a turn...
    EXPECT_FALSE(q.push(&b, "r1"));      // ...later ones ride on it
    EXPECT_FALSE(q.push(nullptr, "e2"));
    EXPECT_FALSE(q.push(&a, "r2"));
    EXPECT_FALSE(q.push(&closed, "r3"));  // its window is gone by the turn
    EXPECT_FALSE(q.push(nullptr, "e3"));
    const auto got = q.take(views);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].first, &a);
    EXPECT_EQ(got[0].second, "window.__shell&&window.__shell.__deliver([e1,e2,r2,e3]);");
    EXPECT_EQ(got[1].first, &b);
    EXPECT_EQ(got[1].second, "window.__shell&&window.__shell.__deliver([e1,r1,e2,e3]);");

    // Taken, the queue asks for a turn again; a view with nothing queued is left out.
    EXPECT_TRUE(q.take(views).empty());
    EXPECT_TRUE(q.push(&b, "r4"));
    const auto next = q.take(views);
    ASSERT_EQ(next.size(), 1u);
    EXPECT_EQ(next[0].first, &b);
    EXPECT_EQ(next[0].second, "window.__shell&&window.__shell.__deliver([r4]);");
}

TEST(ScriptQueue, AReplyReachesOnlyTheDocumentThatMadeTheCall) {
    View a, b;
    ScriptQueue<View> q;
    std::vector<View*> views{&a, &b};
    const auto first_of_a = q.document(&a);
    const auto first_of_b = q.document(&b);
    (void)q.push_reply(&a, first_of_a, "r-queued");  // answered before a's document goes, not yet taken
    q.document_gone(&a);
    EXPECT_NE(q.document(&a), first_of_a);
    EXPECT_EQ(q.document(&b), first_of_b);  // b keeps its document
    const auto second_of_a = q.document(&a);
    (void)q.push(nullptr, "e1");                   // events reach whatever document is there
    (void)q.push_reply(&a, first_of_a, "r-late");  // answered after the document went
    (void)q.push_reply(&a, second_of_a, "r-new");  // the next document's own call
    (void)q.push_reply(&b, first_of_b, "r-b");
    auto got = q.take(views);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].second, kHead + "e1,r-new" + kTail);
    EXPECT_EQ(got[1].second, kHead + "e1,r-b" + kTail);

    // Gone twice (a reload, then its web process dies): only the latest document's replies arrive.
    q.document_gone(&a);
    (void)q.push_reply(&a, second_of_a, "r-second");
    (void)q.push_reply(&a, q.document(&a), "r-third");
    got = q.take(views);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].second, kHead + "r-third" + kTail);
}

namespace {
// How deep brackets nest in a script outside its string literals: what the page's script parser has to descend.
int nesting_outside_strings(const std::string& script) {
    int depth = 0, deepest = 0;
    bool in_string = false;
    for (std::size_t i = 0; i < script.size(); ++i) {
        const char c = script[i];
        if (in_string) {
            if (c == '\\') ++i;
            else if (c == '"') in_string = false;
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{' || c == '(') {
            deepest = std::max(deepest, ++depth);
        } else if (c == ']' || c == '}' || c == ')') {
            --depth;
        }
    }
    return depth == 0 ? deepest : -1;
}
}  // namespace

TEST(ScriptQueue, EachPayloadTravelsAsTextOfItsOwnSoNoneCanSpoilTheScriptOrAnotherItem) {
    OJson deep = OJson::array();
    for (int i = 0; i < 6000; ++i) deep = OJson::array({std::move(deep)});
    struct Case {
        const char* what;
        std::string item;
        OJson expected;  // the item as the bridge reads it, its payload text parsed
    };
    const Case cases[] = {
        {"a reply", shell::page_item::reply(7, true, OJson{{"a", 1}}), OJson::array({"r", 7, true, {{"a", 1}}})},
        {"a failed call", shell::page_item::reply(8, false, OJson("Command x not found")),
         OJson::array({"r", 8, false, "Command x not found"})},
        {"an event nested 6,000 deep", shell::page_item::event("deep", deep), OJson::array({"e", "deep", deep})},
        {"text that is no UTF-8", shell::page_item::event("bytes", OJson(std::string("a\xff\"];b"))),
         OJson::array({"e", "bytes", "a\xef\xbf\xbd\"];b"})},
        {"a reply after them", shell::page_item::reply(9, true, nullptr), OJson::array({"r", 9, true, nullptr})},
    };
    View v;
    ScriptQueue<View> q;
    for (const auto& c : cases) (void)q.push(&v, c.item);
    std::vector<View*> views{&v};
    const auto got = q.take(views);
    ASSERT_EQ(got.size(), 1u);
    const std::string& script = got[0].second;
    // The script is a call with one list of flat items, whatever the payloads hold.
    EXPECT_EQ(nesting_outside_strings(script), 3);
    ASSERT_TRUE(script.starts_with(kHead) && script.ends_with(kTail)) << script.substr(0, 200);
    const OJson items =
        OJson::parse("[" + script.substr(kHead.size(), script.size() - kHead.size() - kTail.size()) + "]");
    ASSERT_EQ(items.size(), std::size(cases));
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const auto& item = items[i];
        ASSERT_TRUE(item.is_array() && item.back().is_string()) << cases[i].what;
        OJson read = item;
        read.back() = OJson::parse(item.back().get<std::string>());
        EXPECT_EQ(read, cases[i].expected) << cases[i].what;
    }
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
                for (auto& [view, script] : q.take(views)) {
                    // The items, one a line.
                    std::string items = script.substr(kHead.size(), script.size() - kHead.size() - kTail.size());
                    std::replace(items.begin(), items.end(), ',', '\n');
                    all += items + "\n";
                }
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
    // Every item once, and each thread's in the order it pushed them.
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
