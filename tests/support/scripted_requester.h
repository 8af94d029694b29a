// ScriptedRequester: a request broker whose host is a test thread answering from a script.
//
// Each `AgentEvent::Request` the code under test sends is recorded and answered with the next
// scripted answer; once the script is used up, requests are answered with JSON null, as a host
// that cannot answer does. A request is recorded before it is answered, so once the asking call
// returns, `asked()` includes it.
//
//   ScriptedRequester host(std::vector<json::Json>{answer});
//   auto outcome = gate.before(call, tool, host.requests());
//   EXPECT_EQ(host.asked().size(), 1u);
#pragma once

#include <cstddef>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "engine/toolkit/cancel.h"
#include "engine/toolkit/channel.h"
#include "engine/kernel/event.h"
#include "engine/toolkit/json_fwd.h"
#include "engine/kernel/request.h"

namespace kelvane::testing {

class ScriptedRequester {
 public:
  explicit ScriptedRequester(std::vector<vintrel::json::Json> answers = {});
  ScriptedRequester(const ScriptedRequester&) = delete;
  ScriptedRequester& operator=(const ScriptedRequester&) = delete;
  ~ScriptedRequester();

  const vintrel::kernel::RequestCtx& requests() const { return requests_; }

  // Appends an answer to the script.
  void push(vintrel::json::Json answer);

  // The requests received so far, oldest first.
  std::vector<vintrel::kernel::AgentEvent::Request> asked() const;

 private:
  using Channel = std::pair<vintrel::Sender<vintrel::kernel::AgentEvent>,
                            vintrel::Receiver<vintrel::kernel::AgentEvent>>;
  ScriptedRequester(std::vector<vintrel::json::Json> answers, Channel channel);

  void serve();

  mutable std::mutex mutex_;
  std::deque<vintrel::json::Json> answers_;
  std::vector<vintrel::kernel::AgentEvent::Request> asked_;
  vintrel::Receiver<vintrel::kernel::AgentEvent> events_;
  vintrel::kernel::RequestCtx requests_;
  vintrel::CancellationToken stop_;
  std::jthread host_;  // last: stopped and joined before the rest goes
};

}  // namespace kelvane::testing
