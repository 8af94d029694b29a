/*
 * Wraps another tool and answers two questions itself: which text a standing permission covers,
 * and whether a call joins an allow-all group. The other methods hand their arguments on
 * unchanged, so `execute` passes on the command as given and not the normalised form used as the
 * scope.
 */
#include "app/kernel_host/guards/per_command_grant_bash.h"

#include <utility>

#include "engine/capabilities/tools/bash/shell_policy.h"
#include "engine/toolkit/json.h"

namespace kelvane::bash_grant_scope {

using vintrel::kernel::PolicyNotice;
using vintrel::kernel::ToolContext;
using vintrel::kernel::ToolResult;

// `inner` must not be null, since the forwarding methods dereference it without a test.
PerCommandGrantBash::PerCommandGrantBash(std::shared_ptr<vintrel::kernel::Tool> inner)
    : inner_(std::move(inner)) {}

std::string PerCommandGrantBash::name() const {
  return inner_->name();
}

std::string PerCommandGrantBash::description() const {
  return inner_->description();
}

vintrel::json::Json PerCommandGrantBash::parameters_schema() const {
  return inner_->parameters_schema();
}

bool PerCommandGrantBash::risk(std::string_view arguments) const {
  return inner_->risk(arguments);
}

bool PerCommandGrantBash::read_only_hint() const {
  return inner_->read_only_hint();
}

bool PerCommandGrantBash::self_bounds_output() const {
  return inner_->self_bounds_output();
}

bool PerCommandGrantBash::parallel_safe(std::string_view arguments) const {
  return inner_->parallel_safe(arguments);
}

std::string PerCommandGrantBash::always_grant_scope(std::string_view arguments) const {
  // Read as strictly as the shell tool reads it: arguments it refuses never run, and their scope
  // is their own text.
  const auto value = vintrel::json::parse_strict(arguments);
  if (value && value->is_object()) {
    const auto command = value->find("command");
    if (command != value->end() && command->is_string()) {
      // Only the command enters the scope; other members of the object do not change it.
      return vintrel::tools::bash::normalize_command_for_grant(
          command->get_ref<const std::string&>());
    }
  }
  // Returning the text itself keeps different unreadable arguments apart; one fixed value would
  // put them all under a single permission.
  return std::string(arguments);
}

std::optional<std::string> PerCommandGrantBash::allow_all_group(std::string_view) const {
  return std::nullopt;
}

std::optional<PolicyNotice>
PerCommandGrantBash::take_policy_intervention(const ToolResult& result) {
  return inner_->take_policy_intervention(result);
}

ToolResult PerCommandGrantBash::execute(std::string_view arguments, const ToolContext& context) {
  return inner_->execute(arguments, context);
}

}  // namespace kelvane::bash_grant_scope
