// SessionService::truncate_for_edit: the edit-and-resend cut.
//
// The front end names the edited message four ways (display index, user ordinal, client message
// id, shown text) that drift apart after reloads, compactions and crashes. The cut reconciles them
// with the stored conversation by a fixed order of rules and refuses rather than cut at a guessed
// place; every decision is written to session-edit.log so that a wrong cut can be traced.
#include <string>
#include <utility>

#include "app/session_display/display_log.h"
#include "app/session_display/display_messages.h"
#include "app/session_display/display_sidecar.h"
#include "app/session_display/sidecar_sync.h"
#include "app/session_store/body_decode.h"
#include "app/session_store/database.h"
#include "app/sessions/conversation_edits.h"
#include "app/sessions/conversation_load.h"
#include "app/sessions/display_repairs.h"
#include "app/sessions/edit_positions.h"
#include "app/sessions/session_service.h"
#include "engine/toolkit/utf8.h"

namespace kelvane::sessions {
namespace {

using session_display::DisplaySessionSidecar;
using session_store::DisplayMessage;
using vintrel::Err;
using vintrel::kernel::Message;

// Limits only what the start line logs of the body; the rules themselves read all of it.
constexpr std::size_t kStartTailMessages = 6;

// Counts characters, while the message summaries of kernel_message_summary count bytes. An "é"
// encoded in two bytes is 1 here and 2 there, so the two kinds of length in the log need not
// agree.
std::string chars(std::string_view text) {
  return std::to_string(vintrel::utf8::char_count(text));
}

bool has_assistant(std::span<const DisplayMessage> display) {
  for (const DisplayMessage& m : display) {
    if (m.get_if<DisplayMessage::Assistant>()) return true;
  }
  return false;
}

}  // namespace

// Finds an index s in the loaded list, turns it into a display position of the body, and that into
// the engine message to cut before. Without an archive, take the list user, assistant, error, user
// and the body user, assistant, tool, assistant, user: ordinal 2 gives s 3, position 2 and cut
// index 4, so four messages stay. The method saves only after its last check, so its own refusals
// come before any save.
Result<TruncateForEditResult, AppError>
SessionService::truncate_for_edit(std::string_view working_dir, std::string_view session_id,
                                  std::uint64_t display_index_in, std::string_view source_content,
                                  std::uint64_t user_ordinal_in,
                                  std::optional<std::string_view> client_message_id) const {
  const std::string id(session_id);

  // 1. The row, its body and the sidecar the cut starts from, then the loaded display list.
  session_store::SessionRow row;
  {
    // The block limits the connection to reading the row; the display load and the save further
    // down are not handed it.
    VINTREL_TRY(sqlite::Connection db, session_store::open_db(db_path_));
    VINTREL_TRY(row, load_row(db, session_id));
  }
  const BodyDecode read = session_store::parse_stored_session(row);
  if (!read.clean()) {
    // The preserve-body path would store the little that was read over the whole body.
    log_session_edit("truncate_for_edit reject-unreadable-body session=" + id +
                     " problem=" + *read.problem);
    return Err(AppError::msg(kEditUnreadableBody));
  }
  const std::vector<Message>& kernel = read.session.messages;
  const DisplaySessionSidecar sidecar = session_display::parse_sidecar(row);
  VINTREL_TRY(std::vector<DisplayMessage> display, load_kernel_display(session_id));

  // Working copies, because a client message id that is found replaces both values, and the rules
  // below then run on the replaced ones.
  std::uint64_t display_index = display_index_in;
  std::uint64_t user_ordinal = user_ordinal_in;

  // 2. A client message id that is found names the message outright.
  std::string trimmed_id;
  if (client_message_id) trimmed_id = std::string(vintrel::utf8::trim(*client_message_id));
  if (!trimmed_id.empty()) {
    if (const auto x = find_user_display_by_client_id(display, trimmed_id)) {
      // The range includes the message itself, so the ordinal counts from 1: in user, assistant,
      // user, a hit at index 2 gives ordinal 2. Archived users at the front of the list count too,
      // as the archive check in step 5 expects.
      const std::uint64_t ordinal = count_display_users(std::span(display).first(*x + 1));
      log_session_edit("truncate_for_edit by_id session=" + id + " id=" + trimmed_id +
                       " display_index=" + std::to_string(display_index) + "->" +
                       std::to_string(*x) + " user_ordinal=" + std::to_string(user_ordinal) + "->" +
                       std::to_string(ordinal));
      display_index = *x;
      user_ordinal = ordinal;
    } else {
      // An id that is not found does not refuse the edit; the index and ordinal that were passed
      // in stay in force.
      log_session_edit("truncate_for_edit id_miss session=" + id + " id=" + trimmed_id +
                       " fallback display_index=" + std::to_string(display_index) +
                       " user_ordinal=" + std::to_string(user_ordinal));
    }
  }

  // 3.
  const std::span<const Message> tail =
      std::span(kernel).last(std::min(kernel.size(), kStartTailMessages));
  // Logged ahead of the rules below, so that a later refusal can be read against the state it was
  // decided on.
  log_session_edit("truncate_for_edit start session=" + id + " wd=" + std::string(working_dir) +
                   " display_index=" + std::to_string(display_index) +
                   " body_messages=" + std::to_string(kernel.size()) +
                   " display_messages=" + std::to_string(display.size()) + " body_tail=[" +
                   describe_kernel_messages(tail, false) + "] display_tail=[" +
                   describe_display_messages(display) + "]");

  // 4. An empty body under a display with replies is the trace of a crash: a cut would clear it.
  if (kernel.empty() && has_assistant(display)) {
    log_session_edit("truncate_for_edit reject-empty-body session=" + id +
                     " display_len=" + std::to_string(display.size()) + " display=[" +
                     describe_display_messages(display) + "]");
    return Err(AppError::msg(kEditEmptyBody));
  }

  // 5. Archived history cannot be edited.
  const std::size_t body_users = count_kernel_user_prompts(kernel);
  // The body's own display, without the archive in front. It serves the reconciling, the overlap
  // test and the preserve-body cut, whereas the selection works on the loaded list.
  const std::vector<DisplayMessage> body_display = display_messages::display_messages_from_kernel(
      kernel, read.session.turn_completed_at, read.session.turn_started_at);
  // The cut walks the recorded turns as the display pairs them with the body: reconciled first,
  // so that a turn that failed without a reply carries the mark of its user message and is kept
  // with it, and a withdrawn turn is not taken for one of the body's.
  const DisplaySessionSidecar reconciled =
      session_display::sync_sidecar_to_body_display_with_log(sidecar, body_display, std::nullopt);
  const std::vector<DisplayMessage>& archived = sidecar.archived;
  // The archive shifts two numberings by different amounts: its length moves list indexes, its
  // number of user messages moves user ordinals.
  const std::size_t archived_len = archived.size();
  const std::size_t archived_users = count_display_users(archived);
  const std::size_t overlap = archive_overlap(archived, body_display);
  // Ordinal 0 names no message, so it passes here and is left to the text search. With 2 archived
  // users, ordinals 1 and 2 are refused and 3 goes on.
  if (archived_users > 0 && user_ordinal >= 1 && user_ordinal <= archived_users) {
    log_session_edit("truncate_for_edit reject-archived session=" + id +
                     " user_ordinal=" + std::to_string(user_ordinal) +
                     " archived_users=" + std::to_string(archived_users));
    return Err(AppError::msg(kEditArchived));
  }
  std::optional<std::size_t> body_ordinal;
  {
    // Signed, because the difference can fall below 1, which leaves body_ordinal empty. With 2
    // archived users and overlap 1, ordinal 3 becomes 3 - 2 + 1 = 2: the body's first prompt is
    // already shown by the archive, so the third prompt shown is the body's second.
    const std::int64_t ordinal = archived_users == 0
                                     ? static_cast<std::int64_t>(user_ordinal)
                                     : static_cast<std::int64_t>(user_ordinal) -
                                           static_cast<std::int64_t>(archived_users) +
                                           static_cast<std::int64_t>(overlap);
    if (ordinal >= 1) body_ordinal = static_cast<std::size_t>(ordinal);
  }

  // 6. Selection: by ordinal in the loaded list, by ordinal in the body, by text.
  const std::span<const DisplayMessage> live =
      std::span<const DisplayMessage>(display).subspan(std::min(archived_len, display.size()));
  const auto at_live_entry = [&](std::size_t position) -> std::optional<std::size_t> {
    const auto entry = display_index_of_nth_entry(live, position);
    if (!entry) return std::nullopt;
    return archived_len + *entry;
  };
  // The loaded list is asked first, because the ordinal counts its user messages, archived ones
  // included. Ordinal 0 finds nothing here and leaves body_ordinal empty as well.
  std::optional<std::size_t> selected = display_index_of_nth_user(display, user_ordinal);
  if (!selected && body_ordinal) {
    if (const auto p = display_index_of_user_prompt(kernel, *body_ordinal)) {
      selected = at_live_entry(*p);
    }
  }
  if (!selected) {
    if (const auto p = display_index_of_user_text(kernel, source_content)) {
      selected = at_live_entry(*p);
    }
  }

  if (!selected) {
    // 7. The edited prompt never reached the stored body (a crash before the turn's save): keep
    // the body and cut only the display record after its last stored turn.
    const bool beyond_body =
        user_ordinal != 0 && static_cast<std::int64_t>(user_ordinal) >
                                 static_cast<std::int64_t>(archived_users + body_users) -
                                     static_cast<std::int64_t>(overlap);
    // The prompts on show are the archive's and the body's, less the one they share. With 1
    // archived user, 3 in the body and overlap 1 that makes 3, so ordinal 4 lies beyond the body
    // and ordinal 3 does not.
    if (beyond_body) {
      log_session_edit("truncate_for_edit preserve-body session=" + id +
                       " display_index=" + std::to_string(display_index) + " user_ordinal=" +
                       std::to_string(user_ordinal) + " body_users=" + std::to_string(body_users));
      std::size_t keep = body_display.size();
      // Keeps the body's display up to its last prompt and the reply right after it. For user,
      // assistant, user, assistant the last prompt is at index 2, so keep becomes 3 and then 4;
      // without that last reply it stays 3. A body without prompts keeps its whole display.
      if (body_users > 0 && !body_display.empty()) {
        if (const auto last_user = display_index_of_nth_user(body_display, body_users)) {
          keep = *last_user + 1;
          if (keep < body_display.size() &&
              body_display[keep].get_if<DisplayMessage::Assistant>()) {
            ++keep;
          }
        }
      }
      // The events are cut by the number of replies in this range, so the last reply must be
      // inside it or the events of the last stored turn would be dropped.
      const DisplaySessionSidecar cut =
          sidecar_cut_for_edit(reconciled, std::span(body_display).first(keep));
      // Read from the whole body, since this path removes no message.
      const std::vector<TodoSnapshotItem> todos = todo_snapshot_from_messages(kernel);
      // The messages go back as they were read; only the display record saved with them is cut.
      VINTREL_TRY_VOID(save_kernel_messages_with_display(session_id, working_dir, kernel,
                                                         session_display::sidecar_to_text(cut)));
      VINTREL_TRY(std::vector<DisplayMessage> reloaded, load_kernel_display(session_id));
      log_session_edit("truncate_for_edit preserved session=" + id +
                       " body_messages=" + std::to_string(kernel.size()) + " display=[" +
                       describe_display_messages(reloaded) + "]");
      // The body holds no message for this prompt, so the draft is the text the caller passed.
      return TruncateForEditResult{std::move(reloaded), std::string(source_content), todos};
    }
    // 8.
    log_session_edit("truncate_for_edit reject session=" + id +
                     " display_index=" + std::to_string(display_index) + " user_ordinal=" +
                     std::to_string(user_ordinal) + " source_len=" + chars(source_content) +
                     " display_len=" + std::to_string(display.size()) + " display=[" +
                     describe_display_messages(display) + "] body=[" +
                     describe_kernel_messages(kernel, true) + "]");
    return Err(AppError::msg(kEditNotUserMessage));
  }

  // 9. The cut at the selected index s.
  const std::size_t s = *selected;
  // The display index takes no part in the selection. A difference is only logged, and the cut
  // goes by s.
  if (s != display_index) {
    log_session_edit("truncate_for_edit remap session=" + id +
                     " display_index=" + std::to_string(display_index) +
                     " -> selected_display_index=" + std::to_string(s) +
                     " source_len=" + chars(source_content));
  }
  // Step 5 tests the ordinal, this tests the index that was actually selected. It also has to
  // precede the subtraction below, which would wrap around for an s inside the archive.
  if (s < archived_len) {
    log_session_edit("truncate_for_edit reject-archived session=" + id +
                     " selected_display_index=" + std::to_string(s) +
                     " archived_len=" + std::to_string(archived_len));
    return Err(AppError::msg(kEditArchived));
  }
  const std::optional<std::size_t> mapped = map_loaded_display_index(live, s - archived_len);
  if (!mapped) {
    log_session_edit("truncate_for_edit fail session=" + id +
                     " reason=display_to_kernel_missing selected_display_index=" +
                     std::to_string(s) + " display=[" + describe_display_messages(display) + "]");
    return Err(AppError::msg(kEditNotUserMessage));
  }
  // With an overlap the loaded list shows the shared prompt only in the archive, so body positions
  // lie one further on: one entry before the selected one in the live part, plus overlap 1, is
  // body position 2.
  const std::size_t kernel_display_index = *mapped + overlap;
  const std::optional<std::string> user_text =
      user_text_at_display_index(kernel, kernel_display_index);
  // No text means that the position is not a user message of the body. Refusing here keeps a
  // mismatch between list and body from cutting at a reply.
  if (!user_text) {
    log_session_edit("truncate_for_edit fail session=" + id +
                     " reason=user_text_missing selected_display_index=" + std::to_string(s) +
                     " kernel_display_index=" + std::to_string(kernel_display_index));
    return Err(AppError::msg(kEditNotUserMessage));
  }
  // Built from the stored message and not from source_content, so the draft belongs to the message
  // that is cut even if the page showed an outdated text.
  std::string draft(display_messages::user_text_for_display(*user_text));
  // The same walk with the same position as in user_text_at_display_index, so the draft and the
  // cut refer to one message.
  const std::optional<std::size_t> cut_at =
      kernel_index_for_display_index(kernel, kernel_display_index);
  if (!cut_at) {
    log_session_edit("truncate_for_edit fail session=" + id +
                     " reason=kernel_cut_missing selected_display_index=" + std::to_string(s) +
                     " kernel_display_index=" + std::to_string(kernel_display_index));
    return Err(AppError::msg(kEditBadIndex));
  }
  // Ends before the edited message, which leaves the body together with all that follows it. A cut
  // at 0 keeps nothing. The span points into `read`, which therefore has to live until the save is
  // done.
  const std::span<const Message> kept = std::span(kernel).first(*cut_at);

  // Only the live part is passed: sidecar_cut_for_edit adds the archive's user messages itself,
  // and passing the whole list would count them twice.
  DisplaySessionSidecar cut = sidecar_cut_for_edit(reconciled, live.first(s - archived_len));
  // The cut above keeps records by number, and records and shown messages can differ in number.
  // Cutting at the id as well removes the edited message's own record and those after it; an id
  // without a record changes nothing.
  if (!trimmed_id.empty())
    cut.user_messages = user_message_records_before(cut.user_messages, trimmed_id);
  const std::string cut_text = session_display::sidecar_to_text(cut);
  // Logged before the save, so the chosen cut is on record even if the save fails; the "saved"
  // line follows only after the save and the reload.
  log_session_edit("truncate_for_edit cut session=" + id + " display_index=" +
                   std::to_string(display_index) + " selected_display_index=" + std::to_string(s) +
                   " kernel_display_index=" + std::to_string(kernel_display_index) +
                   " cut=" + std::to_string(*cut_at) + " draft_len=" + chars(draft) +
                   " kept_body_messages=" + std::to_string(kept.size()) +
                   " kept_display_bytes=" + std::to_string(cut_text.size()));

  std::vector<TodoSnapshotItem> todos = todo_snapshot_from_messages(kept);
  VINTREL_TRY_VOID(save_kernel_messages_with_display(session_id, working_dir, kept, cut_text));
  // Loaded again after the save, so the caller gets the list as the stored session now yields it
  // and not one shortened in memory.
  VINTREL_TRY(std::vector<DisplayMessage> reloaded, load_kernel_display(session_id));
  log_session_edit("truncate_for_edit saved session=" + id +
                   " body_messages=" + std::to_string(kept.size()) + " display=[" +
                   describe_display_messages(reloaded) + "]");
  return TruncateForEditResult{std::move(reloaded), std::move(draft), std::move(todos)};
}

}  // namespace kelvane::sessions
