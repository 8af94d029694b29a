/*
 * Sends single values from a sender to a receiver, mostly across threads, and checks how a wait
 * ends when no value comes. Sending consumes the sender and yields the value back only when it
 * could not be delivered. Timed waits run on a manual clock, so no test sleeps for real minutes.
 */
#include "engine/toolkit/oneshot.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

namespace vintrel {
namespace {

TEST(OneShotTest, CarriesOneValueAcrossThreads) {
  auto [sender, receiver] = OneShot<std::string>::open();
  std::thread producer([tx = std::move(sender)]() mutable { (void)std::move(tx).send("answer"); });
  EXPECT_EQ(*receiver.receive(), "answer");
  producer.join();
}

TEST(OneShotTest, ADroppedSenderClosesTheSlot) {
  auto [sender, receiver] = OneShot<int>::open();
  std::thread dropper([tx = std::move(sender)]() mutable { auto gone = std::move(tx); });
  // Holds whether the sender goes away before the wait starts or during it.
  EXPECT_EQ(receiver.receive().error(), RecvError::Closed);
  dropper.join();
}

TEST(OneShotTest, SendingToADroppedReceiverHandsTheValueBack) {
  auto [sender, receiver] = OneShot<int>::open();
  EXPECT_FALSE(sender.is_closed());
  { auto gone = std::move(receiver); }
  EXPECT_TRUE(sender.is_closed());
  EXPECT_EQ(std::move(sender).send(7), 7);
}

TEST(OneShotTest, TimedAndCancelledWaits) {
  ManualClock clock;
  {
    auto [sender, receiver] = OneShot<int>::open();
    Result<int, RecvError> got = 0;
    std::thread waiter([&] { got = receiver.receive_for(clock, std::chrono::minutes(5)); });
    // The clock may move only once the waiter sleeps on it. Advanced earlier, the five minutes
    // would be counted from the new time, and `join` would hang.
    clock.wait_for_sleepers(1);
    clock.advance(std::chrono::minutes(5));
    waiter.join();
    EXPECT_EQ(got.error(), RecvError::TimedOut);
    EXPECT_FALSE(std::move(sender).send(1)) << "the receiver still exists after a time-out";
  }
  {
    CancellationToken cancel;
    auto [sender, receiver] = OneShot<int>::open();
    Result<int, RecvError> got = 0;
    std::thread waiter([&] { got = receiver.receive_for(clock, std::chrono::minutes(5), cancel); });
    clock.wait_for_sleepers(1);
    // The clock stands still in this block and the sender is alive, so only the cancellation can
    // end the wait.
    cancel.cancel();
    waiter.join();
    EXPECT_EQ(got.error(), RecvError::Cancelled);
  }
}

TEST(OneShotTest, ASendRacingTheReceiversDropIsEitherDeliveredOrReturned) {
  for (int round = 0; round < 300; ++round) {
    auto [sender, receiver] = OneShot<int>::open();
    std::optional<int> returned;
    std::thread producer(
        [&, tx = std::move(sender)]() mutable { returned = std::move(tx).send(round); });
    { auto dropped = std::move(receiver); }
    producer.join();
    // Either the value was queued before the drop (and discarded with the receiver), or it came
    // back.
    if (returned) {
      EXPECT_EQ(*returned, round);
    }
  }
}

}  // namespace
}  // namespace vintrel
