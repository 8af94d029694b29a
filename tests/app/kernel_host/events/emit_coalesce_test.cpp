/*
 * Checks how bursts of streaming events are joined before they reach the sink, at three levels.
 * `try_merge` is tested on pairs of payloads, `Coalescer` with times passed in by hand, and
 * `CoalescingEmitter` with its own task and a `ManualClock`. An event given to the emitter is
 * queued, taken by the task, perhaps held for a 16 ms window, and then handed to the `EmitFn` that
 * `Delivered` supplies. The rule behind all of it is that merging may delay events but must not
 * reorder them.
 */
#include "app/kernel_host/events/emit_coalesce.h"
#include "tests/support/real_time_limit.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

namespace kelvane::emit_coalesce {
namespace {

using namespace std::chrono_literals;

Json parse(std::string_view text) {
  return Json::parse(text);
}

// The downstream sink: what reached it, in order.
class Delivered {
 public:
  // The function returned captures `this`, so a `Delivered` must be declared before the coalescer
  // that uses it and so be destroyed after it.
  EmitFn fn() {
    return [this](std::string_view name, Json payload) {
      {
        // Deliveries can come from the emitter's task while the test thread reads, so each access
        // to `events_` takes the lock. It is released before the notification, so a woken waiter
        // doesn't block on it at once.
        std::lock_guard guard(mutex_);
        events_.push_back({std::string(name), std::move(payload)});
      }
      changed_.notify_all();
    };
  }
  // Returns a copy made under the lock, so the caller can walk through it while more events
  // arrive.
  std::vector<PendingEvent> events() const {
    std::lock_guard guard(mutex_);
    return events_;
  }
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    // Goes through `events()` and takes no lock here: `std::mutex` isn't recursive, so locking it
    // twice on one thread is undefined.
    for (const PendingEvent& event : events()) out.push_back(event.name);
    return out;
  }
  // Waits in real time, not on the manual clock, and returns false when the limit runs out. The
  // condition is tested first, so events that came earlier count too.
  bool wait_for(std::size_t count) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kelvane::testing::kRealTimeLimit, [&] { return events_.size() >= count; });
  }

 private:
  // Mutable because the const readers have to lock it.
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<PendingEvent> events_;
};

TEST(EmitCoalesceTest, OnlyStreamingEventsAreCoalescable) {
  EXPECT_TRUE(is_coalescable("agent-text-delta"));
  EXPECT_TRUE(is_coalescable("agent-phase-change"));
  EXPECT_TRUE(is_coalescable("agent-tool-call-streaming"));
  EXPECT_FALSE(is_coalescable("agent-tool-call-started"));
  // The trailing space shows that names are compared whole, not by prefix.
  EXPECT_FALSE(is_coalescable("agent-text-delta "));
}

