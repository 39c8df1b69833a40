#include "shell/channel.hpp"
#include "shell/notify.hpp"
#include "shell/runtime.hpp"

#include "support/wait.hpp"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include <pthread.h>

#include <atomic>
#include <future>
#include <thread>

namespace {

namespace asio = boost::asio;

TEST(Channel, KeepsOrderAcrossThreadsAndClosesWhenSendersAreGone) {
    auto [tx, rx] = shell::unbounded_channel<int>();
    std::thread producer([tx = std::move(tx)] {
        for (int i = 0; i < 1000; ++i) ASSERT_TRUE(tx.send(i));
    });
    for (int i = 0; i < 1000; ++i) EXPECT_EQ(rx.recv(), i);
    producer.join();
    EXPECT_EQ(rx.recv(), std::nullopt);
}

TEST(Channel, BothEndsCountWhatIsQueued) {
    auto [tx, rx] = shell::unbounded_channel<int>();
    ASSERT_TRUE(tx.send(1));
    ASSERT_TRUE(tx.send(2));
    EXPECT_EQ(tx.size(), 2u);
    EXPECT_EQ(rx.size(), 2u);
    EXPECT_EQ(rx.recv(), 1);
    EXPECT_EQ(tx.size(), 1u);
    EXPECT_EQ(shell::Sender<int>{}.size(), 0u);
}

TEST(Channel, SendAfterReceiverIsGoneDropsTheValue) {
    auto [tx, rx] = shell::unbounded_channel<int>();
    { auto gone = std::move(rx); }
    EXPECT_FALSE(tx.send(1));
}

TEST(Channel, AsyncReceiveWaitsAndCancellationConsumesNothing) {
    shell::Runtime rt(1, 1);
    auto [tx, rx] = shell::unbounded_channel<int>();
    std::promise<std::vector<int>> done;
    std::promise<void> cancelled;
    rt.spawn([](shell::Receiver<int>& rx, std::promise<std::vector<int>>& done,
                std::promise<void>& cancelled) -> shell::Task<void> {
        std::vector<int> got;
        asio::cancellation_signal sig;
        // One event thread: the canceller below runs on the same thread as this wait, as Asio requires.
        asio::co_spawn(
            co_await asio::this_coro::executor,
            [](asio::cancellation_signal& sig) -> shell::Task<void> {
                asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(5));
                co_await t.async_wait(asio::use_awaitable);
                sig.emit(asio::cancellation_type::all);
            }(sig),
            asio::detached);
        // A cancelled wait answers operation_aborted and takes nothing from the queue.
        auto [ec, v] =
            co_await rx.async_recv(asio::bind_cancellation_slot(sig.slot(), asio::as_tuple(asio::use_awaitable)));
        got.push_back(ec == asio::error::operation_aborted ? -1 : 0);
        cancelled.set_value();
        for (;;) {
            auto [ec2, v2] = co_await rx.async_recv(asio::as_tuple(asio::use_awaitable));
            if (!v2) break;
            got.push_back(*v2);
        }
        done.set_value(got);
    }(rx, done, cancelled));
    cancelled.get_future().wait();
    tx.send(1);
    tx.send(2);
    { auto gone = std::move(tx); }
    EXPECT_EQ(done.get_future().get(), (std::vector<int>{-1, 1, 2}));
}

TEST(Notify, StoresOnePermitWhenNobodyWaits) {
    shell::Notify n;
    n.notify_one();
    n.notify_one();
    EXPECT_TRUE(n.try_take());
    EXPECT_FALSE(n.try_take());
}

// Like a task waiting on a timer or socket, a task still waiting on a channel or a Notify when its io_context goes
// is destroyed with it: its locals are destroyed, nothing is later posted into the dead context, and the channel
// and the Notify, which outlive it, keep nothing of its strand (run under the sanitizers, that would be a use after
// free when they go).
TEST(Runtime, TasksWaitingOnAChannelOrANotifyEndWithTheirContext) {
    auto [tx, rx] = shell::unbounded_channel<int>();
    shell::Notify notify;
    auto receiver_local = std::make_shared<int>(0);
    auto waiter_local = std::make_shared<int>(0);
    const std::weak_ptr<int> receiver_frame = receiver_local, waiter_frame = waiter_local;
    {
        asio::io_context io;
        auto strand = asio::make_strand(io);
        ASSERT_TRUE(tx.send(0));
        asio::co_spawn(
            strand,
            [](shell::Receiver<int> rx, std::shared_ptr<int>) -> shell::Task<void> {
                auto [ec, first] = co_await rx.async_recv(asio::as_tuple(asio::use_awaitable));
                EXPECT_EQ(first, 0);
                co_await rx.async_recv(asio::use_awaitable);
                ADD_FAILURE() << "the second receive completed";
            }(std::move(rx), std::move(receiver_local)),
            asio::detached);
        asio::co_spawn(
            strand,
            [](shell::Notify n, std::shared_ptr<int>) -> shell::Task<void> {
                co_await n.async_wait(asio::use_awaitable);
                ADD_FAILURE() << "the wait completed";
            }(notify, std::move(waiter_local)),
            asio::detached);
        io.poll();
        ASSERT_FALSE(receiver_frame.expired() || waiter_frame.expired()) << "both tasks are parked";
    }
    EXPECT_TRUE(receiver_frame.expired());
    EXPECT_TRUE(waiter_frame.expired());
    EXPECT_FALSE(tx.send(1)) << "the receiver went with its task";
    notify.notify_one();
    EXPECT_TRUE(notify.try_take()) << "nobody waits any more";
}

TEST(Runtime, BlockingWorkResumesTheTaskWithItsResult) {
    shell::Runtime rt(1, 1);
    std::promise<std::pair<int, std::thread::id>> done;
    rt.spawn([](shell::Runtime& rt, std::promise<std::pair<int, std::thread::id>>& done) -> shell::Task<void> {
        auto id = std::this_thread::get_id();
        std::thread::id worker;
        int v = co_await rt.blocking([&] {
            worker = std::this_thread::get_id();
            return 42;
        });
        EXPECT_NE(worker, id);
        done.set_value({v, std::this_thread::get_id()});
    }(rt, done));
    EXPECT_EQ(done.get_future().get().first, 42);
}

// Every thread started from here on asks for a stack larger than the address space: the system refuses to make it.
void refuse_new_threads() {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    ASSERT_EQ(pthread_attr_setstacksize(&attr, std::size_t{1} << 50), 0);
    ASSERT_EQ(pthread_setattr_default_np(&attr), 0);
    pthread_attr_destroy(&attr);
}

shell::Task<void> peer_call(shell::Runtime& rt, std::atomic<bool>& done) {
    done = co_await rt.on_peer_pool(
        std::chrono::seconds(10), [](std::chrono::milliseconds) { return true; }, false);
}

TEST(Runtime, APeerPoolThreadThatCannotBeMadeStopsTheProcessWithTheReason) {
    EXPECT_DEATH(
        {
            shell::Runtime rt(1, 1);
            std::atomic<bool> done{false};
            refuse_new_threads();
            rt.spawn(peer_call(rt, done));
            // A call that completed as if its work had run fails the test, as an end without the reason does.
            (void)test_support::wait_until([&] { return done.load(); });
        },
        "failed to spawn thread: ");
    // The same call where threads can be made completes.
    shell::Runtime rt(1, 1);
    std::atomic<bool> done{false};
    rt.spawn(peer_call(rt, done));
    EXPECT_TRUE(test_support::wait_until([&] { return done.load(); }));
}

}  // namespace
