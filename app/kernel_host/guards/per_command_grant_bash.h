// PerCommandGrantBash: the session's shell tool as the approval middleware should remember it.
//
// The engine's shell tool gives every harmless command the empty grant scope and the allow-all
// group "bash", so one "always allow" answer would let every later shell command of the session
// through. The wrapper keys a standing permission by the command itself (comments removed,
// blanks collapsed) and belongs to no allow-all group; everything else is the wrapped tool's
// answer, so the model, the engine and the user see the same tool. The background shell
// (bash_start) shares the shell-wide group and is wrapped the same way.
//
//   registry.register_tool(std::make_shared<PerCommandGrantBash>(registry_bash_tool));
//   tool.always_grant_scope(R"({"command":"git  status  # x"})");  // "git status"
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "engine/kernel/tool.h"

namespace kelvane::bash_grant_scope {

class PerCommandGrantBash final : public vintrel::kernel::Tool {
 public:
  explicit PerCommandGrantBash(std::shared_ptr<vintrel::kernel::Tool> inner);

  std::string name() const override;
  std::string description() const override;
  vintrel::json::Json parameters_schema() const override;
  bool risk(std::string_view arguments) const override;
  bool read_only_hint() const override;
  bool self_bounds_output() const override;
  bool parallel_safe(std::string_view arguments) const override;
  // The normalised "command" when the arguments are an object with a string there; otherwise the
  // arguments text itself, so that only byte-identical arguments are covered.
  std::string always_grant_scope(std::string_view arguments) const override;
  // None, for every call.
  std::optional<std::string> allow_all_group(std::string_view arguments) const override;
  std::optional<vintrel::kernel::PolicyNotice>
  take_policy_intervention(const vintrel::kernel::ToolResult& result) override;
  vintrel::kernel::ToolResult execute(std::string_view arguments,
                                      const vintrel::kernel::ToolContext& context) override;

 private:
  std::shared_ptr<vintrel::kernel::Tool> inner_;
};

}  // namespace kelvane::bash_grant_scope
