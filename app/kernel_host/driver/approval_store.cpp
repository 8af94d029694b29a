/*
 * Keeps each call in one of two maps keyed by call id, pending or finished, and reports each
 * change of state as it happens. Registration puts a call in the pending map. The three ways out
 * (an answer, a delivery time-out, a cancel of everything) first take it from that map and then go
 * through `finish`, which writes the row, emits the event and files the record as finished. The
 * finished map lets a late answer be told apart from an id that was never registered. Nothing here
 * answers the engine: callers use the returned request ids for that.
 */
#include "app/kernel_host/driver/approval_store.h"

#include <utility>

#include "app/frontend_events/event_names.h"
#include "app/kernel_host/telemetry/database.h"
#include "app/kernel_host/telemetry/records.h"
#include "engine/toolkit/json.h"

namespace kelvane::approval_store {

std::string_view state_text(ApprovalState state) {
  switch (state) {
  case ApprovalState::Pending: return "pending";
  case ApprovalState::ApprovedOnce: return "approved_once";
  case ApprovalState::ApprovedAlways: return "approved_always";
  case ApprovalState::Denied: return "denied";
  case ApprovalState::TimedOut: return "timed_out";
  case ApprovalState::Superseded: return "superseded";
  case ApprovalState::Cancelled: return "cancelled";
  }
  // Reached only by a value outside the enumerators, which then reads as a refusal and not as a
  // grant.
  return "denied";
}

std::string_view resolved_by_text(ResolvedBy by) {
  switch (by) {
  case ResolvedBy::User: return "user";
  case ResolvedBy::PermissionMode: return "permission_mode";
  case ResolvedBy::GoalWhitelist: return "goal_whitelist";
  case ResolvedBy::RuntimeCancel: return "runtime_cancel";
  case ResolvedBy::DeliveryTimeout: return "delivery_timeout";
  }
  return "runtime_cancel";
}

// The match is on the whole text and case-sensitive, so "Allow" or "allow_once" gives Denied.
ApprovalState state_for_decision(std::string_view decision) {
  if (decision == "allow_always") return ApprovalState::ApprovedAlways;
  if (decision == "allow") return ApprovalState::ApprovedOnce;
  return ApprovalState::Denied;
}

// Only the clock's address is kept, so the clock must outlive the store.
ApprovalStore::ApprovalStore(std::string session_id, ApprovalEmitter emitter,
                             const vintrel::Clock& clock)
    : session_id_(std::move(session_id)), emitter_(std::move(emitter)), clock_(&clock) {}

std::int64_t ApprovalStore::now_ms() const {
  return telemetry::now_ms(*clock_);
}

std::optional<std::uint64_t> ApprovalStore::register_call(std::string_view call_id,
                                                          std::uint64_t request_id,
                                                          std::string_view tool,
                                                          std::optional<std::string> command_name) {
  ApprovalRecord record{.tool = std::string(tool),
                        .command_name = std::move(command_name),
                        .request_id = request_id,
                        .created_at = now_ms(),
                        .state = ApprovalState::Pending};
  const std::string key(call_id);
  // Forgetting the earlier run of this id keeps an id from being pending and finished at once.
  finished_.erase(key);
  std::optional<std::uint64_t> displaced;
  auto [slot, inserted] = pending_.try_emplace(key, record);
  if (!inserted) {
    // With "call-1" pending for request 7, registering it for request 9 returns 7. Registering it
    // for 7 again returns nothing, since answering 7 would then answer the call that is still
    // pending.
    if (slot->second.request_id != request_id) displaced = slot->second.request_id;
    slot->second = record;
  }
  audit(call_id, record, ApprovalState::Pending, std::nullopt, std::nullopt);
  return displaced;
}

ResolveOutcome ApprovalStore::resolve(std::string_view call_id, std::string_view decision,
                                      ResolvedBy by) {
  // Taking the node out settles the race between two answers: the second finds nothing pending and
  // falls through to the finished map.
  auto node = pending_.extract(std::string(call_id));
  if (node.empty()) {
    auto finished = finished_.find(std::string(call_id));
    if (finished == finished_.end()) return {ResolveOutcome::Unknown{}};
    // The row names the late resolver, while the stored record keeps the state it first ended in.
    audit(call_id, finished->second, ApprovalState::Superseded, by, std::nullopt);
    return {ResolveOutcome::AlreadyFinished{}};
  }
  const ApprovalState state = state_for_decision(decision);
  const std::uint64_t request_id = node.mapped().request_id;
  finish(std::move(node.key()), std::move(node.mapped()), state, by);
  return {ResolveOutcome::Resolved{state, request_id}};
}

// A time-out that comes after the user's answer is ordinary, so it leaves no superseded row. The
// delivery watch raises its error and cancels the turn only when this returns Resolved.
ResolveOutcome ApprovalStore::resolve_timed_out(std::string_view call_id) {
  auto node = pending_.extract(std::string(call_id));
  if (node.empty()) {
    if (finished_.contains(std::string(call_id))) return {ResolveOutcome::AlreadyFinished{}};
    return {ResolveOutcome::Unknown{}};
  }
  const std::uint64_t request_id = node.mapped().request_id;
  finish(std::move(node.key()), std::move(node.mapped()), ApprovalState::TimedOut,
         ResolvedBy::DeliveryTimeout);
  return {ResolveOutcome::Resolved{ApprovalState::TimedOut, request_id}};
}

std::vector<std::string> ApprovalStore::cancel_all(ResolvedBy by) {
  // The pending map is emptied before the first event goes out, so a repeated cancel finds nothing
  // and returns no ids. The ids come in no particular order.
  std::unordered_map<std::string, ApprovalRecord> taken = std::exchange(pending_, {});
  std::vector<std::string> ids;
  ids.reserve(taken.size());
  for (auto& [call_id, record] : taken) {
    ids.push_back(call_id);
    finish(call_id, std::move(record), ApprovalState::Cancelled, by);
  }
  return ids;
}

bool ApprovalStore::is_pending(std::string_view call_id) const {
  return pending_.contains(std::string(call_id));
}

// Expects the call to be out of the pending map already. The emitter runs inside this call, and so
// under the lock the store's owner holds.
void ApprovalStore::finish(std::string call_id, ApprovalRecord record, ApprovalState state,
                           ResolvedBy by) {
  record.state = state;
  // A call registered at 1000 ms and finished at 4500 ms is logged with a wait of 3500.
  audit(call_id, record, state, by, now_ms() - record.created_at);
  if (emitter_) {
    emitter_(frontend_events::kAgentApprovalResolved,
             vintrel::json::Json{{"call_id", call_id},
                                 {"resolved_by", resolved_by_text(by)},
                                 {"state", state_text(state)},
                                 {"tool_name", record.tool}});
  }
  // Comes last because the row and the event still read the id and the record that are moved away
  // here.
  finished_.insert_or_assign(std::move(call_id), std::move(record));
}

// The state is passed apart from the record because a superseded row differs from the state the
// record holds. Resolver and wait stay empty where they do not apply, as in a pending row.
void ApprovalStore::audit(std::string_view call_id, const ApprovalRecord& record,
                          ApprovalState state, std::optional<ResolvedBy> by,
                          std::optional<std::int64_t> wait_ms) const {
  telemetry::ApprovalAuditRow row{
      .session_id = session_id_,
      .call_id = std::string(call_id),
      .state = std::string(state_text(state)),
      .request_id = telemetry::counter(record.request_id),
      .wait_ms = wait_ms,
      .tool = record.tool,
      .command_name = record.command_name,
      .resolved_by = by ? std::optional<std::string>(resolved_by_text(*by)) : std::nullopt,
  };
  telemetry::record_approval_audit(row, *clock_);
}

}  // namespace kelvane::approval_store