TEST(EmitCoalesceTest, MergeRules) {
  struct Case {
    std::string_view name;
    std::string_view held_name;
    std::string_view held;
    std::string_view incoming_name;
    std::string_view incoming;
    bool merged;
    // Given for failed merges too, where the held payload must come out unchanged.
    std::string_view held_after;  // the held payload afterwards
  };
  // Fragments of a tool call merge when `index` is equal, or absent on both sides, and the call
  // ids don't contradict each other. A null or empty id or name is filled from the newer fragment,
  // while one already held stays. Hints are appended, so `{"pa` and `th"` become `{"path"`. Both
  // sides need a text `hint`, just as both deltas need a text `text`.
  const Case cases[] = {
      {"deltas append", "agent-text-delta", R"({"text":"a"})", "agent-text-delta",
       R"({"text":"b"})", true, R"({"text":"ab"})"},
      {"names differ", "agent-text-delta", R"({"text":"a"})", "agent-warning", R"({"text":"b"})",
       false, R"({"text":"a"})"},
      {"delta without text", "agent-text-delta", R"({"text":"a"})", "agent-text-delta",
       R"({"text":3})", false, R"({"text":"a"})"},
      {"held delta without text", "agent-text-delta", R"({})", "agent-text-delta",
       R"({"text":"b"})", false, R"({})"},
      {"equal phases", "agent-phase-change", R"({"phase":"thinking"})", "agent-phase-change",
       R"({"phase":"thinking"})", true, R"({"phase":"thinking"})"},
      {"equal phases, keys in another order", "agent-phase-change",
       R"({"phase":{"type":"calling_tool","tool_name":"bash"}})", "agent-phase-change",
       R"({"phase":{"tool_name":"bash","type":"calling_tool"}})", true,
       R"({"phase":{"type":"calling_tool","tool_name":"bash"}})"},
      {"other phase", "agent-phase-change", R"({"phase":"thinking"})", "agent-phase-change",
       R"({"phase":"idle"})", false, R"({"phase":"thinking"})"},
      {"fragments of one call", "agent-tool-call-streaming",
       R"({"index":0,"call_id":null,"name":"","hint":"{\"pa"})", "agent-tool-call-streaming",
       R"({"index":0,"call_id":"c1","name":"read_file","hint":"th\""})", true,
       R"({"index":0,"call_id":"c1","name":"read_file","hint":"{\"path\""})"},
      {"held call id kept", "agent-tool-call-streaming",
       R"({"index":0,"call_id":"c1","name":"bash","hint":"a"})", "agent-tool-call-streaming",
       R"({"index":0,"call_id":"","hint":"b"})", true,
       R"({"index":0,"call_id":"c1","name":"bash","hint":"ab"})"},
      {"other index", "agent-tool-call-streaming", R"({"index":0,"hint":"a"})",
       "agent-tool-call-streaming", R"({"index":1,"hint":"b"})", false,
       R"({"index":0,"hint":"a"})"},
      {"index on one side only", "agent-tool-call-streaming", R"({"index":0,"hint":"a"})",
       "agent-tool-call-streaming", R"({"hint":"b"})", false, R"({"index":0,"hint":"a"})"},
      {"no index on either side", "agent-tool-call-streaming", R"({"hint":"a"})",
       "agent-tool-call-streaming", R"({"hint":"b"})", true, R"({"hint":"ab"})"},
      {"call ids differ", "agent-tool-call-streaming", R"({"index":0,"call_id":"c1","hint":"a"})",
       "agent-tool-call-streaming", R"({"index":0,"call_id":"c2","hint":"b"})", false,
       R"({"index":0,"call_id":"c1","hint":"a"})"},
      {"new fragment without hint", "agent-tool-call-streaming", R"({"index":0,"hint":"a"})",
       "agent-tool-call-streaming", R"({"index":0})", false, R"({"index":0,"hint":"a"})"},
      // Nothing is copied into a fragment that then does not merge.
      {"held fragment without hint", "agent-tool-call-streaming", R"({"index":0,"call_id":null})",
       "agent-tool-call-streaming", R"({"index":0,"call_id":"c1","name":"bash","hint":"b"})", false,
       R"({"index":0,"call_id":null})"},
      {"other events never merge", "agent-warning", R"({"text":"a"})", "agent-warning",
       R"({"text":"a"})", false, R"({"text":"a"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PendingEvent held{std::string(c.held_name), parse(c.held)};
    const PendingEvent incoming{std::string(c.incoming_name), parse(c.incoming)};
    EXPECT_EQ(try_merge(held, incoming), c.merged);
    // Comparing dumps checks key order as well as values: equal phases with swapped keys merge,
    // and the held order is the one that stays.
    EXPECT_EQ(vintrel::json::dump(held.payload), vintrel::json::dump(parse(c.held_after)));
  }
}

PendingEvent delta(std::string_view text) {
  return {"agent-text-delta", Json{{"text", text}}};
}
PendingEvent phase(std::string_view value) {
  return {"agent-phase-change", Json{{"phase", value}}};
}
// `call_id` is a `Json` so that `nullptr` can stand for the null id of a fragment whose call isn't
// known yet.
PendingEvent fragment(int index, Json call_id, std::string_view hint) {
  return {"agent-tool-call-streaming",
          Json{{"index", index}, {"call_id", call_id}, {"hint", hint}}};
}

// Flattens names and payloads into one string, so a single comparison covers content, count and
// order, and a failure prints both sequences.
std::string texts(const std::vector<PendingEvent>& events) {
  std::string out;
  for (const PendingEvent& event : events) {
    out += event.name + "=" + vintrel::json::dump(event.payload) + ";";
  }
  return out;
}

