// Saving the engine conversation of a session (SessionService::save_kernel_messages_with_display).
#include <algorithm>
#include <string>
#include <utility>

#include "app/session_display/display_log.h"
#include "app/session_display/display_messages.h"
#include "app/session_display/display_sidecar.h"
#include "app/session_display/sidecar_replay.h"
#include "app/session_display/sidecar_sync.h"
#include "app/session_store/database.h"
#include "app/session_store/prompt_rule.h"
#include "app/session_store/search_text.h"
#include "app/sessions/display_repairs.h"
#include "app/sessions/edit_positions.h"
#include "app/sessions/lifecycle.h"
#include "app/sessions/message_save.h"
#include "app/sessions/session_service.h"
#include "app/sessions/write_cycle.h"
#include "engine/toolkit/utf8.h"

namespace kelvane::sessions {

namespace {

using session_display::DisplaySessionSidecar;
using session_store::DisplayMessage;
using session_store::StoredSession;
using vintrel::Err;
using vintrel::kernel::Message;
using vintrel::kernel::Role;

constexpr std::string_view kSaveSource = "save_kernel_messages";
// Counted in characters, not bytes, since the cut goes through take_chars: a prompt of 60
// characters gives a title of its first 40.
constexpr std::size_t kTitleChars = 40;

// Describes the last message for the debug log by role, sizes and flags only, without its text.
// The early return matters because back() must not be called on an empty span.
std::string tail_text(std::span<const Message> messages) {
  if (messages.empty()) return "tail=none";
  const Message& m = messages.back();
  return "tail role=" + std::string(vintrel::kernel::role_name(m.role)) +
         " text_len=" + std::to_string(m.text.size()) +
         " tool_calls=" + std::to_string(m.tool_calls.size()) +
         " reasoning_len=" + std::to_string(m.reasoning ? m.reasoning->size() : 0) +
         " synthetic=" + (m.synthetic ? "true" : "false");
}

// The title of the first real prompt, as the user sees it: never a synthetic brief or a goal
// continuation, and of an expanded /init only the line the user typed.
std::optional<std::string> title_from_prompts(std::span<const Message> messages) {
  for (const Message& m : messages) {
    if (!session_store::is_real_prompt(m)) continue;
    const std::string_view shown =
        vintrel::utf8::trim(display_messages::user_text_for_display(m.text));
    // A prompt that shows as blank cannot name the session, so the next real prompt gets its
    // chance.
    if (shown.empty()) continue;
    return std::string(vintrel::utf8::take_chars(shown, kTitleChars));
  }
  return std::nullopt;
}

// True when the new conversation merely continues the stored one. The size test comes first
// because std::equal reads as many elements of next as stored has: 4 stored against 3 new must
// stop here. An empty stored list is a prefix of everything.
bool is_prefix_of(std::span<const Message> stored, std::span<const Message> next) {
  return stored.size() <= next.size() && std::equal(stored.begin(), stored.end(), next.begin());
}

}  // namespace

Result<void, AppError>
SessionService::save_kernel_messages(std::string_view session_id, std::string_view working_dir,
                                     std::span<const Message> messages) const {
  // Without a display text the save derives the display column from the one already stored.
  return save_kernel_messages_with_display(session_id, working_dir, messages, std::nullopt);
}

Result<void, AppError> SessionService::save_kernel_messages_with_display(
    std::string_view session_id, std::string_view working_dir, std::span<const Message> messages,
    std::optional<std::string> display_text) const {
  VINTREL_TRY(sqlite::Connection db, session_store::open_db(db_path_));
  // Declared before the transaction, so it is destroyed after it: the writer lock is still held
  // when the transaction ends, on the early error returns too.
  const std::unique_lock writers = session_store::lock_writers(db_path_);
  auto tx = sqlite::Transaction::begin(db);
  if (!tx) return Err(database_error(tx.error()));
  VINTREL_TRY_VOID(save_conversation_in(db, *clock_, session_id, working_dir, messages,
                                        std::move(display_text)));
  if (auto committed = tx->commit(); !committed) return Err(database_error(committed.error()));
  return {};
}

// Reads the row, builds the body, display column and search text from it and the new messages, and
// writes them back as one row. Everything taken from the old row has to be read before it is moved
// into the new one near the end.
Result<void, AppError> save_conversation_in(sqlite::Connection& db, const vintrel::Clock& clock,
                                            std::string_view session_id,
                                            std::string_view working_dir,
                                            std::span<const Message> messages,
                                            std::optional<std::string> display_text,
                                            std::optional<TurnTimes> times) {
  const std::string id(session_id);
  // Read once, so that the padded turn times and the update times of body and row are the same
  // instant.
  const std::int64_t now = session_store::ms_since_epoch(clock.wall_now());
  auto found = session_store::get_row(db, session_id);
  if (!found) return Err(database_error(found.error()));
  std::optional<SessionRow> existing = std::move(*found);
  const bool debug = session_display::display_debug_enabled();
  if (debug) {
    session_display::log_session_debug(
        "save begin session=" + id + " wd=" + std::string(working_dir) +
        " messages=" + std::to_string(messages.size()) +
        " existing=" + (existing ? "true" : "false") + " " + tail_text(messages));
  }

  std::optional<BodyDecode> read;
  if (existing) {
    read = session_store::parse_stored_session(*existing);
    // The engine conversation was loaded from what could be read of the body; saving it would
    // replace the stored rest of the conversation. The row writers refuse it too; saying so
    // before anything is built keeps the reason plain.
    if (!read->clean()) return Err(AppError::msg(session_store::kUnreadBodyRefusal));
  }
  // Set exactly when the row exists, which is why the archive step below uses it without a null
  // check. It points into read, not into existing, and so outlives the move of the row.
  const StoredSession* previous = read ? &read->session : nullptr;

  // Turn lists: cut to the turns of the new conversation, completion times padded with now and
  // start times with the completion time of their turn.
  const std::size_t turns = count_kernel_turns(messages);
  std::vector<std::uint64_t> completed =
      times ? std::move(times->completed)
            : (previous ? previous->turn_completed_at : std::vector<std::uint64_t>{});
  std::vector<std::uint64_t> started =
      times ? std::move(times->started)
            : (previous ? previous->turn_started_at : std::vector<std::uint64_t>{});
  // Completion times are settled first because the start times are padded from them. With 3 turns,
  // completed [10, 20] and started [5] become [10, 20, now] and [5, 20, now].
  if (completed.size() > turns) completed.resize(turns);
  if (started.size() > turns) started.resize(turns);
  while (completed.size() < turns) completed.push_back(static_cast<std::uint64_t>(now));
  while (started.size() < turns) started.push_back(completed[started.size()]);

  std::string title;
  // A name is kept across saves unless it is empty or still the text of the new-session
  // placeholder; only then is a title taken from the prompts.
  if (existing && !existing->name.empty() &&
      !vintrel::i18n::is_text_of(existing->name, kNewSessionName.key())) {
    title = existing->name;
  } else {
    title = title_from_prompts(messages).value_or(std::string(kNewSessionName));
  }

  const std::vector<DisplayMessage> display =
      display_messages::display_messages_from_kernel(messages, completed, started);

  // A display text from the caller wins as given. A new session without one leaves the column
  // empty.
  std::optional<std::string> display_column;
  if (display_text) {
    display_column = std::move(display_text);
  } else if (existing) {
    const session_display::SidecarRead sidecar_read = session_display::read_sidecar(*existing);
    if (!sidecar_read.clean()) {
      // A display text that no longer reads is kept as stored rather than replaced by an empty
      // record; the loads treat it as empty and nothing is lost.
      display_column = existing->display;
    } else {
      DisplaySessionSidecar sidecar = sidecar_read.sidecar;
      std::vector<DisplayMessage> archived = sidecar.archived;
      // When the stored messages are not a prefix of the new ones, the conversation was rewritten
      // rather than extended, and its earlier display would vanish with the old body. Stored [a,
      // b] followed by [a, b, c] archives nothing; stored [a, b, c] followed by [s, c] does.
      if (!previous->messages.empty() && !is_prefix_of(previous->messages, messages)) {
        // Uses the stored turn times, since completed and started are by now fitted to the new
        // turns.
        std::vector<DisplayMessage> earlier = display_messages::display_messages_from_kernel(
            previous->messages, previous->turn_completed_at, previous->turn_started_at);
        // Kept in its own object: the sidecar itself is synced below against the new display, not
        // the earlier one.
        const DisplaySessionSidecar earlier_sidecar =
            session_display::sync_sidecar_to_body_display_with_log(sidecar, earlier, std::nullopt);
        session_display::apply_display_sidecar(earlier, earlier_sidecar);
        const std::vector<DisplayMessage> candidate =
            session_display::append_display_tail(archived, earlier).first;
        // The archive grown by the earlier display is trimmed against the new one, so that
        // messages still shown are not held twice. Without a result the archive stays as it was.
        if (auto rebuilt = session_display::trim_archived_overlap(candidate, display)) {
          session_display::append_display_sync_log(
              "session=" + id + " source=save_kernel_messages condense_archive rebuilt=" +
              std::to_string(rebuilt->size()) + " (was " + std::to_string(archived.size()) + ")");
          archived = std::move(*rebuilt);
        }
      }
      // A session that has neither a stored display nor anything archived keeps an empty column.
      if (existing->display || !archived.empty()) {
        if (existing->display) {
          sidecar = session_display::sync_sidecar_to_body_display_with_log(
              sidecar, display, session_display::SidecarLogContext{id, std::string(kSaveSource)});
        }
        // Set after the sync, whose result replaces the whole sidecar and would otherwise drop the
        // rebuilt archive.
        sidecar.archived = std::move(archived);
        sidecar.version = std::max<std::uint32_t>(sidecar.version, 1);
        display_column = session_display::sidecar_to_text(sidecar);
      }
    }
  }

  StoredSession body;
  body.id = id;
  body.name = title;
  body.working_dir = std::string(working_dir);
  body.created_at =
      existing ? static_cast<std::uint64_t>(existing->created_at) : static_cast<std::uint64_t>(now);
  body.updated_at = static_cast<std::uint64_t>(now);
  body.messages.assign(messages.begin(), messages.end());
  body.turn_completed_at = std::move(completed);
  body.turn_started_at = std::move(started);
  // The body is built from scratch, so these fields survive a save only by being copied here.
  if (previous) {
    body.goal_generation = previous->goal_generation;
    body.goal = previous->goal;
    body.forked_from = previous->forked_from;
  }

  SessionRow row;
  if (existing) {
    // Taking over the whole row keeps the columns not assigned below, such as kind and permission.
    // From here on existing is moved from and must not be read.
    row = std::move(*existing);
  } else {
    row.id = id;
    row.kind = std::string(session_settings::session_kind_text(SessionKind::Project));
    row.permission =
        std::string(session_settings::permission_mode_text(PermissionMode::AcceptEdits));
    row.created_at = now;
  }
  // Name, folder and update time stand in both the row and the body and have to be set to the same
  // values.
  row.working_dir = std::string(working_dir);
  row.name = title;
  row.updated_at = now;
  row.message_count = static_cast<std::int64_t>(messages.size());
  row.body = session_store::to_body(body);
  row.display = std::move(display_column);
  // Built from the same title and messages as the row and written with it, so that search matches
  // what is stored.
  const std::string search_text = session_store::build_search_text(title, body.messages);
  if (auto written = session_store::write_session(db, row, search_text); !written) {
    return Err(database_error(written.error()));
  }
  // Logged before the caller commits, so this line alone does not prove that the save was kept.
  if (debug) {
    session_display::log_session_debug(
        "save done session=" + id + " body_bytes=" + std::to_string(row.body.size()) +
        " search_bytes=" + std::to_string(search_text.size()) +
        " stored_messages=" + std::to_string(messages.size()) + " assistant_texts=[" +
        assistant_text_summary(messages) + "]");
  }
  return {};
}

}  // namespace kelvane::sessions
