/*
 * Checks what ends a TurnWaiter's wait: a ready source, a cancelled turn, a passed deadline or a
 * closed command channel. Each test builds a WaiterFixture, which wires a waiter to a command
 * channel, a manual clock and a cancellation token, then hands wait() a ManualSource. Commands
 * enter through the fixture's sender and come out as text in a list that the waiter's callback
 * fills. Time moves only when a test advances the clock, while the wake-ups from outside come from
 * real threads.
 */
#include "engine/kernel/agent/turn_waiter.h"
#include "tests/support/real_time_limit.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace vintrel::kernel {
namespace {

using namespace std::chrono_literals;

// A source the test makes ready by hand.
class ManualSource final : public WakeSource {
 public:
  // The token is taken out under the lock but cancelled after its release, so whatever cancel()
  // sets off can call ready_or_arm() without meeting a held mutex_. The swap empties armed_, so a
  // second call cancels nothing.
  void make_ready() {
    std::optional<CancellationToken> wake;
    {
      std::lock_guard guard(mutex_);
      ready_ = true;
      wake.swap(armed_);
    }
    if (wake) wake->cancel();
  }

  // Checking and arming happen under the same lock as make_ready(), so no wake is lost between
  // them: either this call sees ready_, or make_ready() finds the token.
  bool ready_or_arm(const CancellationToken& wake) override {
    std::lock_guard guard(mutex_);
    if (ready_) return true;
    armed_ = wake;
    return false;
  }

 private:
  std::mutex mutex_;
  bool ready_ = false;
  std::optional<CancellationToken> armed_;
};

std::string text_of(const AgentCommand& command) {
  const auto* send = command.get_if<AgentCommand::SendMessage>();
  return send != nullptr ? send->text : "?";
}

struct WaiterFixture {
  WaiterFixture() {
    auto [sender, receiver] = Channel<AgentCommand>::open();
    commands.emplace(std::move(sender));
    inbox.emplace(std::move(receiver));
    waiter.emplace(
        *inbox, clock, cancel,
        [this](AgentCommand command) {
          std::lock_guard guard(mutex);
          served.push_back(text_of(command));
          served_changed.notify_all();
        },
        [this] { ++closed_calls; });
  }

  // Returns false when the real-time limit passes first. The predicate also covers commands served
  // before this call, whose notification is already gone.
  bool wait_served(std::size_t count) {
    std::unique_lock lock(mutex);
    return served_changed.wait_for(lock, kelvane::testing::kRealTimeLimit, [&] { return served.size() >= count; });
  }

