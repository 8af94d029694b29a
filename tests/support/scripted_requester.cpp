/*
 * Runs a host thread that takes events off a channel, logs the requests among them and resolves
 * each with the next scripted answer. The mutex guards the answers and the log, which the test's
 * thread also touches.
 */
#include "tests/support/scripted_requester.h"

#include "engine/toolkit/json.h"

namespace kelvane::testing {

using vintrel::json::Json;
using vintrel::kernel::AgentEvent;

ScriptedRequester::ScriptedRequester(std::vector<Json> answers)
    : ScriptedRequester(std::move(answers), vintrel::Channel<AgentEvent>::open()) {}

ScriptedRequester::ScriptedRequester(std::vector<Json> answers, Channel channel)
    : answers_(std::make_move_iterator(answers.begin()), std::make_move_iterator(answers.end())),
      events_(std::move(channel.second)), requests_(std::move(channel.first), std::nullopt),
      host_([this] { serve(); }) {}

ScriptedRequester::~ScriptedRequester() {
  // `requests_` still holds the sender during the join, so cancelling is what gets `serve` out of
  // `receive`.
  stop_.cancel();
  host_.join();
}

void ScriptedRequester::push(Json answer) {
  std::lock_guard guard(mutex_);
  answers_.push_back(std::move(answer));
}

std::vector<AgentEvent::Request> ScriptedRequester::asked() const {
  std::lock_guard guard(mutex_);
  return asked_;
}

void ScriptedRequester::serve() {
  while (true) {
    auto event = events_.receive(stop_);
    if (!event) return;
    const auto* request = event->get_if<AgentEvent::Request>();
    if (request == nullptr) continue;
    Json answer = nullptr;
    {
      std::lock_guard guard(mutex_);
      asked_.push_back(*request);
      if (!answers_.empty()) {
        answer = std::move(answers_.front());
        answers_.pop_front();
      }
    }
    // Resolved after the lock is released, so an asker that wakes at once can call `asked` or
    // `push` without waiting for this thread.
    requests_.resolve(request->request_id, std::move(answer));
  }
}

}  // namespace kelvane::testing