TEST(EmitCoalesceTest, WindowsAndOrder) {
  // An arbitrary origin: the coalescer sees just the times handed to it, so the test neither
  // sleeps nor depends on the machine's speed.
  const vintrel::TimePoint t0{};
  struct Step {
    PendingEvent event;  // an empty name: only the clock moves to `at`
    std::chrono::milliseconds at;
  };
  struct Case {
    std::string_view name;
    std::vector<Step> steps;
    std::string delivered;  // by the end of the steps, before `finish`
  };
  // A window runs from the first event held, and merging doesn't extend it: deltas at 0, 2 and 5
  // ms leave together at 16 ms. An event that can't merge sends the held one out first. If it is a
  // streaming event it then opens its own window, so a delta pushed at 2 ms is still held at 17 ms
  // and leaves at 18 ms.
  const Case cases[] = {
      {"three deltas within the window are one",
       {{delta("a"), 0ms}, {delta("b"), 2ms}, {delta("c"), 5ms}, {{}, 16ms}},
       R"(agent-text-delta={"text":"abc"};)"},
      {"nothing is delivered before the window ends",
       {{delta("a"), 0ms}, {delta("b"), 2ms}, {{}, 15ms}},
       ""},
      {"a delta arriving as the window ends opens the next",
       {{delta("a"), 0ms}, {delta("b"), 16ms}, {{}, 31ms}},
       R"(agent-text-delta={"text":"a"};)"},
      {"another event releases the held delta first",
       {{delta("a"), 0ms},
        {{"agent-warning", Json{{"message", "w"}}}, 1ms},
        {delta("b"), 2ms},
        {{}, 17ms}},
       R"(agent-text-delta={"text":"a"};agent-warning={"message":"w"};)"},
      {"the next delta waits for its own window",
       {{delta("a"), 0ms},
        {{"agent-warning", Json{{"message", "w"}}}, 1ms},
        {delta("b"), 2ms},
        {{}, 18ms}},
       R"(agent-text-delta={"text":"a"};agent-warning={"message":"w"};agent-text-delta={"text":"b"};)"},
      {"a delta then a tool start go together at once",
       {{delta("a"), 0ms}, {{"agent-tool-call-started", Json{{"id", "c1"}}}, 1ms}},
       R"(agent-text-delta={"text":"a"};agent-tool-call-started={"id":"c1"};)"},
      {"an equal phase is dropped",
       {{phase("thinking"), 0ms}, {phase("thinking"), 3ms}, {{}, 16ms}},
       R"(agent-phase-change={"phase":"thinking"};)"},
      {"different phases both arrive, in order",
       {{phase("thinking"), 0ms}, {phase("idle"), 3ms}, {{}, 19ms}},
       R"(agent-phase-change={"phase":"thinking"};agent-phase-change={"phase":"idle"};)"},
      {"fragments of two calls stay apart",
       {{fragment(0, nullptr, "a"), 0ms}, {fragment(1, nullptr, "b"), 1ms}, {{}, 17ms}},
       R"(agent-tool-call-streaming={"index":0,"call_id":null,"hint":"a"};)"
       R"(agent-tool-call-streaming={"index":1,"call_id":null,"hint":"b"};)"},
      {"fragments of one call merge and take its id",
       {{fragment(0, nullptr, "a"), 0ms}, {fragment(0, "c1", "b"), 1ms}, {{}, 16ms}},
       R"(agent-tool-call-streaming={"index":0,"call_id":"c1","hint":"ab"};)"},
      {"a fragment without hint flushes the held one",
       {{fragment(0, nullptr, "a"), 0ms},
        {{"agent-tool-call-streaming", Json{{"index", 0}}}, 1ms},
        {{}, 17ms}},
       R"(agent-tool-call-streaming={"index":0,"call_id":null,"hint":"a"};)"
       R"(agent-tool-call-streaming={"index":0};)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Delivered delivered;
    Coalescer coalescer(delivered.fn());
    for (const Step& step : c.steps) {
      const vintrel::TimePoint at = t0 + step.at;
      if (!step.event.name.empty()) {
        // No `expire` comes before this, so `push` itself has to notice an ended window. That is
        // how a delta at 16 ms stays apart from the one held since 0 ms.
        coalescer.push(step.event, at);
        continue;
      }
      // The task's timed wait ended with nothing queued.
      if (const auto deadline = coalescer.deadline(); deadline && *deadline <= at) {
        coalescer.expire();
      }
    }
    // Read while the coalescer still exists, so an event it holds back is missing from the text,
    // as the cases expect.
    EXPECT_EQ(texts(delivered.events()), c.delivered);
  }
}

TEST(EmitCoalesceTest, DeltasEvery10msAreDeliveredAtMostEvery16ms) {
  std::vector<vintrel::TimePoint> delivered_at;
  std::string joined;
  vintrel::TimePoint now{};
  // Called from within `push` or `expire`, so `now` is the simulated time of the delivery.
  Coalescer coalescer([&](std::string_view, Json payload) {
    delivered_at.push_back(now);
    joined += payload["text"].get<std::string>();
  });
  std::string sent;
  // Steps through every millisecond. The delta from 0 ms takes in the one from 10 ms and leaves at
  // 16 ms; the delta from 20 ms opens the next window, which ends at 36 ms. The last one, sent at
  // 100 ms, leaves at 116 ms, so running on to 130 ms empties the coalescer.
  for (int ms = 0; ms <= 130; ++ms) {
    now = vintrel::TimePoint{} + std::chrono::milliseconds(ms);
    // Expiry comes before the push of the same millisecond, as a timer that is due would fire
    // before a later event is taken.
    if (const auto deadline = coalescer.deadline(); deadline && *deadline <= now) {
      coalescer.expire();
    }
    if (ms % 10 == 0 && ms <= 100) {
      const std::string text = std::to_string(ms) + ",";
      sent += text;
      coalescer.push(delta(text), now);
    }
  }
  EXPECT_EQ(coalescer.deadline(), std::nullopt);
  // Equal strings mean that no delta was lost, repeated or moved, however they were grouped.
  EXPECT_EQ(joined, sent);
  for (std::size_t i = 1; i < delivered_at.size(); ++i) {
    EXPECT_GE(delivered_at[i] - delivered_at[i - 1], kCoalescingWindow);
  }
}

TEST(EmitCoalesceTest, TheTaskHoldsForOneWindowOnTheClock) {
  vintrel::ManualClock clock;
  Delivered delivered;
  CoalescingEmitter coalescer(delivered.fn(), clock);
  const EmitFn emit = coalescer.emit_fn();
  emit("agent-text-delta", Json{{"text", "a"}});
  emit("agent-text-delta", Json{{"text", "b"}});
  emit("agent-text-delta", Json{{"text", "c"}});
  // Without this the clock could move before the task has set its deadline, and the window would
  // then start at the later time.
  clock.wait_for_sleepers(1);  // holding, with the deadline armed
  // One millisecond short of the window, so the text can only be released by the tool event that
  // follows, not by the timer.
  clock.advance(15ms);
  emit("agent-tool-call-started", Json{{"id", "c1"}});
  ASSERT_TRUE(delivered.wait_for(2));
  EXPECT_EQ(texts(delivered.events()),
            R"(agent-text-delta={"text":"abc"};agent-tool-call-started={"id":"c1"};)");

  // Nothing follows this event, so its delivery depends on the timer: held at 15 ms, it is due at
  // 31 ms, which the 16 ms step reaches exactly.
  emit("agent-phase-change", Json{{"phase", "thinking"}});
  clock.wait_for_sleepers(1);
  clock.advance(16ms);
  ASSERT_TRUE(delivered.wait_for(3));
  EXPECT_EQ(delivered.names().back(), "agent-phase-change");
  EXPECT_EQ(coalescer.queued(), 0u);
}

TEST(EmitCoalesceTest, DroppingTheTaskDeliversWhatIsHeldAndLaterEmitsAreDropped) {
  vintrel::ManualClock clock;
  Delivered delivered;
  // Declared outside the block so that it can still be called once the emitter is gone.
  EmitFn emit;
  {
    CoalescingEmitter coalescer(delivered.fn(), clock);
    emit = coalescer.emit_fn();
    emit("agent-started", Json::object());
    emit("agent-text-delta", Json{{"text", "partial"}});
  }
  // There is no wait here: the emitter's destructor must deliver both queued and held events
  // before it returns. The clock never moves, so the timer can't have released the delta.
  EXPECT_EQ(texts(delivered.events()), R"(agent-started={};agent-text-delta={"text":"partial"};)");
  emit("agent-text-delta", Json{{"text", "late"}});  // no error, no delivery
  EXPECT_EQ(delivered.events().size(), 2u);
}

TEST(EmitCoalesceTest, EventsFromManyThreadsKeepEachSendersOrder) {
  vintrel::ManualClock clock;
  Delivered delivered;
  constexpr int kPerThread = 200;
  {
    CoalescingEmitter coalescer(delivered.fn(), clock);
    // Declared after the emitter and so destroyed first: the `jthread`s join, which means all
    // events are sent before the emitter's destructor delivers what remains.
    std::vector<std::jthread> senders;
    for (int t = 0; t < 4; ++t) {
      // Each thread gets its own copy of the emit function and of `t`, as the loop variable
      // changes while the threads run.
      senders.emplace_back([emit = coalescer.emit_fn(), t] {
        for (int i = 0; i < kPerThread; ++i) {
          emit("agent-tool-call-result", Json{{"thread", t}, {"i", i}});
        }
      });
    }
  }
  const std::vector<PendingEvent> events = delivered.events();
  // These events aren't streaming ones, so none may be merged and all 4 * 200 = 800 must arrive.
  ASSERT_EQ(events.size(), 4u * kPerThread);
  int next[4] = {0, 0, 0, 0};
  for (const PendingEvent& event : events) {
    const int t = event.payload["thread"].get<int>();
    // Threads may interleave freely, but within one thread `i` has to run 0, 1, 2 and so on
    // without a gap; `next[t]` holds the value due.
    EXPECT_EQ(event.payload["i"].get<int>(), next[t]++);
  }
}

}  // namespace
}  // namespace kelvane::emit_coalesce
