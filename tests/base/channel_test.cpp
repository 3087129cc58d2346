/*
 * Follows a channel through its whole life: queued values come out in order, and each end learns
 * when the other is gone. The receiver drains what is queued before it sees the end, and a sender
 * gets its value back once the receiver is closed. The threaded tests move the sender into a
 * worker, so the channel loses its last sender when that worker ends.
 */
#include "base/channel.hpp"

#include <atomic>
#include <chrono>
#include <gtest/gtest.h>
#include <string>
#include <thread>

using namespace vashtralen;
using namespace std::chrono_literals;

TEST(Channel, UnboundedKeepsOrderAndEndsWhenSendersAreGone) {
    auto [tx, rx] = unbounded_channel<int>();
    auto tx2 = tx;
    for (int i = 0; i < 1000; ++i)
        EXPECT_TRUE(tx.send_ok(i));
    EXPECT_TRUE(tx2.send_ok(1000));
    tx.close();
    for (int i = 0; i <= 1000; ++i)
        EXPECT_EQ(rx.recv(), i);
    TryRecvError err{};
    EXPECT_FALSE(rx.try_recv(&err));
    EXPECT_EQ(err, TryRecvError::Empty); // tx2 is still alive
    tx2.close();
    EXPECT_FALSE(rx.recv().has_value());
    EXPECT_FALSE(rx.try_recv(&err));
    EXPECT_EQ(err, TryRecvError::Disconnected);
}

TEST(Channel, SendFailsOnceTheReceiverIsGoneAndHandsTheValueBack) {
    auto [tx, rx] = unbounded_channel<std::string>();
    rx.close();
    auto back = tx.send("kept");
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, "kept");
}

TEST(Channel, BoundedSendBlocksWhileFull) {
    auto [tx, rx] = bounded_channel<int>(2);
    EXPECT_TRUE(tx.send_ok(1));
    EXPECT_TRUE(tx.send_ok(2));
    std::atomic<bool> third_in{false};
    std::thread producer([&, tx = std::move(tx)]() mutable {
        EXPECT_TRUE(tx.send_ok(3));
        third_in = true;
    });
    // A worker that has not started yet leaves the flag false too, so a slow machine cannot fail
    // the check below.
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(third_in.load());
    // Taking 1 frees one of the two slots for 3; joining before this would wait forever.
    EXPECT_EQ(rx.recv(), 1);
    producer.join();
    EXPECT_TRUE(third_in.load());
    EXPECT_EQ(rx.recv(), 2);
    EXPECT_EQ(rx.recv(), 3);
    // The moved sender died with the worker's closure, so this returns empty instead of blocking.
    EXPECT_FALSE(rx.recv().has_value());
}

TEST(Channel, BlockedSenderIsReleasedWhenTheReceiverGoes) {
    auto [tx, rx] = bounded_channel<int>(1);
    EXPECT_TRUE(tx.send_ok(1));
    std::atomic<int> outcome{0};
    std::thread producer([&, tx = std::move(tx)]() mutable { outcome = tx.send_ok(2) ? 1 : 2; });
    std::this_thread::sleep_for(30ms);
    rx.close();
    producer.join();
    EXPECT_EQ(outcome.load(), 2);
}

TEST(Channel, ReceiveWithTimeoutReturnsEmptyWhenNothingArrives) {
    auto [tx, rx] = unbounded_channel<int>();
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(rx.recv_for(20ms).has_value());
    EXPECT_GE(std::chrono::steady_clock::now() - start, 15ms);
    tx.send_ok(5);
    EXPECT_EQ(rx.recv_for(20ms), 5);
}
