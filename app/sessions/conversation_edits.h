// What the conversation edits of SessionService return and refuse with: the edit-and-resend cut
// (`truncate_for_edit`), the fork, the code-review turn and turn deletion.
//
// Turn deletion replaces the whole stored conversation, so it must not run while a turn of the
// session is in flight: that turn's next save would put the deleted turn back. Every deletion is
// handed the `TurnActivity` it asks; the agent runtime registry implements it.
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
#include "engine/i18n/texts.h"
#include "engine/toolkit/json_fwd.h"

namespace kelvane::sessions {

// Refusals of the edit cut.
inline constexpr vintrel::i18n::UiText kEditEmptyBody{vintrel::i18n::TextKey::EditEmptyBody};
inline constexpr vintrel::i18n::UiText kEditArchived{vintrel::i18n::TextKey::EditArchived};
inline constexpr vintrel::i18n::UiText kEditNotUserMessage{
    vintrel::i18n::TextKey::EditNotUserMessage};
inline constexpr vintrel::i18n::UiText kEditBadIndex{vintrel::i18n::TextKey::EditBadIndex};
// The cut works on the conversation decoded from the body; of a body that did not decode cleanly
// that is only a part (or nothing), and storing it would replace the rest that is still on disk.
inline constexpr vintrel::i18n::UiText kEditUnreadableBody{
    vintrel::i18n::TextKey::EditUnreadableBody};

// Refusals of the fork and the review turn.
inline constexpr vintrel::i18n::UiText kForkUnreadableSource{
    vintrel::i18n::TextKey::ForkUnreadableSource};
inline constexpr vintrel::i18n::UiText kReviewUnreadableBody{
    vintrel::i18n::TextKey::ReviewUnreadableBody};
// The mode of `fork` that makes a new worktree; any other text makes a plain fork.
inline constexpr std::string_view kForkModeWorktree = "worktree";

// Refusals of turn deletion.
inline constexpr vintrel::i18n::UiText kDeleteNotUserMessage{
    vintrel::i18n::TextKey::DeleteNotUserMessage};
inline constexpr vintrel::i18n::UiText kDeleteEmptyBody{vintrel::i18n::TextKey::DeleteEmptyBody};
inline constexpr vintrel::i18n::UiText kDeleteArchived{vintrel::i18n::TextKey::DeleteArchived};
inline constexpr vintrel::i18n::UiText kDeleteOnlyTurn{vintrel::i18n::TextKey::DeleteOnlyTurn};
inline constexpr vintrel::i18n::UiText kDeleteWhileTurnRuns{
    vintrel::i18n::TextKey::DeleteWhileTurnRuns};
inline constexpr vintrel::i18n::UiText kDeleteUnreadableBody{
    vintrel::i18n::TextKey::DeleteUnreadableBody};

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

}  // namespace kelvane::sessions
