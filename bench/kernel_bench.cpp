// Throughput of the stored conversation form, of the channel the session loop lives on and of the
// event stream of a turn.
#include <benchmark/benchmark.h>

#include <string>
#include <thread>
#include <vector>

#include "engine/kernel/event.h"
#include "engine/kernel/message.h"
#include "engine/toolkit/channel.h"

namespace {

using vintrel::Channel;
using vintrel::kernel::AgentEvent;
using vintrel::kernel::Message;
using vintrel::kernel::ToolCall;

// Builds one system message plus three per turn (prompt, tool call, tool result), so 10 turns give
// 31 messages and 200 give 601. The call and its result share the id "call_<i>", and the 2000-byte
// result makes up most of a turn's text.
std::vector<Message> sample_conversation(std::size_t turns) {
  std::vector<Message> messages{Message::system("You are a coding agent.")};
  for (std::size_t i = 0; i < turns; ++i) {
    messages.push_back(Message::user("Please fix the failing test number " + std::to_string(i)));
    messages.push_back(Message::assistant(
        "", {ToolCall{"call_" + std::to_string(i), "bash", R"({"command":"make test"})"}}));
    messages.push_back(
        Message::tool_result("call_" + std::to_string(i), std::string(2000, 'x'), false));
  }
  return messages;
}

void BM_ConversationToJson(benchmark::State& state) {
  const auto messages = sample_conversation(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(vintrel::kernel::conversation_to_json(messages));
}
BENCHMARK(BM_ConversationToJson)->Arg(10)->Arg(200);

// The JSON is made once, before the timed loop, so only parsing is measured.
void BM_ConversationFromJson(benchmark::State& state) {
  const std::string text = vintrel::kernel::conversation_to_json(
      sample_conversation(static_cast<std::size_t>(state.range(0))));
  for (auto _ : state) benchmark::DoNotOptimize(vintrel::kernel::conversation_from_json(text));
  // Total bytes parsed over all iterations, which lets the library report a byte rate comparable
  // between the two sizes.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ConversationFromJson)->Arg(10)->Arg(200);

// One value is in flight at a time: each iteration waits for the worker's echo, so it times a full
// round trip of two hand-overs between threads.
void BM_ChannelPingPong(benchmark::State& state) {
  auto [to_worker, worker_inbox] = Channel<int>::open();
  auto [to_main, main_inbox] = Channel<int>::open();
  std::thread worker([&, inbox = std::move(worker_inbox), reply = to_main]() mutable {
    while (auto value = inbox.receive()) (void)reply.send(*value);
  });
  for (auto _ : state) {
    (void)to_worker.send(1);
    benchmark::DoNotOptimize(main_inbox.receive());
  }
  // Closing ends the worker's receive loop; it must come before the join, which would otherwise
  // wait forever on a blocked worker.
  to_worker.close();
  worker.join();
}
BENCHMARK(BM_ChannelPingPong);

// Most of a turn's events are text deltas: each is built, sent through the event channel and read.
void BM_TextDeltaEvents(benchmark::State& state) {
  // Both ends stay on this thread, so no thread switch is timed; sending first means the receive
  // finds an event waiting.
  auto [events, inbox] = Channel<AgentEvent>::open();
  const std::string delta = "a few words of the model's reply ";
  for (auto _ : state) {
    (void)events.send(AgentEvent::TextDelta{delta});
    auto event = inbox.receive();
    benchmark::DoNotOptimize(event->get_if<AgentEvent::TextDelta>());
  }
}
BENCHMARK(BM_TextDeltaEvents);

}  // namespace
