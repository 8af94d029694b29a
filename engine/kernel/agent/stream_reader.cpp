#include "engine/kernel/agent/stream_reader.h"

#include <utility>

namespace vintrel::kernel {
namespace {

void deliver(StreamReader::Item item, WakeLatch& latch, std::deque<StreamReader::Item>& items) {
  std::optional<CancellationToken> wake;
  {
    std::lock_guard guard(latch.mutex());
    items.push_back(std::move(item));
    wake = latch.take_armed();
  }
  if (wake) wake->cancel();
}

}  // namespace

StreamReader::StreamReader(ProviderStream stream) : state_(std::make_shared<State>()) {
  // The thread owns the stream, so the stream is dropped on that thread when it stops.
  auto owned = std::make_shared<ProviderStream>(std::move(stream));
  task_ = Task::spawn("vintrel-stream", [state = state_, owned](const CancellationToken& stop) {
    while (true) {
      auto next = owned->next(stop);
      if (next) {
        deliver(Item{std::move(next).value()}, state->latch, state->items);
        continue;
      }
      if (next.error() == RecvError::Closed)
        deliver(Item{std::nullopt}, state->latch, state->items);
      return;
    }
  });
}

StreamReader::~StreamReader() {
  task_.stop();
}

bool StreamReader::ready_or_arm(const CancellationToken& wake) {
  std::lock_guard guard(state_->latch.mutex());
  if (!state_->items.empty()) return true;
  state_->latch.arm(wake);
  return false;
}

std::optional<StreamReader::Item> StreamReader::take() {
  std::lock_guard guard(state_->latch.mutex());
  if (state_->items.empty()) return std::nullopt;
  Item item = std::move(state_->items.front());
  state_->items.pop_front();
  return item;
}

}  // namespace vintrel::kernel
