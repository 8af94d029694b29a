/*
 * Decides, before a tool runs, whether a sub-agent's call stays within its one assigned file.
 * `before` narrows step by step: tools that do not write pass on, write tools other than
 * write_file and edit_file are denied, and the remaining calls must name exactly one target that
 * `is_assigned_file` accepts. Denial texts go back with the assigned path in them, so the
 * sub-agent can correct its call.
 */
#include "engine/capabilities/tools/parallel_edit/assigned_file_gate.h"

#include <utility>
#include <vector>

#include "engine/capabilities/tools/approval/write_gate.h"
#include "engine/capabilities/tools/tool_paths.h"
#include "engine/capabilities/world/local_fs.h"

namespace vintrel::tools {
namespace {

namespace fs = std::filesystem;
using kernel::BeforeOutcome;

std::string refused_target_text(std::string_view assigned, std::string_view target) {
  return "this sub-agent may write only its assigned file " + std::string(assigned) + ", not " +
         std::string(target) + ". The file was NOT modified.";
}

std::string refused_tool_text(std::string_view assigned, std::string_view tool) {
  return "this sub-agent may write only its assigned file " + std::string(assigned) +
         ", with edit_file or write_file; " + std::string(tool) + " is not available to it.";
}

std::string unreadable_target_text(std::string_view assigned) {
  return "this sub-agent may write only its assigned file " + std::string(assigned) +
         ", and this call names no single file_path. The file was NOT modified.";
}

}  // namespace

bool is_assigned_file(std::string_view target, std::string_view assigned,
                      const fs::path& working_dir) {
  const fs::path target_path = resolve_path(target, working_dir);
  const fs::path assigned_path = resolve_path(assigned, working_dir);
  // The same text leads to the same place. Texts that differ are compared by where each would
  // really be written, links followed and each ".." taken after the link before it: by the text
  // alone, "link/../a.txt" would pass for "a.txt".
  if (target_path == assigned_path) return true;
  // Both sides must resolve: if either fails, the answer is false and the gate denies the write.
  // Two failures therefore never count as a match.
  auto target_real = world::canonicalize_lenient(target_path);
  auto assigned_real = world::canonicalize_lenient(assigned_path);
  return target_real && assigned_real && *target_real == *assigned_real;
}

AssignedFileGate::AssignedFileGate(std::string assigned, fs::path working_dir)
    : assigned_(std::move(assigned)), working_dir_(std::move(working_dir)) {}

BeforeOutcome AssignedFileGate::before(kernel::ToolCall& call, const kernel::Tool& tool,
                                       const kernel::RequestCtx&) {
  const std::string name = tool.name();
  // This test comes first, so reads and other non-writing calls are left to later gates, neither
  // allowed nor denied here.
  if (!is_write_tool(name)) return BeforeOutcome::Continue{};
  if (name != "write_file" && name != "edit_file") {
    return BeforeOutcome::deny(refused_tool_text(assigned_, name));
  }
  const std::vector<std::string> targets = write_targets(name, call.arguments);
  // Covers no target as well as several, so `front` below has an element and no second target
  // slips by unchecked.
  if (targets.size() != 1) return BeforeOutcome::deny(unreadable_target_text(assigned_));
  if (!is_assigned_file(targets.front(), assigned_, working_dir_)) {
    return BeforeOutcome::deny(refused_target_text(assigned_, targets.front()));
  }
  return BeforeOutcome::Allow{};
}

}  // namespace vintrel::tools
