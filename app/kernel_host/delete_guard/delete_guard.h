// DeleteApprovalGuard: asks the user before a shell command deletes the root or the home folder,
// or deletes or moves files in a way the engine's destructive-command check does not flag.
//
// The guard is the middleware just before the engine's approval middleware. For a shell call
// (`bash` or `bash_start`) whose command is catastrophic (`approval_risk::command_is_catastrophic`)
// or holds an unguarded deletion (`approval_risk::command_has_unguarded_deletion_with_roots`), and
// that the engine's check leaves alone, it sends the ordinary approval request, so the user sees
// the usual card, and waits. An approval answers Allow: the call runs without the approval
// middleware asking a second time about the same call. Nothing is remembered, so an
// "allow_always" answer allows only this call; a refusal, and an answer that never came, deny it.
//
//   builder.middleware(std::make_shared<DeleteApprovalGuard>(workspace_roots, working_dir));
//   builder.middleware(approvals);  // the engine's approval middleware comes next
//
// Immutable after creation: the calls of one batch may run `before` at the same time, each
// waiting for its own answer.
#pragma once

#include <filesystem>
#include <string_view>
#include <vector>

#include "engine/kernel/middleware.h"

namespace kelvane::delete_guard {

inline constexpr std::string_view kDeleteRefusedByUser =
    "用户拒绝了这次删除/"
    "移动操作，决定保留这些文件。不要再用其他方式达成同样效果（移动到别处、覆盖或清空"
    "它们都算）——那违背用户的决定。请如实告诉用户你没有删除，并询问他接下来想怎么做。";
inline constexpr std::string_view kDeleteNotDelivered =
    "删除审批未能送达（内部通道异常，非用户决定）；为安全起见本次不执行。";
// Logged when the user approved deleting the root or the home folder.
inline constexpr std::string_view kCatastrophicApprovedNote = "catastrophic delete approved";

class DeleteApprovalGuard final : public vintrel::kernel::ToolMiddleware {
 public:
  // `roots`: the session's workspace folders (absolute); a move that stays below one of them is
  // not asked about, nor is a build folder in place below one of them. `working_dir`: the folder
  // the session's shell commands run in, where their relative operands start.
  DeleteApprovalGuard(std::vector<std::filesystem::path> roots, std::filesystem::path working_dir);

  const std::vector<std::filesystem::path>& roots() const { return roots_; }
  const std::filesystem::path& working_dir() const { return working_dir_; }

  // Continue when there is nothing to ask or the engine's approval middleware asks instead;
  // after asking, Allow or a denial (`kDeleteRefusedByUser`, `kDeleteNotDelivered`).
  vintrel::kernel::BeforeOutcome before(vintrel::kernel::ToolCall& call,
                                        const vintrel::kernel::Tool& tool,
                                        const vintrel::kernel::RequestCtx& requests) override;

 private:
  const std::vector<std::filesystem::path> roots_;
  const std::filesystem::path working_dir_;
};

}  // namespace kelvane::delete_guard
