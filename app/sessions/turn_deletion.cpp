// SessionService::delete_turn: removing one user turn from a stored conversation.
#include "app/sessions/turn_deletion.h"

#include <string>
#include <utility>
#include <vector>

#include "app/frontend_events/event_names.h"
#include "app/session_display/display_log.h"
#include "app/session_display/display_messages.h"
#include "app/session_store/database.h"
#include "app/sessions/conversation_edits.h"
#include "app/sessions/conversation_load.h"
#include "app/sessions/display_repairs.h"
#include "app/sessions/edit_positions.h"
#include "app/sessions/message_save.h"
#include "app/sessions/session_service.h"
#include "app/sessions/write_cycle.h"
#include "engine/i18n/texts.h"
#include "engine/toolkit/log.h"
#include "engine/toolkit/utf8.h"

namespace kelvane::sessions {
namespace {

using session_display::DisplaySessionSidecar;
using session_store::DisplayMessage;
using vintrel::Err;
using vintrel::kernel::Message;

// The body changed between the read the deletion was planned on and its write: the plan no longer
// fits what is stored.
constexpr vintrel::i18n::UiText kDeleteBodyChanged{vintrel::i18n::TextKey::DeleteBodyChanged};

// Removes entries [from, to) of a time list, both clamped to its length.
void erase_turns(std::vector<std::uint64_t>& times, std::size_t from, std::size_t to) {
  from = std::min(from, times.size());
  to = std::min(to, times.size());
  times.erase(times.begin() + static_cast<std::ptrdiff_t>(from),
              times.begin() + static_cast<std::ptrdiff_t>(to));
}

}  // namespace

vintrel::Result<std::int64_t, sqlite::Error>
drop_rewind_point_and_renumber(sqlite::Connection& db, std::string_view session_id,
                               std::int64_t ordinal) {
  VINTREL_TRY(sqlite::Statement drop,
              db.prepare("DELETE FROM session_rewind_points WHERE session_id = ?1 AND "
                         "prompt_number = ?2"));
  VINTREL_TRY_VOID(drop.bind_text(1, session_id));
  VINTREL_TRY_VOID(drop.bind_int(2, ordinal));
  VINTREL_TRY_VOID(drop.run());
  const std::int64_t removed = db.changes();
  VINTREL_TRY(sqlite::Statement renumber,
              db.prepare("UPDATE session_rewind_points SET prompt_number = prompt_number - 1 "
                         "WHERE session_id = ?1 AND prompt_number > ?2"));
  VINTREL_TRY_VOID(renumber.bind_text(1, session_id));
  VINTREL_TRY_VOID(renumber.bind_int(2, ordinal));
  VINTREL_TRY_VOID(renumber.run());
  return removed;
}

DisplaySessionSidecar sidecar_without_turns(const DisplaySessionSidecar& sidecar,
                                            std::size_t first_turn, std::size_t turn_count) {
  // The recorded turn of each event, and how many of the conversation's turns each recorded turn
  // holds: one, and one more for each steering that brought a message.
  std::vector<std::size_t> belongs_to;
  belongs_to.reserve(sidecar.events.size());
  std::vector<std::size_t> weights(1, 1);
  std::size_t turn = 0;
  bool open = false;
  for (const auto& event : sidecar.events) {
    std::size_t belongs = turn;
    const bool closes = event.event_type == frontend_events::kAgentTurnComplete ||
                        event.event_type == frontend_events::kAgentTurnCancelled;
    if (event.event_type == frontend_events::kAgentStarted) {
      open = true;
      weights[turn] = 1;
    } else if (closes && open) {
      open = false;
      ++turn;
      weights.push_back(1);
    } else if (turn > 0 && !open && session_display::is_turn_end_event(event)) {
      belongs = turn - 1;
    } else if (open && steers_with_input(event)) {
      ++weights[turn];
    }
    belongs_to.push_back(belongs);
  }
  // A recorded turn goes when all of the conversation's turns it holds are in the stretch.
  std::vector<bool> removed(weights.size(), false);
  std::size_t start = 0;
  for (std::size_t t = 0; t < weights.size(); ++t) {
    removed[t] =
        turn_count > 0 && start >= first_turn && start + weights[t] <= first_turn + turn_count;
    start += weights[t];
  }

  DisplaySessionSidecar out;
  out.version = sidecar.version;
  out.archived = sidecar.archived;
  out.user_messages = sidecar.user_messages;
  for (std::size_t i = 0; i < sidecar.events.size(); ++i) {
    if (!removed[belongs_to[i]]) out.events.push_back(sidecar.events[i]);
  }
  return out;
}

Result<DeleteTurnResult, AppError>
SessionService::delete_turn(const TurnActivity& turns, std::string_view session_id,
                            std::string_view working_dir, std::uint64_t message_index,
                            std::uint64_t user_ordinal,
                            std::optional<std::string_view> client_message_id) const {
  const std::string id(session_id);
  // The deletion replaces the whole stored conversation; a turn in flight would store its own
  // copy at its end and bring the deleted turn back.
  if (turns.turn_running(session_id)) return Err(AppError::msg(kDeleteWhileTurnRuns));

  // 1-2. The row as read now, and the display list the front end numbers against.
  VINTREL_TRY(sqlite::Connection db, session_store::open_db(db_path_));
  VINTREL_TRY(SessionRow row, load_row(db, session_id));
  const BodyDecode read = session_store::parse_stored_session(row);
  if (!read.clean()) return Err(AppError::msg(kDeleteUnreadableBody));
  const std::vector<Message>& kernel = read.session.messages;
  VINTREL_TRY(std::vector<DisplayMessage> display, load_kernel_display(session_id));

  // 3. The target: by client message id when it is found, else by ordinal.
  std::string trimmed_id;
  if (client_message_id) trimmed_id = std::string(vintrel::utf8::trim(*client_message_id));
  std::optional<std::size_t> target;
  if (!trimmed_id.empty()) target = find_user_display_by_client_id(display, trimmed_id);
  if (!target && user_ordinal != 0) target = display_index_of_nth_user(display, user_ordinal);
  if (!target || !display[*target].get_if<DisplayMessage::User>()) {
    return Err(AppError::msg(kDeleteNotUserMessage));
  }
  const std::size_t t = *target;
  const std::size_t ordinal = count_display_users(std::span(display).first(t + 1));

  // 4.
  log_session_edit("delete_turn start session=" + id +
                   " display_index=" + std::to_string(message_index) + "->" + std::to_string(t) +
                   " user_ordinal=" + std::to_string(ordinal) +
                   " body_messages=" + std::to_string(kernel.size()) + "\n display=[" +
                   describe_display_messages(display) + "]");

  // 5-8.
  if (kernel.empty()) return Err(AppError::msg(kDeleteEmptyBody));
  DisplaySessionSidecar sidecar = session_display::parse_sidecar(row);
  const std::size_t archived_len = sidecar.archived.size();
  const std::size_t archived_users = count_display_users(sidecar.archived);
  if (t < archived_len || (archived_users > 0 && ordinal <= archived_users)) {
    return Err(AppError::msg(kDeleteArchived));
  }
  const std::vector<DisplayMessage> body_display = display_messages::display_messages_from_kernel(
      kernel, read.session.turn_completed_at, read.session.turn_started_at);
  const std::size_t overlap = archive_overlap(sidecar.archived, body_display);
  if (archived_users + count_kernel_user_prompts(kernel) < 2 + overlap) {
    return Err(AppError::msg(kDeleteOnlyTurn));
  }

  // 9. The stretch [start, end): the prompt and everything up to the next real prompt.
  const std::span<const DisplayMessage> live =
      std::span<const DisplayMessage>(display).subspan(std::min(archived_len, display.size()));
  const std::optional<std::size_t> mapped = map_loaded_display_index(live, t - archived_len);
  if (!mapped) return Err(AppError::msg(kDeleteNotUserMessage));
  const std::optional<std::size_t> start =
      kernel_index_for_display_index(kernel, *mapped + overlap);
  if (!start || !is_real_user_prompt(kernel[*start])) {
    return Err(AppError::msg(kDeleteNotUserMessage));
  }
  std::size_t end = *start + 1;
  while (end < kernel.size() && !is_real_user_prompt(kernel[end])) ++end;

  // 10-11. The cut of the body, the time lists, the sidecar's turns and one id record.
  const std::string deleted_text(display_messages::user_text_for_display(kernel[*start].text));
  const std::span<const Message> all(kernel);
  const std::size_t turns_before = count_kernel_turns(all.first(*start));
  const std::size_t turns_removed = count_kernel_turns(all.subspan(*start, end - *start));
  std::vector<Message> kept(kernel.begin(), kernel.begin() + static_cast<std::ptrdiff_t>(*start));
  kept.insert(kept.end(), kernel.begin() + static_cast<std::ptrdiff_t>(end), kernel.end());
  // Left to itself the save would cut the time lists from the end; the deleted turn's entries go
  // instead, or every later turn would show the times of the one before it.
  TurnTimes times{read.session.turn_completed_at, read.session.turn_started_at};
  erase_turns(times.completed, turns_before, turns_before + turns_removed);
  erase_turns(times.started, turns_before, turns_before + turns_removed);
  sidecar = sidecar_without_turns(sidecar, turns_before, turns_removed);
  for (auto it = sidecar.user_messages.begin(); it != sidecar.user_messages.end(); ++it) {
    if (trimmed_id.empty() ? it->content == deleted_text : it->id == trimmed_id) {
      sidecar.user_messages.erase(it);
      break;
    }
  }
  const std::string sidecar_text = session_display::sidecar_to_text(sidecar);

  // 12-13. Body, display, search text and ledger in one immediate transaction: a crash can leave
  // neither a body without the turn beside a ledger that still numbers it, nor the reverse.
  log_session_edit("delete_turn cut session=" + id + " kernel_range=" + std::to_string(*start) +
                   ".." + std::to_string(end) + " turns_before=" + std::to_string(turns_before) +
                   " turns_removed=" + std::to_string(turns_removed) +
                   " kept_body_messages=" + std::to_string(kept.size()));
  std::vector<TodoSnapshotItem> todos = todo_snapshot_from_messages(kept);
  std::int64_t points_removed = 0;
  {
    const std::unique_lock writers = session_store::lock_writers(db_path_);
    auto tx = sqlite::Transaction::begin(db);
    if (!tx) return Err(database_error(tx.error()));
    auto now_stored = session_store::get_row(db, session_id);
    if (!now_stored) return Err(database_error(now_stored.error()));
    if (!*now_stored) return Err(AppError::msg(kSessionNotFound));
    if ((*now_stored)->body != row.body) return Err(AppError::msg(kDeleteBodyChanged));
    VINTREL_TRY_VOID(save_conversation_in(db, *clock_, session_id, working_dir, kept, sidecar_text,
                                          std::move(times)));
    auto dropped =
        drop_rewind_point_and_renumber(db, session_id, static_cast<std::int64_t>(ordinal));
    if (!dropped) return Err(database_error(dropped.error()));
    points_removed = *dropped;
    if (auto committed = tx->commit(); !committed) return Err(database_error(committed.error()));
  }
  if (points_removed > 0) {
    // The deleted point's trees stay in the rewind store until it is trimmed to the points
    // that remain; a failure there leaves only unreachable objects behind.
    if (auto retained = retain_rewind_store(working_dir, session_id); !retained) {
      vintrel::log::line("sessions",
                         "会话 " + id + " 删轮后回收 shadow store 失败：" + retained.error());
    }
  }

  // 14.
  VINTREL_TRY(std::vector<DisplayMessage> reloaded, load_kernel_display(session_id));
  log_session_edit("delete_turn saved session=" + id + "\n display=[" +
                   describe_display_messages(reloaded) + "]");
  return DeleteTurnResult{std::move(reloaded), std::move(todos)};
}

}  // namespace kelvane::sessions
