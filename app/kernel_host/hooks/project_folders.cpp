/*
 * Turns a project's available roots into one system message and keeps it in the conversation.
 * render_block decides whether there is anything to tell; the hook only places the finished text,
 * at the head or over the block a resumed session already holds.
 */
#include "app/kernel_host/hooks/project_folders.h"

#include <algorithm>
#include <vector>

#include "app/kernel_host/hooks/system_block.h"
#include "engine/toolkit/text.h"

namespace kelvane::project_folders {
namespace {

using workspace::ProjectRoot;

constexpr std::string_view kTaskRootLine = "- {} (primary task folder): {}\n";
constexpr std::string_view kOtherRootLine = "- {}: {}\n";
constexpr std::string_view kClosingText =
    "\nResolve relative paths from the primary task folder; use absolute paths for the other "
    "folders.\nOnly the primary folder's AGENTS.md / skills / MCP servers are loaded "
    "automatically. If another folder contains its own AGENTS.md or CLAUDE.md, read it yourself "
    "before editing files there.";

}  // namespace

std::optional<std::string> render_block(const workspace::ProjectScope& scope) {
  const std::vector<ProjectRoot>& roots = scope.accessible_roots;
  const auto available = std::count_if(roots.begin(), roots.end(),
                                       [](const ProjectRoot& root) { return root.available; });
  // Unavailable roots do not count: three roots with one unavailable still give a block of two
  // lines, while two roots with one unavailable give none.
  if (available < 2) return std::nullopt;

  // The heading must stay first, since session_start recognises the block by it on resume.
  std::string block(kBlockHeading);
  block += '\n';
  for (const ProjectRoot& root : roots) {
    if (!root.available) continue;
    block += vintrel::text::fill_text(root.is_task_root ? kTaskRootLine : kOtherRootLine,
                                      {root.name, root.path});
  }
  block += kClosingText;
  return block;
}

void ProjectFoldersHook::session_start(vintrel::kernel::Conversation& conversation, bool resumed) {
  if (!block_) return;
  std::vector<vintrel::kernel::Message>& messages = conversation.messages;
  if (resumed) {
    if (const auto found =
            hooks::find_system_message(messages, kBlockHeading, hooks::SearchIn::LeadingBlock)) {
      messages[*found] = vintrel::kernel::Message::system(*block_);
      return;
    }
  }
  // Reached by a new session, and by a resumed one whose leading messages hold no block yet.
  hooks::insert_at_head(messages, *block_);
}

}  // namespace kelvane::project_folders
