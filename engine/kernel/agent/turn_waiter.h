// TurnWaiter: every wait of a running turn, with the session's commands served while it waits.
//
// A turn runs on the session thread. Where it waits (for a stream to open, for the next event, for
// a tool call, for a timer) it goes through `wait`, which blocks on the command channel and hands
// every command that arrives to the session loop's handler, so commands and the turn never run at
// the same time and a command never waits for the turn. A command that was sent before the
// awaited thing became ready is served first, so what a command does never depends on a race
// with the stream. A closed command channel drops the turn: every later wait says `Dropped`, and
// the turn returns at once without finishing.
//
//   TurnWaiter waiter(commands, clock, turn_cancel, [&](AgentCommand c) { serve(std::move(c)); });
//   switch (waiter.wait(&reader, deadline, WaitOrder::CancelFirst)) {
//     case Wake::Ready: ...      // take from the reader
//     case Wake::Cancelled: ...  // the cancellation step
//     case Wake::TimedOut: ...   // the stream fell silent
//     case Wake::Dropped: return;
//   }
#pragma once

#include <functional>
#include <optional>

#include "engine/kernel/agent/wake_source.h"
#include "engine/toolkit/cancel.h"
#include "engine/toolkit/channel.h"
#include "engine/toolkit/clock.h"
#include "engine/kernel/event.h"

namespace vintrel::kernel {

// Which of several things that are all ready at once a wait reports.
enum class WaitOrder {
  // Cancellation, then the deadline, then the source: a cancelled turn stops without looking at
  // what arrived, and a timer that fired wins over a late event.
  CancelFirst,
  // The source, then cancellation, then the deadline: a result that is there wins (a tool call
  // that finished in the same instant as the cancellation keeps its result).
  ResultFirst,
  // The source only (and the deadline): for awaits that cancellation does not interrupt, such as
  // middleware asking the host. The caller looks at the token once the source is ready.
  IgnoreCancel,
};

enum class Wake {
  Ready,      // the source has something
  Cancelled,  // the turn's token fired
  TimedOut,   // the deadline passed
  Dropped,    // the command channel closed: the turn is abandoned where it stands
};

class TurnWaiter {
 public:
  using CommandHandler = std::function<void(AgentCommand)>;
  using ClosedHandler = std::function<void()>;

  // `commands` and `clock` must outlive the waiter. `on_closed` runs once, when the command
  // channel is found closed, before the wait that found it returns `Dropped`.
  TurnWaiter(Receiver<AgentCommand>& commands, const Clock& clock, CancellationToken cancel,
             CommandHandler handler, ClosedHandler on_closed = {});

  // Waits for `source` (none: only for cancellation or the deadline) until `deadline` by the
  // clock (none: no limit), serving commands meanwhile.
  [[nodiscard]] Wake wait(WakeSource* source, std::optional<TimePoint> deadline, WaitOrder order);

  // True once the command channel was found closed.
  [[nodiscard]] bool dropped() const { return dropped_; }

 private:
  Receiver<AgentCommand>& commands_;
  const Clock& clock_;
  CancellationToken cancel_;
  CommandHandler handler_;
  ClosedHandler on_closed_;
  bool dropped_ = false;

  Wake drop();
};

}  // namespace vintrel::kernel
