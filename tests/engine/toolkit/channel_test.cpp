/*
 * Checks a channel whose senders can be copied and which has one receiving end: order, closing,
 * timeouts, cancellation and the races between them. send returns an empty optional on success and
 * hands the value back on failure, while receives return either a value or a RecvError. Timed
 * waits use a ManualClock, so a test first waits until the receiver is asleep and only then
 * advances time or acts.
 */
#include "engine/toolkit/channel.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace vintrel {
namespace {

using std::chrono::seconds;

TEST(ChannelTest, DeliversInOrderAndDrainsAfterTheSendersLeave) {
  auto [sender, receiver] = Channel<std::string>::open();
  EXPECT_FALSE(sender.send("a"));
  EXPECT_FALSE(sender.send("b"));
  { Sender<std::string> dropped = std::move(sender); }
  EXPECT_EQ(*receiver.receive(), "a");
  EXPECT_EQ(*receiver.receive(), "b");
  // Closed is reported only once the queue is empty, so values sent before the last sender left
  // still arrive.
  EXPECT_EQ(receiver.receive().error(), RecvError::Closed);
}

TEST(ChannelTest, SendFailsAndGivesTheValueBackOnceTheReceiverIsGone) {
  auto [sender, receiver] = Channel<std::unique_ptr<int>>::open();
  { Receiver<std::unique_ptr<int>> dropped = std::move(receiver); }
  // A move-only value shows that a failed send returns the original instead of destroying it.
  auto returned = sender.send(std::make_unique<int>(5));
  ASSERT_TRUE(returned);
  EXPECT_EQ(**returned, 5);
  EXPECT_TRUE(sender.is_closed());
}

TEST(ChannelTest, ExplicitCloseKeepsQueuedValues) {
  auto [sender, receiver] = Channel<int>::open();
  Sender<int> other = sender;
  EXPECT_FALSE(sender.send(1));
  other.close();
  // Closing through one sender closes the channel for its copies too; the refused value 2 comes
  // back, while the queued 1 stays readable.
  EXPECT_TRUE(sender.send(2)) << "closed for every sender";
  EXPECT_EQ(*receiver.try_receive(), 1);
  EXPECT_EQ(receiver.try_receive().error(), RecvError::Closed);
}

TEST(ChannelTest, TryReceiveReportsAnEmptyOpenChannelAsTimedOut) {
  auto [sender, receiver] = Channel<int>::open();
  // Nothing is queued but a sender is alive, so the answer is TimedOut, not Closed.
  EXPECT_EQ(receiver.try_receive().error(), RecvError::TimedOut);
}

TEST(ChannelTest, ManyProducersKeepTheirOwnOrder) {
  constexpr int kProducers = 4;
  constexpr int kEach = 500;
  auto [sender, receiver] = Channel<std::pair<int, int>>::open();
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    // Each thread holds its own copy of the sender, and the channel closes when the last copy is
    // gone.
    producers.emplace_back([p, sender] {
      for (int i = 0; i < kEach; ++i) (void)sender.send({p, i});
    });
  }
  { auto drop = std::move(sender); }
  std::vector<int> next(kProducers, 0);
  int total = 0;
  // Ends on Closed, which requires the original sender to have been given up above; otherwise this
  // loop would wait forever.
  while (auto item = receiver.receive()) {
    // Producers may interleave freely, but the values of one producer must come as 0, 1, 2 and so
    // on.
    EXPECT_EQ(item->second, next[item->first]++);
    ++total;
  }
  for (auto& t : producers) t.join();
  EXPECT_EQ(total, kProducers * kEach);
}

