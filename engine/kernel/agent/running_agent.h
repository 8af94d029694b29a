// RunningAgent: the state of one spawned session, owned by its session-loop thread.
//
// `Agent::spawn` moves the built agent in together with the session's request broker, its working
// directory and the receiving end of its command channel, seeds the two id counters and starts
// `session_loop` on the session thread. Everything the session does runs there: the idle loop, the
// turns and their rounds (turn_loop.cpp), the reading of each reply (stream_consumer.cpp) and the
// compaction runs (compaction_run.cpp).
//
//   auto running = std::make_shared<RunningAgent>(std::move(agent), std::move(commands), events,
//                                                 seed, working_dir);
//   Task session = Task::spawn("vintrel-session",
//                              [running](const CancellationToken& stop) {
//                              running->session_loop(stop); });
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/kernel/agent/builder.h"
#include "engine/kernel/agent/steering_queue.h"
#include "engine/kernel/agent/tool_loop_state.h"
#include "engine/toolkit/channel.h"
#include "engine/kernel/conversation.h"
#include "engine/kernel/event.h"
#include "engine/kernel/request.h"

namespace vintrel::kernel {

class TurnWaiter;

// Where the id counters start: 0 for a new session, the largest ids of a resumed one.
struct CounterSeed {
  std::uint64_t turn = 0;
  std::uint64_t request = 0;

  // The seed for `resume`: a snapshot of the supported version continues its ids, so they keep
  // growing across resumes; anything else starts from 0.
  static CounterSeed from_resume(const std::optional<SessionSnapshot>& resume);
};

// What the session loop owns besides the agent: the conversation, the repeated-tool-call
// detector and the commands deferred until the running turn has ended.
struct SessionState {
  Conversation conversation;
  std::optional<ToolLoopState> tool_loop;
  std::deque<AgentCommand> deferred;
};

// What one turn is started with.
struct TurnInputs {
  Conversation& conversation;
  CancellationToken cancel;
  // Set by a shutdown during the turn: a cancelled turn then leaves no interruption marker.
  std::shared_ptr<std::atomic<bool>> abandon;
  // The message count before the turn's prompt was added: where a cancelled turn may cut back to.
  std::size_t start_count = 0;
  std::shared_ptr<SteeringQueue> steering;
  ToolLoopState* tool_loop = nullptr;  // null when the detector is off
  // Every wait of the turn goes through it.
  TurnWaiter& waiter;
  // Set by a cancel that keeps the turn: the cancellation step then cuts nothing back.
  std::shared_ptr<std::atomic<bool>> keep_turn;
};

class RunningAgent {
 public:
  RunningAgent(Agent agent, Receiver<AgentCommand> commands, Sender<AgentEvent> events,
               CounterSeed seed, std::shared_ptr<SharedWorkingDir> working_dir);
  RunningAgent(const RunningAgent&) = delete;
  RunningAgent& operator=(const RunningAgent&) = delete;

  // The session: start, then commands until a shutdown or a closed command channel, then the
  // end. Cancelling `stop` closes the command channel.
  void session_loop(const CancellationToken& stop);

  // Runs one turn for a prompt (session_loop.cpp). Returns true when the session must end.
  bool process_send_message(SessionState& session, std::string text,
                            std::vector<ImageContent> images, std::optional<std::string> preamble,
                            bool continuation);
  // Runs the commands deferred during turns, oldest first. Returns true when the session must end.
  bool drain_deferred(SessionState& session);

  // One turn, from its prompt to its finishing events (turn_loop.cpp).
  void run_turn(TurnInputs inputs);

  // The silence limit of the next wait for a stream event (stream_consumer.cpp).
  [[nodiscard]] std::optional<Duration> idle_window(std::uint32_t idle_retries,
                                                    bool output_seen) const;

  // Stores what an interrupted stream produced, and answers its tool calls, which never ran, as
  // errors (stream_consumer.cpp).
  static void persist_partial_assistant(Conversation& conversation, const std::string& text,
                                        const std::string& reasoning,
                                        const std::vector<ReasoningBlock>& reasoning_blocks,
                                        const std::vector<ToolCall>& tool_calls, bool hidden);

  // Whether an automatic compaction is due before the next turn (compaction_run.cpp).
  [[nodiscard]] std::optional<CompactionTrigger>
  should_compact(const Conversation& conversation) const;
  // One compaction run; failures are reported as events (compaction_run.cpp). Inside a turn,
  // `waiter` is the turn's: the strategy then plans on a thread of its own while the session
  // serves commands. Between turns it is null and the strategy plans on the session thread.
  // When the run commits, returns where each new message comes from in the old list
  // (`PreparedCompaction::origins`); none when the conversation is unchanged.
  std::optional<std::vector<std::size_t>> run_compaction(Conversation& conversation,
                                                         const CompactionTrigger& trigger,
                                                         TurnWaiter* waiter = nullptr);

  // What `SyncMessages` reports: the conversation, with the id maxima raised to the counters.
  [[nodiscard]] SessionSnapshot sync_snapshot(const Conversation& conversation) const;

  // Whole milliseconds since the agent was built, by the agent's clock.
  [[nodiscard]] std::uint64_t now_millis() const;
  [[nodiscard]] const Clock& clock() const { return *agent.clock; }

  // Declared first: the broker below keeps a reference to the agent's clock.
  Agent agent;
  RequestCtx requests;
  // A clone of the broker's event sender, for what tool calls report from their own threads.
  Sender<AgentEvent> events;
  std::shared_ptr<SharedWorkingDir> working_dir;
  // The last turn id and the last model request id given out.
  std::atomic<std::uint64_t> turn_counter;
  std::atomic<std::uint64_t> request_counter;
  Receiver<AgentCommand> commands;

 private:
  SessionState start_session();
  // Handles one command while no turn runs. Returns true when the session must end.
  bool handle_idle_command(SessionState& session, AgentCommand command);
  // Runs the turn of a message or continuation command. Returns true when the session must end.
  bool run_message_command(SessionState& session, AgentCommand command);
};

}  // namespace vintrel::kernel
