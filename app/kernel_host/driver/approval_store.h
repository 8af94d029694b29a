// ApprovalStore: the tool approvals of one running agent session, from the moment the driver
// registers a call until it is answered, timed out or cancelled.
//
// The store decides nothing about whether a call may run; the driver moves the states (the user's
// answer, a permission-mode or goal auto-grant, a delivery time-out, a cancel). Every change of
// state is one `approval_audit` row, and every call that leaves the pending state is announced to
// the front end as "agent-approval-resolved" {"call_id", "resolved_by", "state", "tool_name"}.
//
// The store has no lock of its own: its owner keeps it behind one mutex and holds it around each
// call, so the rows and events of one store never interleave.
//
//   ApprovalStore store(session_id, emit);
//   store.register_call("call-1", 7, "bash", "git");
//   auto outcome = store.resolve("call-1", "allow", ResolvedBy::User);
//   if (auto* done = std::get_if<ResolveOutcome::Resolved>(&outcome.form))
//   respond(done->request_id);
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "engine/toolkit/clock.h"
#include "engine/toolkit/json_fwd.h"

namespace kelvane::approval_store {

enum class ApprovalState : std::uint8_t {
  Pending = 0,
  ApprovedOnce = 1,
  ApprovedAlways = 2,
  Denied = 3,
  TimedOut = 4,
  Superseded = 5,  // only ever an audit row: a second resolution of a finished call
  Cancelled = 6,
};
[[nodiscard]] std::string_view state_text(ApprovalState state);

enum class ResolvedBy : std::uint8_t {
  User = 0,
  PermissionMode = 1,
  GoalWhitelist = 2,
  RuntimeCancel = 3,
  DeliveryTimeout = 4,
};
[[nodiscard]] std::string_view resolved_by_text(ResolvedBy by);

// The state a decision text gives: exactly "allow_always" or "allow", every other text a denial.
[[nodiscard]] ApprovalState state_for_decision(std::string_view decision);

struct ApprovalRecord {
  std::string tool;
  std::optional<std::string> command_name;  // a shell call's program name
  std::uint64_t request_id = 0;
  std::int64_t created_at = 0;  // wall-clock ms since the Unix epoch
  ApprovalState state = ApprovalState::Pending;
};

struct ResolveOutcome {
  struct Resolved {
    ApprovalState state = ApprovalState::Pending;
    std::uint64_t request_id = 0;
    friend bool operator==(const Resolved&, const Resolved&) = default;
  };
  struct AlreadyFinished {
    friend bool operator==(const AlreadyFinished&, const AlreadyFinished&) = default;
  };
  struct Unknown {
    friend bool operator==(const Unknown&, const Unknown&) = default;
  };
  std::variant<Resolved, AlreadyFinished, Unknown> form;

  [[nodiscard]] const Resolved* resolved() const { return std::get_if<Resolved>(&form); }
  friend bool operator==(const ResolveOutcome&, const ResolveOutcome&) = default;
};

// The session's front-end emitter: an event name and its object payload.
using ApprovalEmitter = std::function<void(std::string_view, vintrel::json::Json)>;

class ApprovalStore {
 public:
  ApprovalStore(std::string session_id, ApprovalEmitter emitter,
                const vintrel::Clock& clock = vintrel::Clock::real());

  // Makes `call_id` pending (a finished call of that id counts as new) and writes its "pending"
  // row. When a pending call of the same id is replaced, its request id is returned: that request
  // still waits in the engine and must be answered (with null) or its tool would wait forever.
  [[nodiscard]] std::optional<std::uint64_t> register_call(std::string_view call_id,
                                                           std::uint64_t request_id,
                                                           std::string_view tool,
                                                           std::optional<std::string> command_name);

  // Resolves a pending call by `decision`; a finished call gets a "superseded" row and no event.
  ResolveOutcome resolve(std::string_view call_id, std::string_view decision, ResolvedBy by);

  // Resolves a pending call as timed out (resolver "delivery_timeout"); writes nothing otherwise.
  ResolveOutcome resolve_timed_out(std::string_view call_id);

  // Cancels every pending call and returns their ids.
  std::vector<std::string> cancel_all(ResolvedBy by);

  [[nodiscard]] bool is_pending(std::string_view call_id) const;
  [[nodiscard]] std::size_t pending_count() const { return pending_.size(); }

 private:
  void audit(std::string_view call_id, const ApprovalRecord& record, ApprovalState state,
             std::optional<ResolvedBy> by, std::optional<std::int64_t> wait_ms) const;
  void finish(std::string call_id, ApprovalRecord record, ApprovalState state, ResolvedBy by);
  [[nodiscard]] std::int64_t now_ms() const;

  std::string session_id_;
  ApprovalEmitter emitter_;
  const vintrel::Clock* clock_;
  std::unordered_map<std::string, ApprovalRecord> pending_;
  std::unordered_map<std::string, ApprovalRecord> finished_;
};

}  // namespace kelvane::approval_store
