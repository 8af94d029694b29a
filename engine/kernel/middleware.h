// ToolMiddleware: gates run around every tool call, and BeforeOutcome, what a gate decides.
//
// An agent runs its middleware as an ordered list. Before a call, each `before` in turn may let it
// go on to the next gate, allow it outright, deny it, or deny it and end the turn by policy;
// after the call, each `after` may rewrite the result and add a follow-up text.
//
//   class AskFirst final : public ToolMiddleware {
//     BeforeOutcome before(ToolCall& call, const Tool& tool, const RequestCtx& requests) override {
//       if (!tool.risk(call.arguments)) return BeforeOutcome::Continue{};
//       json::Json answer = requests.requester().request("approval", payload_for(call));
//       if (answer.is_null()) return BeforeOutcome::deny("approval unresolved");
//       return BeforeOutcome::Allow{};
//     }
//   };
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "engine/kernel/message.h"
#include "engine/kernel/request.h"
#include "engine/kernel/tool.h"
#include "engine/kernel/variant_form.h"

namespace vintrel::kernel {

struct BeforeOutcome : FormAccess<BeforeOutcome> {
  // Ask the next middleware.
  struct Continue {
    friend bool operator==(const Continue&, const Continue&) = default;
  };
  // Stop asking: the call runs.
  struct Allow {
    friend bool operator==(const Allow&, const Allow&) = default;
  };
  // The same as Continue.
  struct Proceed {
    friend bool operator==(const Proceed&, const Proceed&) = default;
  };
  // The call does not run; it is answered as blocked for `reason`.
  struct Deny {
    std::string reason;
    friend bool operator==(const Deny&, const Deny&) = default;
  };
  // As Deny, and the turn ends by policy.
  struct DenyAndStop {
    std::string reason;
    friend bool operator==(const DenyAndStop&, const DenyAndStop&) = default;
  };
  // As DenyAndStop, and `notice` becomes the batch's policy notice.
  struct DenyAndStopWithNotice {
    std::string reason;
    PolicyNotice notice;
    friend bool operator==(const DenyAndStopWithNotice&, const DenyAndStopWithNotice&) = default;
  };

  using Form = std::variant<Continue, Allow, Proceed, Deny, DenyAndStop, DenyAndStopWithNotice>;

  template <FormOf<Form> F>
  BeforeOutcome(F&& form) : form(std::forward<F>(form)) {}  // NOLINT: implicit

  // The Deny form.
  static BeforeOutcome deny(std::string reason);

  // True for Continue and Proceed: the next middleware decides.
  [[nodiscard]] bool asks_next() const;
  // The reason of the three deny forms; none for the others.
  [[nodiscard]] std::optional<std::string_view> denial_reason() const;
  // True for the two deny forms that end the turn.
  [[nodiscard]] bool stops_turn() const;

  Form form;

  friend bool operator==(const BeforeOutcome&, const BeforeOutcome&) = default;
};

// A gate around every tool call. Middleware objects are shared between threads, since calls of a
// batch run concurrently; each keeps its state behind its own lock.
class ToolMiddleware {
 public:
  virtual ~ToolMiddleware() = default;

  // Decides about `call` before it runs. May rewrite `call.arguments` in place (repairing
  // malformed JSON, say) and go on. May block, for example asking the host for an approval
  // through `requests`.
  virtual BeforeOutcome before(ToolCall& call, const Tool& tool, const RequestCtx& requests) = 0;

  // Sees the result of a call; `tool` is null for calls answered without running. May rewrite
  // `result` in place and return a follow-up text. Default: none, the result unchanged.
  virtual std::optional<std::string> after(ToolResult& result, const Tool* tool);
};

}  // namespace vintrel::kernel
