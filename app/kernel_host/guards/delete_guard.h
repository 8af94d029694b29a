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

#include "engine/i18n/texts.h"
#include "engine/kernel/middleware.h"

namespace kelvane::delete_guard {

inline constexpr vintrel::i18n::UiText kDeleteRefusedByUser{
    vintrel::i18n::TextKey::DeleteRefusedByUser};
inline constexpr vintrel::i18n::UiText kDeleteNotDelivered{
    vintrel::i18n::TextKey::DeleteNotDelivered};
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
