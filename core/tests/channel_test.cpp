#include "shell/channel.hpp"
#include "shell/notify.hpp"
#include "shell/runtime.hpp"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>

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
        asio::co_spawn(co_await asio::this_coro::executor, [](asio::cancellation_signal& sig) -> shell::Task<void> {
            asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(5));
            co_await t.async_wait(asio::use_awaitable);
            sig.emit(asio::cancellation_type::all);
        }(sig), asio::detached);
        // A cancelled wait answers operation_aborted and takes nothing from the queue.
        auto [ec, v] = co_await rx.async_recv(asio::bind_cancellation_slot(sig.slot(), asio::as_tuple(asio::use_awaitable)));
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

}  // namespace
