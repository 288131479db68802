/*
 * Exercises the channel from both ends: items pass from senders to one receiver in order, and each
 * end learns when the other is gone. A channel closes for the receiver only when no sender is left
 * and the queue is empty, while a send fails as soon as the receiver is gone. Blocking calls run
 * on a second thread through std::async, so a test can act while they wait and check with a time
 * limit that they end.
 */
#include "utils/channel.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>

namespace quorvy {
namespace {

using namespace std::chrono_literals;

// A limit for waits that should end promptly. A passing test does not use it up; it only keeps a
// broken wake-up from hanging the run.
constexpr auto kUpperBound = 10s;
// Long enough for a send that wrongly does not block to have finished.
constexpr auto kStillBlocked = 50ms;

TEST(Channel, ClosesWhenTheLastSenderIsGoneAfterDraining) {
    auto [tx, rx] = make_channel<std::string>();
    // A copy of the sender counts as a second sender, so the channel must outlive the first one.
    auto second = std::make_unique<Sender<std::string>>(tx);
    ASSERT_TRUE(tx.send("a"));
    { auto gone = std::move(tx); }  // a moved-from sender must not count twice

    EXPECT_EQ(rx.recv(), "a");
    EXPECT_FALSE(rx.recv_for(10ms).has_value());  // one sender left: a timeout, not closed
    EXPECT_FALSE(rx.is_closed());

    ASSERT_TRUE(second->send("b"));
    second.reset();
    EXPECT_FALSE(rx.is_closed());  // "b" is still queued
    EXPECT_EQ(rx.recv(), "b");
    EXPECT_TRUE(rx.is_closed());
    EXPECT_FALSE(rx.recv().has_value());
}

TEST(Channel, LastSenderLeavingWakesAWaitingReceiver) {
    auto [tx, rx] = make_channel<int>();
    auto received = std::async(std::launch::async, [&rx] { return rx.recv(); });
    { auto gone = std::move(tx); }
    ASSERT_EQ(received.wait_for(kUpperBound), std::future_status::ready);
    EXPECT_FALSE(received.get().has_value());
}

TEST(Channel, SendFailsOnceTheReceiverIsGone) {
    // Capacity 0 is this test's own mark for the unbounded kind, so both kinds go through the same
    // steps.
    for (const std::size_t capacity : {0u, 1u}) {
        SCOPED_TRACE(capacity);
        auto ends = capacity == 0 ? make_channel<int>() : make_bounded_channel<int>(capacity);
        Sender<int> tx = ends.sender;
        EXPECT_FALSE(tx.is_closed());
        { auto gone = std::move(ends.receiver); }
        EXPECT_TRUE(tx.is_closed());
        EXPECT_FALSE(tx.send(1));
    }
    // A default-made sender belongs to no channel, and sending on it fails instead of crashing.
    EXPECT_FALSE(Sender<int>{}.send(1));
}

TEST(Channel, BoundedSendBlocksWhileFullAndResumesWhenRoomIsFreed) {
    auto [tx, rx] = make_bounded_channel<int>(2);
    ASSERT_TRUE(tx.send(1));
    ASSERT_TRUE(tx.send(2));
    auto sent = std::async(std::launch::async, [&tx] { return tx.send(3); });
    EXPECT_EQ(sent.wait_for(kStillBlocked), std::future_status::timeout);

    // Taking 1 leaves one item in a queue of two, which is the room the blocked send of 3 needs.
    // The order 2, 3 afterwards shows that the waiting item joined at the back.
    EXPECT_EQ(rx.recv(), 1);
    ASSERT_EQ(sent.wait_for(kUpperBound), std::future_status::ready);
    EXPECT_TRUE(sent.get());
    EXPECT_EQ(rx.try_recv(), 2);
    EXPECT_EQ(rx.try_recv(), 3);
    EXPECT_FALSE(rx.try_recv().has_value());
}

TEST(Channel, BlockedSendEndsOnStopOrWhenTheReceiverLeaves) {
    auto [tx, rx] = make_bounded_channel<int>(1);
    ASSERT_TRUE(tx.send(1));

    std::stop_source source;
    auto stopped = std::async(std::launch::async, [&] { return tx.send(2, source.get_token()); });
    // The stop may arrive before or after the send begins to wait. Both orders must give false, so
    // the test needs no delay.
    source.request_stop();
    ASSERT_EQ(stopped.wait_for(kUpperBound), std::future_status::ready);
    EXPECT_FALSE(stopped.get());

    // The stopped send left nothing behind and item 1 still fills the only slot, so this send can
    // end only because the receiver leaves.
    auto orphaned = std::async(std::launch::async, [&tx] { return tx.send(3); });
    { auto gone = std::move(rx); }
    ASSERT_EQ(orphaned.wait_for(kUpperBound), std::future_status::ready);
    EXPECT_FALSE(orphaned.get());
}

TEST(Channel, StopEndsAWaitingReceive) {
    auto [tx, rx] = make_channel<int>();
    std::stop_source source;
    auto received = std::async(std::launch::async, [&] { return rx.recv(source.get_token()); });
    source.request_stop();
    ASSERT_EQ(received.wait_for(kUpperBound), std::future_status::ready);
    EXPECT_FALSE(received.get().has_value());

    ASSERT_TRUE(tx.send(1));
    // A requested stop wins over a queued item, and the item is not consumed by the failed call.
    EXPECT_FALSE(rx.recv(source.get_token()).has_value());  // already stopped: at once
    EXPECT_EQ(rx.recv_for(0ms), 1);                         // the item stays queued
}

TEST(Channel, ItemsArriveInOrderAcrossThreads) {
    auto [tx, rx] = make_bounded_channel<int>(4);
    // Far more items than the four slots, so the queue cannot hold them all and the producer
    // depends on the receiver making room.
    constexpr int kCount = 1000;
    auto producer = std::async(std::launch::async, [tx = std::move(tx)]() mutable {
        // Owned here so the channel closes when the loop ends, not when the future is dropped.
        Sender<int> sender = std::move(tx);
        for (int i = 0; i < kCount; ++i) {
            if (!sender.send(i)) return false;
        }
        return true;
    });
    int expected = 0;
    // Ends when recv() gives nothing, which needs the producer's sender to be gone. The count
    // checked after the loop then shows that no item was lost before the close.
    while (auto item = rx.recv()) {
        ASSERT_EQ(*item, expected);
        ++expected;
    }
    EXPECT_EQ(expected, kCount);
    EXPECT_TRUE(producer.get());
}

}  // namespace
}  // namespace quorvy
