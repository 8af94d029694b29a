#include "engine/kernel/stream.h"

namespace vintrel::kernel {

ProviderStream::ProviderStream(Receiver<StreamEvent> events, Task producer)
    : events_(std::move(events)), producer_(std::move(producer)) {}

ProviderStream ProviderStream::of(std::vector<StreamEvent> events) {
  auto [sender, receiver] = Channel<StreamEvent>::open();
  for (StreamEvent& event : events) {
    (void)sender.send(std::move(event));  // the receiver is right here, so it cannot fail
  }
  // `sender` goes out of scope: the stream ends once the queued events are read.
  return ProviderStream(std::move(receiver));
}

Result<StreamEvent, RecvError> ProviderStream::next(const CancellationToken& cancel) {
  return events_.receive(cancel);
}

Result<StreamEvent, RecvError> ProviderStream::next_until(const Clock& clock, TimePoint deadline,
                                                          const CancellationToken& cancel) {
  return events_.receive_until(clock, deadline, cancel);
}

Result<StreamEvent, RecvError> ProviderStream::next_for(const Clock& clock, Duration timeout,
                                                        const CancellationToken& cancel) {
  return events_.receive_for(clock, timeout, cancel);
}

}  // namespace vintrel::kernel
