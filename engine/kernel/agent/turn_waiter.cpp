#include "engine/kernel/agent/turn_waiter.h"

#include <utility>

namespace vintrel::kernel {

TurnWaiter::TurnWaiter(Receiver<AgentCommand>& commands, const Clock& clock,
                       CancellationToken cancel, CommandHandler handler, ClosedHandler on_closed)
    : commands_(commands), clock_(clock), cancel_(std::move(cancel)), handler_(std::move(handler)),
      on_closed_(std::move(on_closed)) {}

Wake TurnWaiter::drop() {
  if (!dropped_) {
    dropped_ = true;
    if (on_closed_) on_closed_();
  }
  return Wake::Dropped;
}

Wake TurnWaiter::wait(WakeSource* source, std::optional<TimePoint> deadline, WaitOrder order) {
  while (true) {
    if (dropped_) return Wake::Dropped;

    // The wake token fires when the turn is cancelled (it is a child of the turn's token) or when
    // the source gets something. The source is looked at before the command channel: any command
    // sent before the source became ready is then already queued, and is served first.
    const CancellationToken wake =
        order == WaitOrder::IgnoreCancel ? CancellationToken() : cancel_.child();
    const bool ready = source != nullptr && source->ready_or_arm(wake);

    auto queued = commands_.try_receive();
    if (queued) {
      handler_(std::move(queued).value());
      continue;
    }
    if (queued.error() == RecvError::Closed) return drop();

    const bool cancelled = order != WaitOrder::IgnoreCancel && cancel_.is_cancelled();
    const bool expired = deadline.has_value() && clock_.now() >= *deadline;
    if (order != WaitOrder::CancelFirst && ready) return Wake::Ready;
    if (cancelled) return Wake::Cancelled;
    if (expired) return Wake::TimedOut;
    if (ready) return Wake::Ready;

    auto received =
        deadline ? commands_.receive_until(clock_, *deadline, wake) : commands_.receive(wake);
    if (received) {
      handler_(std::move(received).value());
      continue;
    }
    if (received.error() == RecvError::Closed) return drop();
    // Woken by the source, by cancellation or by the deadline: look again, in order.
  }
}

}  // namespace vintrel::kernel
