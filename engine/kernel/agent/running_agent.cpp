/*
 * Carries turn and request ids across a resume: seeding takes the largest ids found in a snapshot,
 * and a new snapshot takes the counters back in.
 */
#include "engine/kernel/agent/running_agent.h"

#include <algorithm>
#include <chrono>
#include <utility>

namespace vintrel::kernel {

CounterSeed CounterSeed::from_resume(const std::optional<SessionSnapshot>& resume) {
  if (!resume || resume->version != SessionSnapshot::kVersion) return {};
  CounterSeed seed{resume->max_turn_id, resume->max_request_id};
  // A message's id can exceed the stored maximum: a maximum of 4 and a message from turn 6 seed 6.
  for (const Message& message : resume->messages) {
    if (!message.meta) continue;
    seed.turn = std::max(seed.turn, message.meta->turn_id);
    seed.request = std::max(seed.request, message.meta->request_id);
  }
  return seed;
}

// Members initialise in declaration order, so `requests` uses `events` before it is moved from;
// `this->agent` is needed because the parameter `agent` is already moved from.
RunningAgent::RunningAgent(Agent agent, Receiver<AgentCommand> commands, Sender<AgentEvent> events,
                           CounterSeed seed, std::shared_ptr<SharedWorkingDir> working_dir)
    : agent(std::move(agent)), requests(events, this->agent.request_timeout, *this->agent.clock),
      events(std::move(events)), working_dir(std::move(working_dir)), turn_counter(seed.turn),
      request_counter(seed.request), commands(std::move(commands)) {}

SessionSnapshot RunningAgent::sync_snapshot(const Conversation& conversation) const {
  SessionSnapshot snapshot = SessionSnapshot::from_conversation(conversation);
  snapshot.max_turn_id = std::max(snapshot.max_turn_id, turn_counter.load());
  snapshot.max_request_id = std::max(snapshot.max_request_id, request_counter.load());
  return snapshot;
}

std::uint64_t RunningAgent::now_millis() const {
  const auto elapsed = agent.clock->now() - agent.clock_origin;
  const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
  // A negative span would wrap to a huge unsigned value, so it becomes 0.
  return millis > 0 ? static_cast<std::uint64_t>(millis) : 0;
}

}  // namespace vintrel::kernel
