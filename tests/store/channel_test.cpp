/*
 * Drives a BoundedChannel<int> from two threads to pin down when a waiting receiver wakes.
 * Lingering runs recv_lingering on its own thread and records the value that wait returned. Tests
 * add values with wake=false, which should not end such a wait, and call settle() to give a wrong
 * wake-up time to show. result() joins the thread before reading what it got. Each channel holds
 * 16 values, more than any test sends.
 */
#include "store/channel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <thread>

namespace cw::store {
namespace {

using std::chrono::steady_clock;

/// A receiver lingering on another thread, with what its wait gave once it ended.
class Lingering {
  public:
    // Members are built in declaration order, so thread_ comes last and its lambda starts only
    // once got_ and done_ exist. The channel is captured by reference and must outlive this
    // object.
    Lingering(BoundedChannel<int>& channel, steady_clock::time_point until, std::size_t enough)
        : thread_([&, until, enough] {
              got_ = channel.recv_lingering(until, enough);
              done_ = true;
          }) {}
    ~Lingering() {
        if (thread_.joinable()) thread_.join();
    }
    bool done() const { return done_.load(); }
    // Call this once: the join makes the thread's write to got_ visible here, and it leaves
    // nothing for the destructor to join.
    std::optional<int> result() {
        thread_.join();
        return got_;
    }

  private:
    std::optional<int> got_;
    std::atomic<bool> done_ = false;
    std::thread thread_;
};

/// Gives a receiver that was wrongly woken the time to show it.
void settle() {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

// A lambda, so each call gives an hour from that moment; a deadline that far off never fires
// during a test.
const auto kNever = [] { return steady_clock::now() + std::chrono::hours(1); };

TEST(BoundedChannel, ALingeringReceiverSleepsThroughValuesThatDoNotWakeIt) {
    BoundedChannel<int> channel(16);
    Lingering receiver(channel, kNever(), 3);
    settle();
    // Two values, fewer than the count of 3 and sent without waking, must leave the receiver
    // asleep.
    for (int value : {1, 2}) {
        ASSERT_EQ(channel.try_send(value, /*wake=*/false), BoundedChannel<int>::TrySend::Sent);
        settle();
        EXPECT_FALSE(receiver.done()) << value;
    }
    // The first that wakes it ends the wait, and the values come in their order.
    int third = 3;
    // This value both wakes the receiver and brings the count to 3. The receiver takes the oldest
    // value and leaves 2 and 3 queued.
    ASSERT_EQ(channel.try_send(third), BoundedChannel<int>::TrySend::Sent);
    EXPECT_EQ(receiver.result(), 1);
    EXPECT_EQ(channel.try_recv(), 2);
    EXPECT_EQ(channel.try_recv(), 3);
}

TEST(BoundedChannel, ALingeringReceiverWakesForEnoughValuesTheEndOrItsDeadline) {
    {
        SCOPED_TRACE("enough values");
        BoundedChannel<int> channel(16);
        Lingering receiver(channel, kNever(), 3);
        // Three sends without a wake reach enough=3, and that alone ends the wait.
        for (int value = 1; value <= 3; ++value) ASSERT_TRUE(channel.send(value, /*wake=*/false));
        EXPECT_EQ(receiver.result(), 1);
    }
    {
        SCOPED_TRACE("a value awaited in line");
        BoundedChannel<int> channel(16);
        Lingering receiver(channel, kNever(), 3);
        int value = 7;
        ASSERT_TRUE(channel.send_in_line(value));
        EXPECT_EQ(receiver.result(), 7);
    }
    {
        SCOPED_TRACE("the senders gone");
        BoundedChannel<int> channel(16);
        Lingering receiver(channel, kNever(), 3);
        settle();
        channel.close_senders();
        EXPECT_EQ(receiver.result(), std::nullopt);
    }
    {
        SCOPED_TRACE("the deadline, with a value that did not wake it");
        BoundedChannel<int> channel(16);
        // When the 100 ms deadline passes, the receiver returns the value that was queued without
        // a wake, not nothing.
        Lingering receiver(channel, steady_clock::now() + std::chrono::milliseconds(100), 3);
        int value = 4;
        ASSERT_EQ(channel.try_send(value, /*wake=*/false), BoundedChannel<int>::TrySend::Sent);
        EXPECT_EQ(receiver.result(), 4);
    }
    {
        SCOPED_TRACE("the deadline, with nothing");
        BoundedChannel<int> channel(16);
        Lingering receiver(channel, steady_clock::now() + std::chrono::milliseconds(20), 3);
        EXPECT_EQ(receiver.result(), std::nullopt);
    }
    {
        SCOPED_TRACE("a value queued before");
        BoundedChannel<int> channel(16);
        ASSERT_TRUE(channel.send(5, /*wake=*/false));
        // Started after the send, the receiver returns at once with the value already queued.
        Lingering receiver(channel, kNever(), 3);
        EXPECT_EQ(receiver.result(), 5);
    }
}

TEST(BoundedChannel, AReceiverWaitingForAnyValueIsWokenByOneThatDoesNotWakeALingeringOne) {
    // Plain recv, spinning or not, and recv_until are both woken by a send with wake=false, unlike
    // a lingering receiver.
    for (const bool spin : {true, false}) {
        BoundedChannel<int> channel(16);
        std::optional<int> got;
        std::thread receiver([&] { got = channel.recv(spin); });
        settle();
        ASSERT_TRUE(channel.send(9, /*wake=*/false));
        receiver.join();
        EXPECT_EQ(got, 9) << spin;
        // Starts true so the check below shows that recv_until cleared it.
        bool timed_out = true;
        std::thread until([&] { got = channel.recv_until(kNever(), timed_out); });
        settle();
        ASSERT_TRUE(channel.send(10, /*wake=*/false));
        until.join();
        EXPECT_EQ(got, 10);
        EXPECT_FALSE(timed_out);
    }
}

}  // namespace
}  // namespace cw::store
