/*
 * Checks the order of the stream event forms and how a ProviderStream ends: after its last event,
 * on a timed wait, on cancellation, and when it is destroyed with its producer still running. The
 * stream reads from a channel's receiver, and it may also own the task that fills that channel.
 */
#include "engine/kernel/stream.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <vector>

namespace vintrel::kernel {
namespace {

using namespace std::chrono_literals;

TEST(StreamEventTest, FormsKeepTheirTagOrder) {
  struct Case {
    std::string_view name;
    StreamEvent event;
    std::size_t tag;
  };
  const std::vector<Case> cases = {
      {"text", StreamEvent::TextDelta{"a"}, 0},
      {"reasoning", StreamEvent::ReasoningDelta{"r"}, 1},
      {"reasoning block", StreamEvent::ReasoningBlock{"sig", "anthropic"}, 2},
      {"tool call", StreamEvent::ToolCall{"c1", "read", "{}"}, 3},
      {"tool call delta", StreamEvent::ToolCallDelta{0, "c1", std::nullopt, "{"}, 4},
      {"usage", StreamEvent::Usage{TokenUsage{10, 2, 1}}, 5},
      {"response id", StreamEvent::ResponseId{"resp_1"}, 6},
      {"model", StreamEvent::Model{"m"}, 7},
      {"error", StreamEvent::Error{ProviderError{.message = "x"}}, 8},
      {"unparsable", StreamEvent::Unparsable{}, 9},
      {"done", StreamEvent::Done{true}, 10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // index() is the position of the form the event holds, so inserting or moving a form shifts
    // the number of those after it and fails here.
    EXPECT_EQ(c.event.form.index(), c.tag);
  }
}

TEST(ProviderStreamTest, PlaysItsEventsInOrderAndThenEnds) {
  ProviderStream stream = ProviderStream::of(
      {StreamEvent::TextDelta{"a"}, StreamEvent::TextDelta{"b"}, StreamEvent::Done{false}});
  EXPECT_EQ(*stream.next(), StreamEvent(StreamEvent::TextDelta{"a"}));
  EXPECT_EQ(*stream.next(), StreamEvent(StreamEvent::TextDelta{"b"}));
  EXPECT_EQ(*stream.next(), StreamEvent(StreamEvent::Done{false}));
  EXPECT_EQ(stream.next().error(), RecvError::Closed);
}

TEST(ProviderStreamTest, ASilentStreamTimesOutOnTheClockAndHonoursCancellation) {
  ManualClock clock;
  // sender stays in scope to keep the channel open; with no sender left, the wait could end as
  // Closed instead of TimedOut.
  auto [sender, receiver] = Channel<StreamEvent>::open();
  ProviderStream stream(std::move(receiver));

  // Starts as Closed so that the TimedOut check can pass only if the reader stored its result.
  Result<StreamEvent, RecvError> got = Err(RecvError::Closed);
  std::jthread reader([&] { got = stream.next_for(clock, 30s); });
  clock.wait_for_sleepers(1);
  clock.advance(30s);
  reader.join();
  EXPECT_EQ(got.error(), RecvError::TimedOut);

  // The token is cancelled before the call and the clock stays put, so only cancellation can end
  // this wait.
  CancellationToken cancel;
  cancel.cancel();
  EXPECT_EQ(stream.next_for(clock, 30s, cancel).error(), RecvError::Cancelled);
}

TEST(ProviderStreamTest, DroppingTheStreamStopsAndJoinsItsProducer) {
  std::atomic<bool> producer_returned{false};
  std::atomic<bool> sent_one{false};
  auto [sender, receiver] = Channel<StreamEvent>::open();
  {
    Task producer =
        Task::spawn("test-producer", [&, events = sender](const CancellationToken& cancel) {
          (void)events.send(StreamEvent::TextDelta{"first"});
          sent_one = true;
          cancel.wait();  // a producer blocked on the network until it is told to stop
          producer_returned = true;
        });
    // The end of the block destroys the stream, which owns the task by now. The flags live outside
    // the block because the producer still writes one of them during that destruction.
    ProviderStream stream(std::move(receiver), std::move(producer));
    EXPECT_EQ(*stream.next(), StreamEvent(StreamEvent::TextDelta{"first"}));
  }
  EXPECT_TRUE(sent_one.load());
  EXPECT_TRUE(producer_returned.load()) << "the producer must be joined when the stream goes";
  EXPECT_TRUE(sender.send(StreamEvent::Done{}).has_value()) << "nobody reads any more";
}

}  // namespace
}  // namespace vintrel::kernel
