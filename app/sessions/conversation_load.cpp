// The conversation loads of SessionService: the engine conversation, the display list with the
// heal of a drifted sidecar, and the tail with the todos.
#include "app/sessions/conversation_load.h"

#include <string>
#include <utility>

#include "app/session_display/display_messages.h"
#include "app/session_display/running_text.h"
#include "app/session_display/display_log.h"
#include "app/session_display/display_sidecar.h"
#include "app/session_display/sidecar_replay.h"
#include "app/session_display/sidecar_sync.h"
#include "app/session_store/database.h"
#include "app/sessions/display_repairs.h"
#include "app/sessions/session_service.h"
#include "app/sessions/write_cycle.h"
#include "engine/capabilities/tools/todowrite.h"
#include "engine/toolkit/log.h"
#include "engine/toolkit/utf8.h"

namespace kelvane::sessions {

namespace {

using session_display::DisplaySessionSidecar;
using session_display::SidecarLogContext;
using session_store::DisplayMessage;
using vintrel::Err;
using vintrel::json::Json;
using vintrel::kernel::Message;
using vintrel::kernel::Role;

constexpr std::string_view kLoadSource = "load_kernel_display";

std::string describe_last(std::span<const DisplayMessage> display) {
  if (display.empty()) return "tail=none";
  const DisplayMessage& last = display.back();
  if (const auto* user = last.get_if<DisplayMessage::User>()) {
    return "user len=" + std::to_string(user->content.size());
  }
  if (const auto* turn = last.get_if<DisplayMessage::Assistant>()) {
    return "assistant status=" + turn->status +
           " content_len=" + std::to_string(turn->content.size()) +
           " tool_calls=" + std::to_string(turn->tool_calls.size());
  }
  const auto* error = last.get_if<DisplayMessage::Error>();
  return "error len=" + std::to_string(error ? error->message.size() : 0);
}

std::vector<DisplayMessage> body_display(const session_store::StoredSession& session) {
  return display_messages::display_messages_from_kernel(session.messages, session.turn_completed_at,
                                                        session.turn_started_at);
}

void log_heal_failure(std::string_view session_id, std::string_view what, std::string_view error) {
  session_display::append_display_sync_log("session=" + std::string(session_id) +
                                           " source=" + std::string(kLoadSource) + " " +
                                           std::string(what) + " err=" + std::string(error));
}

// The heal's write-back. It reads the row again inside its own transaction and reconciles what is
// stored then: an event appended by the live sink between the load's read and this transaction
// is reconciled with the rest instead of being overwritten by the load's older copy. A body that
// no longer decodes cleanly, or a display text that no longer reads, is left alone.
Result<void, AppError> write_back_heal(const std::filesystem::path& db_path,
                                       const vintrel::Clock& clock, std::string_view session_id) {
  VINTREL_TRY(sqlite::Connection db, session_store::open_db(db_path));
  const std::unique_lock writers = session_store::lock_writers(db_path);
  auto tx = sqlite::Transaction::begin(db);
  if (!tx) return Err(database_error(tx.error()));
  VINTREL_TRY(SessionRow row, SessionService::load_row(db, session_id));
  const BodyDecode read = session_store::parse_stored_session(row);
  if (!read.clean()) return Err(AppError::msg("body not decoded cleanly: " + *read.problem));
  const session_display::SidecarRead stored = session_display::read_sidecar(row);
  if (!stored.clean()) return Err(AppError::msg("display not readable: " + *stored.problem));
  const DisplaySessionSidecar healed = session_display::sync_sidecar_to_body_display_with_log(
      stored.sidecar, body_display(read.session), std::nullopt);
  if (healed == stored.sidecar) return {};
  row.display = session_display::sidecar_to_text(healed);
  row.updated_at = session_store::ms_since_epoch(clock.wall_now());
  if (auto written = session_store::write_row(db, row); !written)
    return Err(database_error(written.error()));
  if (auto committed = tx->commit(); !committed) return Err(database_error(committed.error()));
  return {};
}

// A turn cut off before its end (the process died in the middle of it) left its prompt as the
// last stored message and its streamed text in the running text. The agent that continues the
// session takes that text as the assistant's reply to the prompt, so that the next turn starts
// from what the user saw, and the next turn's start, which clears the running text, keeps it in
// the conversation. A stored reply after the prompt means the turn was saved further: its text
// is in the conversation already.
void keep_cut_off_reply(sqlite::Connection& db, std::string_view session_id,
                        std::vector<Message>& messages) {
  if (messages.empty() || messages.back().role != Role::User) return;
  auto running = running_text::load_running_text(db, session_id);
  if (!running) {
    vintrel::log::line("sessions", "session " + std::string(session_id) +
                                       " running text unreadable: " + running.error().message);
    return;
  }
  if (!*running || vintrel::utf8::trim((*running)->text).empty()) return;
  messages.push_back(Message::assistant((*running)->text, {}));
}

}  // namespace

std::vector<TodoSnapshotItem> todo_snapshot_from_messages(std::span<const Message> messages) {
  std::vector<TodoSnapshotItem> out;
  for (const auto& item : vintrel::tools::derive_current_todos(messages)) {
    out.push_back({item.content, std::string(vintrel::tools::todo_status_name(item.status))});
  }
  return out;
}

Json to_json(const KernelDisplayTail& tail) {
  Json out = Json::object();
  out["total"] = tail.total;
  out["messages"] = session_store::display_messages_to_json(tail.messages);
  Json todos = Json::array();
  for (const auto& item : tail.todos) todos.push_back(session_store::to_json(item));
  out["todos"] = std::move(todos);
  return out;
}

Result<std::vector<Message>, AppError>
SessionService::load_kernel_messages(std::string_view session_id) const {
  VINTREL_TRY(sqlite::Connection db, session_store::open_db(db_path_));
  VINTREL_TRY(SessionRow row, load_row(db, session_id));
  BodyDecode read = session_store::parse_stored_session(row);
  if (session_display::display_debug_enabled()) {
    session_display::log_session_debug(
        "load body session=" + std::string(session_id) +
        " body_bytes=" + std::to_string(row.body.size()) +
        " stored_messages=" + std::to_string(read.session.messages.size()) + " assistant_texts=[" +
        assistant_text_summary(read.session.messages) + "]");
  }
  return std::move(read.session.messages);
}

Result<std::vector<vintrel::kernel::Message>, AppError>
SessionService::load_kernel_messages_for_resume(std::string_view session_id) const {
  VINTREL_TRY(sqlite::Connection db, session_store::open_db(db_path_));
  VINTREL_TRY(SessionRow row, load_row(db, session_id));
  BodyDecode read = session_store::parse_stored_session(row);
  if (!read.clean()) {
    vintrel::log::line("sessions", "session " + std::string(session_id) +
                                       " is not resumed: " + read.problem.value_or("unreadable"));
    return vintrel::Err(AppError::msg(kResumeHistoryUnreadable));
  }
  std::vector<Message> messages = std::move(read.session.messages);
  keep_cut_off_reply(db, session_id, messages);
  return messages;
}

Result<DisplayAndMessages, AppError>
SessionService::load_display_and_messages(std::string_view session_id) const {
  VINTREL_TRY(sqlite::Connection db, session_store::open_db(db_path_));
  VINTREL_TRY(SessionRow row, load_row(db, session_id));
  BodyDecode read = session_store::parse_stored_session(row);
  std::vector<DisplayMessage> display = body_display(read.session);

  DisplaySessionSidecar stored = session_display::parse_sidecar(row);
  const std::size_t stored_events = stored.events.size();
  const DisplaySessionSidecar synced = session_display::sync_sidecar_to_body_display_with_log(
      std::move(stored), display,
      SidecarLogContext{std::string(session_id), std::string(kLoadSource)});
  if (synced.events.size() != stored_events) {
    const std::string id(session_id);
    if (!read.clean()) {
      // The display built from a body that did not decode is missing turns the sidecar still
      // records; writing the reconciled sidecar back would destroy that record.
      session_display::append_display_sync_log(
          "session=" + id + " source=" + std::string(kLoadSource) + " heal_skipped body_not_clean");
    } else {
      session_display::append_display_sync_log(
          "session=" + id + " source=load_kernel_display_heal events " +
          std::to_string(stored_events) + "->" + std::to_string(synced.events.size()) +
          " wrote_db=true");
      if (auto healed = write_back_heal(db_path_, *clock_, session_id); !healed) {
        log_heal_failure(session_id, "heal_writeback_failed", healed.error().display());
      }
    }
  }

  session_display::apply_display_sidecar(display, synced);
  if (!synced.archived.empty()) {
    display = session_display::append_display_tail(synced.archived, display).first;
  }
  attach_client_message_ids(display, synced.user_messages);
  session_display::sanitize_user_display_reasoning(display);

  if (read.session.context_stats_seed) {
    bool has_stats = false;
    DisplayMessage::Assistant* last_assistant = nullptr;
    for (DisplayMessage& m : display) {
      if (auto* turn = m.get_if<DisplayMessage::Assistant>()) {
        has_stats = has_stats || turn->context_stats.has_value();
        last_assistant = turn;
      }
    }
    if (!has_stats && last_assistant)
      last_assistant->context_stats = *read.session.context_stats_seed;
  }

  auto running = running_text::load_running_text(db, session_id);
  if (!running) {
    log_heal_failure(session_id, "running_text_read_failed", running.error().message);
  } else if (*running && !(*running)->text.empty()) {
    const bool attached = attach_running_text(display, (*running)->text);
    session_display::append_display_sync_log(
        "session=" + std::string(session_id) + " source=" + std::string(kLoadSource) +
        " running_text len=" + std::to_string(vintrel::utf8::char_count((*running)->text)) +
        " attached=" + (attached ? "true" : "false"));
  }

  if (session_display::display_debug_enabled()) {
    session_display::log_session_debug("load display session=" + std::string(session_id) +
                                       " display_count=" + std::to_string(display.size()) + " " +
                                       describe_last(display));
  }
  return DisplayAndMessages{std::move(display), std::move(read.session.messages)};
}

Result<std::vector<DisplayMessage>, AppError>
SessionService::load_kernel_display(std::string_view session_id) const {
  VINTREL_TRY(DisplayAndMessages loaded, load_display_and_messages(session_id));
  return std::move(loaded.display);
}

Result<KernelDisplayTail, AppError>
SessionService::load_kernel_display_tail(std::string_view session_id, std::uint64_t limit) const {
  VINTREL_TRY(DisplayAndMessages loaded, load_display_and_messages(session_id));
  KernelDisplayTail tail;
  tail.todos = todo_snapshot_from_messages(loaded.messages);
  tail.total = loaded.display.size();
  if (limit < tail.total) {
    tail.messages.assign(
        std::make_move_iterator(loaded.display.end() - static_cast<std::ptrdiff_t>(limit)),
        std::make_move_iterator(loaded.display.end()));
  } else {
    tail.messages = std::move(loaded.display);
  }
  return tail;
}

}  // namespace kelvane::sessions
