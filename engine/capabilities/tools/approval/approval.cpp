/*
 * Decides whether a risky tool call may run, asking the host when no earlier answer covers it.
 * `before` lets calls without risk pass, then looks in the store for the shell-wide grant and for
 * the call's own key, and sends a request only when neither applies. The JSON answer is reduced by
 * `PermissionDecision::from_value` to one of four kinds, and the two remembering kinds write a key
 * back to the store, so that later matching calls pass without a question. The remaining functions
 * convert the request and response records to and from JSON.
 */
#include "engine/capabilities/tools/approval/approval.h"

#include <utility>

#include "engine/capabilities/tools/tool_paths.h"
#include "engine/toolkit/json.h"

namespace vintrel::tools {
namespace {

using kernel::BeforeOutcome;

// Tied to the indexes 0 to 4 read by `decode_positional` and to the count spelled out in its error
// text; a new field changes all three.
constexpr std::size_t kApprovalRequestFields = 5;
constexpr std::string_view kShellWideGrant = "bash::*";
constexpr std::string_view kShellGroup = "bash";

// Used for a null answer only. An answer that did arrive but reads as Deny, a malformed one
// included, gets `denied_text` instead.
std::string unresolved_text(std::string_view tool) {
  return "approval unresolved for '" + std::string(tool) +
         "': no decision received (driver disconnected, timed out, or cancelled) "
         "\xE2\x80\x94 internal channel failure, not a user denial";
}

std::string denied_text(std::string_view tool) {
  return "denied by approval policy: " + std::string(tool);
}

// The array form: the five fields in declared order, no more and no fewer.
Result<ApprovalRequest, json::JsonError> decode_positional(const json::Json& value,
                                                           std::string_view path) {
  // Checked before any indexing, so the reads below can rely on elements 0 to 4 being there.
  if (value.size() != kApprovalRequestFields) {
    return Err(json::JsonError{"invalid length " + std::to_string(value.size()) + " at " +
                               std::string(path) + ": expected an array of 5 values"});
  }
  ApprovalRequest request;
  VINTREL_TRY(request.call_id, json::decode<std::string>(value[0], json::element_path(path, 0)));
  VINTREL_TRY(request.tool, json::decode<std::string>(value[1], json::element_path(path, 1)));
  VINTREL_TRY(request.args, json::decode<std::string>(value[2], json::element_path(path, 2)));
  // The reason is the one element that may be null, which leaves it unset; the array form has no
  // other way to say "none" without changing its length.
  if (!value[3].is_null()) {
    VINTREL_TRY(request.reason, json::decode<std::string>(value[3], json::element_path(path, 3)));
  }
  VINTREL_TRY(request.allow_all_bash, json::decode<bool>(value[4], json::element_path(path, 4)));
  return request;
}

}  // namespace

ApprovalRequest ApprovalRequest::for_call(const kernel::ToolCall& call, const kernel::Tool& tool) {
  // A cross-cast: `ExplainsApproval` is not a base of `Tool`, so only the tool's dynamic type can
  // tell. The pointer form yields null instead of throwing when the tool does not implement it.
  const auto* explains = dynamic_cast<const ExplainsApproval*>(&tool);
  return ApprovalRequest{
      .call_id = call.id,
      .tool = tool.name(),
      .args = call.arguments,
      .reason = explains != nullptr ? explains->approval_reason(call.arguments) : std::nullopt,
      .allow_all_bash = false,
  };
}

json::Json to_json(const ApprovalRequest& request) {
  json::Json out = json::Json::object();
  out["call_id"] = request.call_id;
  out["tool"] = request.tool;
  out["args"] = request.args;
  if (request.reason) out["reason"] = *request.reason;
  out["allow_all_bash"] = request.allow_all_bash;
  return out;
}

Result<ApprovalRequest, json::JsonError> parse_approval_request(std::string_view text) {
  VINTREL_TRY(json::Json value, json::parse_strict(text));
  return json::decode<ApprovalRequest>(value, "$");
}

ApprovalResponse ApprovalResponse::allow() {
  return ApprovalResponse{.decision = "allow"};
}

ApprovalResponse ApprovalResponse::allow_always() {
  return ApprovalResponse{.decision = "allow_always"};
}

ApprovalResponse ApprovalResponse::deny() {
  return ApprovalResponse{.decision = "deny"};
}

json::Json to_json(const ApprovalResponse& response) {
  json::Json out = json::Json::object();
  out["decision"] = response.decision;
  out["remember"] = response.remember;
  if (response.grant_scope) out["grant_scope"] = *response.grant_scope;
  return out;
}

PermissionDecision PermissionDecision::from_value(const json::Json& answer) {
  if (!answer.is_object()) return Deny;
  // Returns a pointer into `answer`, or null for a missing key, so the type checks below work on
  // the host's own values without copies.
  const auto member = [&](std::string_view key) -> const json::Json* {
    const auto it = answer.find(key);
    return it == answer.end() ? nullptr : &*it;
  };
  const json::Json* decision = member("decision");
  const json::Json* remember = member("remember");
  const json::Json* scope = member("grant_scope");
  // A missing decision, or one that is not a string, is replaced by "deny" and falls out at the
  // second test below.
  const std::string_view text = decision != nullptr && decision->is_string()
                                    ? std::string_view(decision->get_ref<const std::string&>())
                                    : std::string_view("deny");
  // Only a JSON true counts: {"decision":"allow","remember":1} gives false here and so ends as
  // AllowOnce.
  const bool remembered = remember != nullptr && remember->is_boolean() && remember->get<bool>();

  if (text == "allow_always") return AllowAlways;
  if (text != "allow") return Deny;
  if (!remembered) return AllowOnce;
  // The scope matters only once `remember` is true. {"decision":"allow","grant_scope":"all"} has
  // already returned AllowOnce, and a scope other than "all" falls through to AllowAlways.
  if (scope != nullptr && scope->is_string() && scope->get_ref<const std::string&>() == "all") {
    return AllowAllBash;
  }
  return AllowAlways;
}

bool InMemoryPermissionStore::is_granted(std::string_view key) const {
  std::lock_guard guard(mutex_);
  // The set's transparent comparator lets the view be looked up without building a string.
  return granted_.contains(key);
}

void InMemoryPermissionStore::grant(std::string key) {
  std::lock_guard guard(mutex_);
  // Inserting a key that is already there changes nothing, so granting twice is harmless.
  granted_.insert(std::move(key));
}

json::Json request_approval(const kernel::RequestCtx& requests, const kernel::ToolCall& call,
                            const kernel::Tool& tool) {
  return requests.requester().request(kApprovalRequestKind,
                                      to_json(ApprovalRequest::for_call(call, tool)));
}

ApprovalMiddleware::ApprovalMiddleware(std::shared_ptr<PermissionStore> store)
    : store_(std::move(store)) {}

ApprovalMiddleware ApprovalMiddleware::in_memory() {
  return ApprovalMiddleware(std::make_shared<InMemoryPermissionStore>());
}

BeforeOutcome ApprovalMiddleware::before(kernel::ToolCall& call, const kernel::Tool& tool,
                                         const kernel::RequestCtx& requests) {
  if (!tool.risk(call.arguments)) return BeforeOutcome::Continue{};
  // "Allow all shell commands" covers only the calls the tool itself puts in the shell group: a
  // command that touches a sensitive, outside or unknown path stays out of it and is asked about.
  if (is_command_shell_tool(call.name) && store_->is_granted(kShellWideGrant) &&
      tool.allow_all_group(call.arguments) == kShellGroup) {
    return BeforeOutcome::Continue{};
  }
  // A call named "bash" whose scope is "git status" gets the key "bash::git status". It is built
  // before asking because the same key is stored if the user answers "always".
  std::string call_key = call.name + "::" + tool.always_grant_scope(call.arguments);
  if (store_->is_granted(call_key)) return BeforeOutcome::Continue{};

  const json::Json answer = request_approval(requests, call, tool);
  const std::string tool_name = tool.name();
  // Must come before `from_value`, which reads null as Deny as well and would report a lost answer
  // as the user's refusal.
  if (answer.is_null()) return BeforeOutcome::deny(unresolved_text(tool_name));
  switch (PermissionDecision::from_value(answer).kind) {
  case PermissionDecision::AllowOnce: return BeforeOutcome::Continue{};
  case PermissionDecision::AllowAlways:
    store_->grant(std::move(call_key));
    return BeforeOutcome::Continue{};
  case PermissionDecision::AllowAllBash:
    // Only the shell-wide key: the answer widens the grant, it does not also pin this call.
    store_->grant(std::string(kShellWideGrant));
    return BeforeOutcome::Continue{};
  case PermissionDecision::Deny: break;
  }
  return BeforeOutcome::deny(denied_text(tool_name));
}

}  // namespace vintrel::tools

namespace vintrel::json {

// Accepts both wire forms. Unlike the array, the object may omit `call_id` and `allow_all_bash`,
// which then take their defaults. The reads assign plain values, and the result is produced by
// `finish`, which therefore comes after the last of them.
Result<tools::ApprovalRequest, JsonError>
Decoder<tools::ApprovalRequest>::decode(const Json& value, std::string_view path) {
  if (value.is_array()) return tools::decode_positional(value, path);
  ObjectReader object(value, std::string(path));
  tools::ApprovalRequest request;
  request.call_id = object.value_or<std::string>("call_id", "");
  request.tool = object.required<std::string>("tool");
  request.args = object.required<std::string>("args");
  request.reason = object.optional<std::string>("reason");
  request.allow_all_bash = object.value_or<bool>("allow_all_bash", false);
  return object.finish(std::move(request));
}

}  // namespace vintrel::json
