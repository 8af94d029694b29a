#include "app/lib/commands/permission_rules/permission_rules_commands.h"

#include <cstdint>
#include <utility>
#include <vector>

#include "app/permission_rules/permission_rules.h"
#include "engine/toolkit/json.h"

namespace kelvane::permission_rules_commands {
namespace {

using ipc::Call;
using ipc::Outcome;
using vintrel::json::Json;

Outcome load(Call&) {
  return to_json(permission_rules::load());
}

Outcome save(Call& call) {
  auto rules = call.args.decode<permission_rules::PermissionRules>("rules");
  if (!rules) return vintrel::Err(std::move(rules).error());
  auto stored = permission_rules::save(*rules);
  if (!stored) return vintrel::Err(std::move(stored).error());
  return to_json(*stored);
}

Outcome history(Call& call) {
  auto items = permission_rules::approval_history(call.args.get<std::uint32_t>("limit"));
  if (!items) return vintrel::Err(std::move(items).error());
  Json list = Json::array();
  for (const permission_rules::ApprovalHistoryItem& item : *items) list.push_back(to_json(item));
  return list;
}

}  // namespace

void register_permission_rules_commands(ipc::HandlerRegistry& handlers) {
  (void)handlers.add("permission_rules_load", load);
  (void)handlers.add("permission_rules_save", save);
  (void)handlers.add("permission_approval_history", history);
}

}  // namespace kelvane::permission_rules_commands
