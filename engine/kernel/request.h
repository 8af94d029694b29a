// The host request broker: how engine code asks whoever drives the agent something and waits for
// the answer, and the sender through which every event of a session goes out.
//
// A request becomes an `AgentEvent::Request` with a fresh id; the caller blocks until the session
// loop hands the matching `AgentCommand::Respond` to `RequestCtx::resolve`. A request never fails:
// cancellation, a time-out, a question nobody can see and a session that went away all answer JSON
// null, which callers treat as "no decision".
//
//   RequestCtx requests(event_sender, std::chrono::minutes(10), clock);
//   Requester requester = requests.requester();          // handed to tools and middleware
//   json::Json answer = requester.request("approval", payload, call_cancel);  // blocks
//   ...
//   requests.resolve(respond.request_id, std::move(*respond.answer));  // on the session loop
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "engine/toolkit/cancel.h"
#include "engine/toolkit/channel.h"
#include "engine/toolkit/clock.h"
#include "engine/toolkit/json_fwd.h"

namespace vintrel::kernel {

struct AgentEvent;

namespace detail {
struct BrokerState;
}

// The handle through which tools and middleware ask the host. Copies share the broker.
class Requester {
 public:
  // Emits a Request event of `kind` with `payload` and blocks until it is answered. Answers null
  // when the request is cancelled (`RequestCtx::cancel_pending` or `cancel`), times out, cannot be
  // delivered to the host, or its session has gone.
  [[nodiscard]] json::Json
  request(std::string_view kind, json::Json payload,
          const CancellationToken& cancel = CancellationToken::never()) const;

 private:
  friend class RequestCtx;
  explicit Requester(std::shared_ptr<detail::BrokerState> state) : state_(std::move(state)) {}

  std::shared_ptr<detail::BrokerState> state_;
};

// The broker a session owns. Dropping it answers every waiting request with null, and requests
// made afterwards through surviving Requesters answer null at once.
class RequestCtx {
 public:
  // Ids start at 1. Without `request_timeout` a request waits for as long as it takes; waits are
  // timed on `clock`, which must outlive the broker and its requesters.
  RequestCtx(Sender<AgentEvent> events, std::optional<Duration> request_timeout,
             const Clock& clock = Clock::real());
  RequestCtx(RequestCtx&&) noexcept = default;
  RequestCtx& operator=(RequestCtx&&) = delete;
  RequestCtx(const RequestCtx&) = delete;
  RequestCtx& operator=(const RequestCtx&) = delete;
  ~RequestCtx();

  // Sends `event` to the host; an event for a closed channel is dropped.
  void emit(AgentEvent event) const;

  [[nodiscard]] Requester requester() const;

  // Delivers `answer` to the request `request_id`; an id nobody waits for (answered, timed out or
  // cancelled already, or never given out) is ignored.
  void resolve(std::uint64_t request_id, json::Json answer) const;

  // Answers every waiting request with null. Requests made afterwards wait normally.
  void cancel_pending() const;

  // Answers every waiting request with null and every later one at once, as dropping the broker
  // does, while events still go out. For a session whose driver has gone: nobody is left to
  // answer, and the session must not wait for its own requests while it winds down.
  void close() const;

 private:
  std::shared_ptr<detail::BrokerState> state_;
};

}  // namespace vintrel::kernel
