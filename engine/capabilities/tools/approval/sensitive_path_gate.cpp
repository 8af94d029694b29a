/*
 * Asks the user before a call without risk reaches a sensitive path. `before` first leaves risky
 * calls to the approval middleware, then uses `touches_sensitive` to test the arguments, and then
 * looks for a stored grant under the key from `sensitive_grant_key`. Only when none is found does
 * it send a request, and an "always" answer stores that key.
 */
#include "engine/capabilities/tools/approval/sensitive_path_gate.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "engine/capabilities/tools/approval/write_gate.h"
#include "engine/toolkit/json.h"

namespace vintrel::tools {
namespace {

using kernel::BeforeOutcome;

constexpr char kUnitSeparator = '\x1F';

std::string sensitive_read_denied_text(std::string_view tool) {
  return "reading a sensitive path needs approval and was denied: " + std::string(tool);
}

}  // namespace

std::string sensitive_grant_key(std::string_view tool, std::string_view arguments) {
  std::string key = "sensitive::" + std::string(tool) + "::";
  const std::vector<std::string> targets = target_arg_values(arguments);
  // Without recognised targets the raw text is the key, so even a change of spacing in the
  // arguments asks again.
  if (targets.empty()) return key + std::string(arguments);
  for (std::size_t i = 0; i < targets.size(); ++i) {
    // The separator keeps target lists apart: "a" and "b" do not give the same key as the single
    // target "ab".
    if (i > 0) key.push_back(kUnitSeparator);
    key += targets[i];
  }
  return key;
}

SensitivePathGate::SensitivePathGate(SensitivePaths paths)
    : SensitivePathGate(std::make_shared<InMemoryPermissionStore>(), std::move(paths)) {}

SensitivePathGate::SensitivePathGate(std::shared_ptr<PermissionStore> store, SensitivePaths paths)
    : paths_(std::move(paths)), store_(std::move(store)) {}

SensitivePathGate::SensitivePathGate(SensitivePaths paths, std::filesystem::path working_dir)
    : SensitivePathGate(std::move(paths)) {
  // The other constructors leave this unset, which limits `touches_sensitive` to the textual test.
  working_dir_ = std::move(working_dir);
}

SensitivePathGate SensitivePathGate::with_store(std::shared_ptr<PermissionStore> store,
                                                SensitivePaths paths) {
  return SensitivePathGate(std::move(store), std::move(paths));
}

BeforeOutcome SensitivePathGate::before(kernel::ToolCall& call, const kernel::Tool& tool,
                                        const kernel::RequestCtx& requests) {
  // A risky call is asked about by the approval middleware; asking here too would ask twice.
  if (tool.risk(call.arguments)) return BeforeOutcome::Continue{};
  if (!touches_sensitive(call.arguments)) return BeforeOutcome::Continue{};
  std::string key = sensitive_grant_key(call.name, call.arguments);
  if (store_->is_granted(key)) return BeforeOutcome::Continue{};

  const PermissionDecision decision =
      PermissionDecision::from_value(request_approval(requests, call, tool));
  switch (decision.kind) {
  case PermissionDecision::AllowAlways:
  // A shell-wide answer is stored under this call's key only; no wider grant comes from here.
  case PermissionDecision::AllowAllBash:
    store_->grant(std::move(key));
    return BeforeOutcome::Continue{};
  case PermissionDecision::AllowOnce: return BeforeOutcome::Continue{};
  case PermissionDecision::Deny: break;
  }
  return BeforeOutcome::deny(sensitive_read_denied_text(tool.name()));
}

bool SensitivePathGate::touches_sensitive(std::string_view arguments) const {
  // The textual test goes first, so a match needs no path resolution.
  if (paths_.references(arguments)) return true;
  if (!working_dir_) return false;
  const std::vector<std::string> targets = target_arg_values(arguments);
  return std::any_of(targets.begin(), targets.end(), [&](const std::string& target) {
    return !target.empty() && target_canonically_holds_secrets(target, *working_dir_, paths_);
  });
}

}  // namespace vintrel::tools