TEST(ChannelTest, TimedReceiveEndsOnTheManualClock) {
  ManualClock clock;
  auto [sender, receiver] = Channel<int>::open();
  // Starts as an error other than the expected one, so a TimedOut result must come from the
  // receive.
  Result<int, RecvError> got = Err(RecvError::Closed);
  std::thread waiter(
      [&, rx = std::move(receiver)]() mutable { got = rx.receive_for(clock, seconds(30)); });
  // Advancing before the receiver sleeps would set its deadline from the later time, and the 30
  // seconds below would not reach it.
  clock.wait_for_sleepers(1);
  clock.advance(seconds(29));
  clock.advance(seconds(1));
  waiter.join();
  EXPECT_EQ(got.error(), RecvError::TimedOut);
}

TEST(ChannelTest, WaitersWakeOnCloseCancelAndSend) {
  enum class Action { CloseSender, DropSender, CloseReceiverSide, Cancel, Send };
  struct Case {
    std::string_view name;
    Action action;
    Result<int, RecvError> expected;
  };
  const Case cases[] = {
      {"sender closes", Action::CloseSender, Err(RecvError::Closed)},
      {"last sender dropped", Action::DropSender, Err(RecvError::Closed)},
      {"token cancelled", Action::Cancel, Err(RecvError::Cancelled)},
      {"value sent", Action::Send, 42},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ManualClock clock;
    CancellationToken cancel;
    auto [sender, receiver] = Channel<int>::open();
    // The optional lets a case destroy the only sender while the receiver waits. In the other
    // cases it keeps the sender alive, so Closed cannot appear by accident.
    std::optional<Sender<int>> held(std::move(sender));
    // No case expects TimedOut, so a receive that never stored its result would fail the
    // comparison.
    Result<int, RecvError> got = Err(RecvError::TimedOut);
    std::thread waiter([&, rx = std::move(receiver)]() mutable {
      got = rx.receive_for(clock, std::chrono::hours(1), cancel);
    });
    clock.wait_for_sleepers(1);  // the receiver is inside its wait
    switch (c.action) {
    case Action::CloseSender: held->close(); break;
    case Action::DropSender: held.reset(); break;
    case Action::CloseReceiverSide: break;
    case Action::Cancel: cancel.cancel(); break;
    case Action::Send: (void)held->send(42); break;
    }
    waiter.join();
    EXPECT_EQ(got, c.expected);
  }
}

// The send and the clock reaching the deadline compete, and either may win. What must hold is that
// the value is delivered or stays queued, never both and never neither.
TEST(ChannelTest, AValueRacingATimeOutIsNeverLost) {
  for (int round = 0; round < 300; ++round) {
    ManualClock clock;
    auto [sender, receiver] = Channel<int>::open();
    Result<int, RecvError> got = Err(RecvError::Closed);
    std::thread waiter([&] { got = receiver.receive_for(clock, seconds(1)); });
    clock.wait_for_sleepers(1);
    std::thread timer([&] { clock.advance(seconds(1)); });
    (void)sender.send(round);
    timer.join();
    waiter.join();
    if (got) {
      EXPECT_EQ(*got, round);
      // The sender is still open, so an empty queue answers TimedOut; a second copy of the value
      // would show up here.
      EXPECT_EQ(receiver.try_receive().error(), RecvError::TimedOut);
    } else {
      EXPECT_EQ(got.error(), RecvError::TimedOut);
      EXPECT_EQ(*receiver.try_receive(), round) << "a timed-out receive left the value queued";
    }
  }
}

// The same rule for cancellation: a receive that reports Cancelled must not have taken the value.
TEST(ChannelTest, CancelRacingASendNeverLosesTheValue) {
  for (int round = 0; round < 300; ++round) {
    CancellationToken cancel;
    auto [sender, receiver] = Channel<int>::open();
    Result<int, RecvError> got = Err(RecvError::Closed);
    std::thread waiter([&] { got = receiver.receive(cancel); });
    std::thread canceller([&] { cancel.cancel(); });
    (void)sender.send(round);
    canceller.join();
    waiter.join();
    if (!got) {
      EXPECT_EQ(got.error(), RecvError::Cancelled);
      EXPECT_EQ(*receiver.try_receive(), round);
    }
  }
}

}  // namespace
}  // namespace vintrel
