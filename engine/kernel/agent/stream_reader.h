// StreamReader: reads an open provider stream on its own thread into a buffer that the turn takes
// events from, so that the session thread can wait for the next event and for commands at once.
//
// Events keep their order; the end of the stream is reported once, after the last event. Dropping
// the reader stops its thread and drops the stream with it (which stops the stream's producer).
//
//   StreamReader reader(std::move(stream));
//   if (waiter.wait(&reader, deadline, WaitOrder::CancelFirst) == Wake::Ready) {
//     StreamReader::Item item = *reader.take();
//     if (!item.event) ...  // the stream ended
//   }
#pragma once

#include <deque>
#include <memory>
#include <optional>

#include "engine/kernel/agent/wake_source.h"
#include "engine/kernel/stream.h"
#include "engine/toolkit/task.h"

namespace vintrel::kernel {

class StreamReader final : public WakeSource {
 public:
  // One thing the stream produced: an event, or (without one) its end.
  struct Item {
    std::optional<StreamEvent> event;
  };

  explicit StreamReader(ProviderStream stream);
  StreamReader(const StreamReader&) = delete;
  StreamReader& operator=(const StreamReader&) = delete;
  ~StreamReader() override;

  bool ready_or_arm(const CancellationToken& wake) override;

  // The oldest item not taken yet; none while nothing is buffered.
  [[nodiscard]] std::optional<Item> take();

 private:
  struct State {
    WakeLatch latch;
    std::deque<Item> items;
  };

  std::shared_ptr<State> state_;
  Task task_;
};

}  // namespace vintrel::kernel
