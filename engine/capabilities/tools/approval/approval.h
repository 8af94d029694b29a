// Approvals: the records every gate exchanges with the host, the one parser of the host's answers,
// the store of remembered grants and the approval middleware.
//
// A gate that needs the user's consent sends a host request of kind "approval" whose payload is an
// `ApprovalRequest`; the host answers with an `ApprovalResponse`, which the gate reads with
// `PermissionDecision::from_value`. An answer that cannot come (the driver went away, the request
// was cancelled or timed out) is JSON null, and null, like every malformed answer, reads as Deny.
//
// `ApprovalMiddleware` is the last middleware of an agent: a call its tool calls risky runs only
// once the user allowed it, or when an earlier "always" answer granted its key for the session.
//
//   auto approvals = std::make_shared<ApprovalMiddleware>(ApprovalMiddleware::in_memory());
//   builder.middleware(approvals);
//
//   json::Json answer = request_approval(requests, call, tool);
//   if (PermissionDecision::from_value(answer) == PermissionDecision::Deny) ...
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "engine/toolkit/json_fwd.h"
#include "engine/kernel/message.h"
#include "engine/kernel/middleware.h"
#include "engine/kernel/request.h"
#include "engine/toolkit/result.h"
#include "engine/kernel/tool.h"

namespace vintrel::tools {

// The host-request kind of every approval.
inline constexpr std::string_view kApprovalRequestKind = "approval";

// Implemented beside `kernel::Tool` by a tool whose calls do more than their arguments show (a
// command it runs after its edits, say). Every approval request for such a call carries
// `approval_reason` as its reason, so the user sees it before deciding.
//
//   class ParallelEditTool final : public kernel::Tool, public ExplainsApproval { ... };
class ExplainsApproval {
 public:
  virtual ~ExplainsApproval() = default;

  // What the call will do beyond its arguments; none when there is nothing to add.
  virtual std::optional<std::string> approval_reason(std::string_view arguments) const = 0;
};

// What a gate asks the host about one tool call.
struct ApprovalRequest {
  std::string call_id;  // empty when the key is missing on reading
  std::string tool;     // the tool's own name, not the name in the model's call
  std::string args;     // the call's argument text exactly as the model wrote it
  std::optional<std::string> reason{};
  bool allow_all_bash = false;

  // The request the gates send for `call`: no shell-wide offer, and a reason only when `tool`
  // explains its calls (`ExplainsApproval`).
  static ApprovalRequest for_call(const kernel::ToolCall& call, const kernel::Tool& tool);

  friend bool operator==(const ApprovalRequest&, const ApprovalRequest&) = default;
};

// {"call_id","tool","args","reason","allow_all_bash"} in that order; "reason" only when present.
[[nodiscard]] json::Json to_json(const ApprovalRequest& request);

// Reads an approval request from its JSON text: an object (other keys ignored; "tool" and "args"
// required) or an array of the five values in field order. A key given twice, a missing required
// value or a value of the wrong type makes the text unreadable.
[[nodiscard]] Result<ApprovalRequest, json::JsonError>
parse_approval_request(std::string_view text);

// The host's answer to an approval request.
struct ApprovalResponse {
  std::string decision;  // "allow", "allow_always" or "deny"
  bool remember = false;
  std::optional<std::string>
      grant_scope{};  // "all" widens a remembered allow to every shell command

  static ApprovalResponse allow();
  static ApprovalResponse allow_always();
  static ApprovalResponse deny();

  friend bool operator==(const ApprovalResponse&, const ApprovalResponse&) = default;
};

// {"decision","remember","grant_scope"} in that order; "grant_scope" only when present.
[[nodiscard]] json::Json to_json(const ApprovalResponse& response);

// An approval answer as the gates act on it.
struct PermissionDecision {
  enum Kind {
    AllowOnce,
    AllowAlways,
    AllowAllBash,
    Deny,
  };

  PermissionDecision(Kind kind) : kind(kind) {}  // NOLINT: implicit, so a Kind compares directly

  // Anything that is not an object with a decision of exactly "allow" or "allow_always" is Deny.
  // "allow" with "remember" true is AllowAlways, or AllowAllBash when "grant_scope" is "all";
  // "allow_always" is AllowAlways whatever else the answer says.
  static PermissionDecision from_value(const json::Json& answer);

  // True for every form but Deny.
  bool allows() const { return kind != Deny; }

  Kind kind;

  friend bool operator==(const PermissionDecision&, const PermissionDecision&) = default;
};

// Remembered grant keys of one session. Shared between the gates of an agent and called from
// several threads at once; an implementation serialises its own accesses.
class PermissionStore {
 public:
  virtual ~PermissionStore() = default;

  virtual bool is_granted(std::string_view key) const = 0;
  virtual void grant(std::string key) = 0;
};

// Grants kept in memory for the life of the store; nothing is removed or written anywhere.
class InMemoryPermissionStore final : public PermissionStore {
 public:
  bool is_granted(std::string_view key) const override;
  void grant(std::string key) override;

 private:
  mutable std::mutex mutex_;
  std::set<std::string, std::less<>> granted_;
};

// Sends the approval request of `call` to the host and waits for the answer: the host's JSON, or
// null when no answer can come. No lock may be held across this call.
[[nodiscard]] json::Json request_approval(const kernel::RequestCtx& requests,
                                          const kernel::ToolCall& call, const kernel::Tool& tool);

// Asks the user about every risky call that no remembered grant covers. Grants are the call key
// "{call name}::{always_grant_scope}" and, for the shell tools, the shell-wide key "bash::*",
// which covers a shell call only when the tool puts it in the allow-all group "bash".
class ApprovalMiddleware final : public kernel::ToolMiddleware {
 public:
  explicit ApprovalMiddleware(std::shared_ptr<PermissionStore> store);
  // On a fresh, empty in-memory store: each assembled agent starts with no grants.
  static ApprovalMiddleware in_memory();

  // Answers Continue or a denial, never Allow.
  kernel::BeforeOutcome before(kernel::ToolCall& call, const kernel::Tool& tool,
                               const kernel::RequestCtx& requests) override;

 private:
  // Holds both the call grants and the shell-wide grant.
  std::shared_ptr<PermissionStore> store_;
};

}  // namespace vintrel::tools

namespace vintrel::json {

// Reads an already parsed request, as `parse_approval_request` does (a parsed value can no longer
// show a repeated key).
template <>
struct Decoder<tools::ApprovalRequest> {
  static Result<tools::ApprovalRequest, JsonError> decode(const Json& value, std::string_view path);
};

}  // namespace vintrel::json