  ManualClock clock;
  CancellationToken cancel;
  // Optional so that a test can reset it, which destroys the sender and closes the channel.
  std::optional<Sender<AgentCommand>> commands;
  std::optional<Receiver<AgentCommand>> inbox;
  std::optional<TurnWaiter> waiter;
  std::mutex mutex;
  std::condition_variable served_changed;
  std::vector<std::string> served;
  int closed_calls = 0;
};

TEST(TurnWaiterTest, WhenSeveralThingsAreReadyTheOrderDecides) {
  struct Case {
    std::string_view name;
    WaitOrder order;
    bool ready;
    bool cancelled;
    bool expired;
    Wake expected;
  };
  const Case cases[] = {
      {"cancellation before a ready source", WaitOrder::CancelFirst, true, true, false,
       Wake::Cancelled},
      {"the timer before a late event", WaitOrder::CancelFirst, true, false, true, Wake::TimedOut},
      {"cancellation before the timer", WaitOrder::CancelFirst, false, true, true, Wake::Cancelled},
      {"a ready source alone", WaitOrder::CancelFirst, true, false, false, Wake::Ready},
      {"a finished result wins over cancellation", WaitOrder::ResultFirst, true, true, false,
       Wake::Ready},
      {"cancellation before the timer when nothing finished", WaitOrder::ResultFirst, false, true,
       true, Wake::Cancelled},
      {"the timer alone", WaitOrder::ResultFirst, false, false, true, Wake::TimedOut},
      {"cancellation is not looked at", WaitOrder::IgnoreCancel, true, true, false, Wake::Ready},
      {"only the timer ends an uncancellable wait", WaitOrder::IgnoreCancel, false, true, true,
       Wake::TimedOut},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WaiterFixture fixture;
    ManualSource source;
    if (c.ready) source.make_ready();
    if (c.cancelled) fixture.cancel.cancel();
    // The clock stands still in this test, so a deadline equal to now() must already count as
    // passed.
    const std::optional<TimePoint> deadline =
        c.expired ? std::optional<TimePoint>(fixture.clock.now()) : std::nullopt;
    EXPECT_EQ(fixture.waiter->wait(&source, deadline, c.order), c.expected);
  }
}

TEST(TurnWaiterTest, CommandsSentBeforeTheSourceBecameReadyAreServedFirst) {
  WaiterFixture fixture;
  ManualSource source;
  (void)fixture.commands->send(AgentCommand::SendMessage{"first", {}});
  (void)fixture.commands->send(AgentCommand::SendMessage{"second", {}});
  source.make_ready();
  EXPECT_EQ(fixture.waiter->wait(&source, std::nullopt, WaitOrder::CancelFirst), Wake::Ready);
  EXPECT_EQ(fixture.served, (std::vector<std::string>{"first", "second"}));
}

TEST(TurnWaiterTest, ACommandDuringTheWaitIsServedAndTheWaitGoesOnToItsDeadline) {
  WaiterFixture fixture;
  ManualSource source;
  // The deadline is a fixed point: 20 s and then 10 s reach it. A limit restarted by the command
  // would run to 50 s and leave outcome.get() blocked.
  const TimePoint deadline = fixture.clock.now() + 30s;
  auto outcome = std::async(std::launch::async, [&] {
    return fixture.waiter->wait(&source, deadline, WaitOrder::CancelFirst);
  });
  // Makes sure the wait already sleeps on the clock, so the command arrives during the wait and
  // not before it.
  fixture.clock.wait_for_sleepers(1);
  fixture.clock.advance(20s);
  (void)fixture.commands->send(AgentCommand::SendMessage{"steer", {}});
  ASSERT_TRUE(fixture.wait_served(1));
  EXPECT_EQ(outcome.wait_for(0s), std::future_status::timeout);
  // Serving the command did not restart the limit: 10 more seconds reach the first deadline.
  fixture.clock.wait_for_sleepers(1);
  fixture.clock.advance(10s);
  EXPECT_EQ(outcome.get(), Wake::TimedOut);
}

TEST(TurnWaiterTest, ASourceBecomingReadyOnAnotherThreadWakesTheWait) {
  WaiterFixture fixture;
  ManualSource source;
  // The thread may run before or after the source is armed, and both orders must give Ready.
  // Without a deadline, a lost wake would hang here.
  std::jthread completer([&] { source.make_ready(); });
  EXPECT_EQ(fixture.waiter->wait(&source, std::nullopt, WaitOrder::CancelFirst), Wake::Ready);
}

TEST(TurnWaiterTest, CancellingTheTurnWakesTheWait) {
  WaiterFixture fixture;
  ManualSource source;
  std::jthread canceller([&] { fixture.cancel.cancel(); });
  EXPECT_EQ(fixture.waiter->wait(&source, std::nullopt, WaitOrder::CancelFirst), Wake::Cancelled);
}

TEST(TurnWaiterTest, AClosedCommandChannelDropsTheTurnForEveryLaterWait) {
  WaiterFixture fixture;
  ManualSource source;
  (void)fixture.commands->send(AgentCommand::SendMessage{"last words", {}});
  // The command sent before the close is still served before the wait reports Dropped.
  fixture.commands.reset();
  EXPECT_EQ(fixture.waiter->wait(&source, std::nullopt, WaitOrder::CancelFirst), Wake::Dropped);
  EXPECT_EQ(fixture.served, (std::vector<std::string>{"last words"}));
  EXPECT_TRUE(fixture.waiter->dropped());
  // Even a ready source under ResultFirst no longer counts, and the closed callback does not run
  // again.
  source.make_ready();
  EXPECT_EQ(fixture.waiter->wait(&source, std::nullopt, WaitOrder::ResultFirst), Wake::Dropped);
  EXPECT_EQ(fixture.closed_calls, 1);
}

}  // namespace
}  // namespace vintrel::kernel
