// What the conversation edits of SessionService return and refuse with: the edit-and-resend cut
// (`truncate_for_edit`), the fork, the code-review turn and turn deletion.
//
// Turn deletion replaces the whole stored conversation, so it must not run while a turn of the
// session is in flight: that turn's next save would put the deleted turn back. The service asks
// `TurnActivity`; the agent runtime registry implements it, and until the host runs agents
// `NoTurnsRunning` answers that none runs.
//
//   VINTREL_TRY(TruncateForEditResult cut,
//               service.truncate_for_edit(wd, id, display_index, text, ordinal, client_id));
//   input_box = cut.draft_content;
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "app/session_store/display_records.h"
#include "app/session_store/session_meta.h"
#include "engine/kernel/json_fwd.h"

namespace kelvane::sessions {

// Refusals of the edit cut.
inline constexpr std::string_view kEditEmptyBody =
    "该会话磁盘快照为空（可能是上次崩溃所致），编辑重发会清空当前显示。请复制内容后作为新消息发送";
inline constexpr std::string_view kEditArchived =
    "该消息属于已压缩归档的历史，无法编辑重发；可复制内容后作为新消息发送";
inline constexpr std::string_view kEditNotUserMessage = "只能编辑用户消息，或消息下标无效";
inline constexpr std::string_view kEditBadIndex = "消息下标无效";
// The cut works on the conversation decoded from the body; of a body that did not decode cleanly
// that is only a part (or nothing), and storing it would replace the rest that is still on disk.
inline constexpr std::string_view kEditUnreadableBody =
    "会话历史无法解析，暂不能编辑重发；可复制内容后作为新消息发送";

// Refusals of the fork and the review turn.
inline constexpr std::string_view kForkUnreadableSource = "源会话无法解析，暂不能继续";
inline constexpr std::string_view kReviewUnreadableBody =
    "会话历史无法解析，审查结论未能写入对话。";
// The mode of `fork` that makes a new worktree; any other text makes a plain fork.
inline constexpr std::string_view kForkModeWorktree = "worktree";

// Refusals of turn deletion.
inline constexpr std::string_view kDeleteNotUserMessage = "只能删除用户消息，或消息下标无效";
inline constexpr std::string_view kDeleteEmptyBody = "该会话磁盘快照为空，无法删除这轮对话";
inline constexpr std::string_view kDeleteArchived = "这轮对话属于已压缩归档的历史，无法删除";
inline constexpr std::string_view kDeleteOnlyTurn =
    "会话里只剩这一轮对话，无法删除；要清空请删除任务";
inline constexpr std::string_view kDeleteWhileTurnRuns =
    "这个会话正在运行一轮对话，请等它结束或先停止，再删除";
inline constexpr std::string_view kDeleteUnreadableBody = "会话历史无法解析，暂不能删除这轮对话";

struct TruncateForEditResult {
  std::vector<session_store::DisplayMessage> messages;  // the display list after the cut
  std::string draft_content;                            // the text for the input box
  std::vector<session_store::TodoSnapshotItem> todos;   // of the kept conversation
};

struct DeleteTurnResult {
  std::vector<session_store::DisplayMessage> messages;
  std::vector<session_store::TodoSnapshotItem> todos;
};

// {"messages", "draft_content", "todos"}.
[[nodiscard]] vintrel::json::Json to_json(const TruncateForEditResult& result);
// {"messages", "todos"}.
[[nodiscard]] vintrel::json::Json to_json(const DeleteTurnResult& result);

// Whether a session has a turn in flight, as the agent runtime registry knows it.
class TurnActivity {
 public:
  virtual ~TurnActivity() = default;
  [[nodiscard]] virtual bool turn_running(std::string_view session_id) const = 0;
};

// The stand-in while the host runs no agents: no turn can be in flight.
class NoTurnsRunning final : public TurnActivity {
 public:
  [[nodiscard]] bool turn_running(std::string_view) const override { return false; }
};

}  // namespace kelvane::sessions
