#include "app/lib/commands/permission_rules/permission_rules_commands.h"

#include <cstdint>
#include <utility>
#include <vector>

#include "app/lib/command_helpers/blocking_job.h"
#include "app/permission_rules/permission_rules.h"
#include "engine/toolkit/json.h"

namespace kelvane::permission_rules_commands {
namespace {

using ipc::Call;
using ipc::Outcome;
using vintrel::json::Json;

// Each command's file or database work is one job of the blocking pool. The settings screen
// always receives whole rules: a load whose job fails answers the default rules.
Outcome load(Call&) {
  Outcome loaded =
      commands::run_blocking_job([]() -> Outcome { return to_json(permission_rules::load()); }, "");
  if (!loaded) return to_json(permission_rules::PermissionRules::defaults());
  return loaded;
}

Outcome save(Call& call) {
  auto rules = call.args.decode<permission_rules::PermissionRules>("rules");
  if (!rules) return vintrel::Err(std::move(rules).error());
  return commands::run_blocking_job(
      [rules = std::move(rules).value()]() -> Outcome {
        auto stored = permission_rules::save(rules);
        if (!stored) return vintrel::Err(std::move(stored).error());
        return to_json(*stored);
      },
      "");
}

Outcome history(Call& call) {
  return commands::run_blocking_job(
      [limit = call.args.get<std::uint32_t>("limit")]() -> Outcome {
        auto items = permission_rules::approval_history(limit);
        if (!items) return vintrel::Err(std::move(items).error());
        Json list = Json::array();
        for (const permission_rules::ApprovalHistoryItem& item : *items) {
          list.push_back(to_json(item));
        }
        return list;
      },
      "");
}

}  // namespace

void register_permission_rules_commands(ipc::HandlerRegistry& handlers) {
  (void)handlers.add("permission_rules_load", load);
  (void)handlers.add("permission_rules_save", save);
  (void)handlers.add("permission_approval_history", history);
}

}  // namespace kelvane::permission_rules_commands
