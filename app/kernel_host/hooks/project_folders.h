// ProjectFoldersHook: tells the model, in a project of several folders, which folder is the task
// folder and where the others are, as a "## Project folders" system message placed at session
// start among the leading system messages.
//
// The block is rendered once when the agent is assembled (`render_block`); a project with fewer
// than two available folders has none, and then the hook does nothing. A restored session has its
// earlier block replaced in place, so restoring twice still leaves exactly one.
//
//   std::optional<std::string> block = render_block(scope);
//   builder = std::move(builder).hook(std::make_shared<ProjectFoldersHook>(std::move(block)));
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "app/workspace/project_scope.h"
#include "engine/kernel/conversation.h"
#include "engine/kernel/hook.h"

namespace kelvane::project_folders {

// The opening text by which the block is recognised.
inline constexpr std::string_view kBlockHeading = "## Project folders";

// The block for the scope's available roots in scope order, or none when fewer than two are
// available. Names and paths are shown as the scope holds them.
[[nodiscard]] std::optional<std::string> render_block(const workspace::ProjectScope& scope);

class ProjectFoldersHook final : public vintrel::kernel::LifecycleHooks {
 public:
  explicit ProjectFoldersHook(std::optional<std::string> block) : block_(std::move(block)) {}

  const std::optional<std::string>& block() const { return block_; }

  void session_start(vintrel::kernel::Conversation& conversation, bool resumed) override;

 private:
  std::optional<std::string> block_;
};

}  // namespace kelvane::project_folders
