// SessionService::fork and the naming of forked sessions.
#include "app/sessions/fork.h"

#include <chrono>
#include <ctime>
#include <filesystem>
#include <string>
#include <system_error>
#include <utility>

#include "app/frontend_events/event_names.h"
#include "app/session_display/display_log.h"
#include "app/session_display/display_messages.h"
#include "app/session_display/display_sidecar.h"
#include "app/session_store/database.h"
#include "app/sessions/conversation_edits.h"
#include "app/sessions/edit_positions.h"
#include "app/sessions/session_service.h"
#include "app/sessions/worktrees.h"
#include "app/sessions/write_cycle.h"
#include "app/workspace/project_ids.h"

namespace kelvane::sessions {
namespace {

using session_display::DisplaySessionSidecar;
using session_store::DisplayMessage;
using session_store::StoredSession;
using vintrel::Err;
using vintrel::json::Json;
using vintrel::kernel::Message;

// One space, two bytes of U+00B7, one space and the eleven characters of "mm-dd HH:MM": 1 + 2 + 1
// + 11 = 15.
constexpr std::size_t kTimeSuffixBytes = 15;
constexpr std::string_view kMiddleDot = "\xC2\xB7";  // U+00B7
// The unnumbered base counts as 1, so the first fork of a name gets 2.
constexpr std::uint32_t kFirstForkNumber = 2;
// How far up the fork ancestry the context statistics are looked for.
constexpr int kMaxAncestors = 8;

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

// Empty text is not a number, so a name ending in " ()" keeps its bracket and yields no fork
// number.
bool all_digits(std::string_view text) {
  if (text.empty()) return false;
  for (const char c : text) {
    if (!is_digit(c)) return false;
  }
  return true;
}

// "%m-%d %H:%M" of the clock's time in the local zone.
std::string local_minutes(const vintrel::Clock& clock) {
  const std::time_t now = std::chrono::system_clock::to_time_t(clock.wall_now());
  std::tm local{};
  ::localtime_r(&now, &local);
  // The text takes 11 bytes plus the terminating NUL that strftime writes; its return value leaves
  // the NUL out, so the resize trims the string to the text alone.
  std::string out(16, '\0');
  out.resize(std::strftime(out.data(), out.size(), "%m-%d %H:%M", &local));
  return out;
}

// Each match overwrites the one before, so the latest event in stored order wins; none when no
// such event was recorded.
std::optional<Json> last_context_stats_event(const DisplaySessionSidecar& sidecar) {
  std::optional<Json> found;
  for (const auto& event : sidecar.events) {
    if (event.event_type == frontend_events::kAgentContextStats) found = event.data;
  }
  return found;
}

// Walks the archived display messages from the newest back and stops at the first assistant
// message that carries statistics.
std::optional<Json> last_archived_context_stats(const DisplaySessionSidecar& sidecar) {
  for (auto it = sidecar.archived.rbegin(); it != sidecar.archived.rend(); ++it) {
    const auto* turn = it->get_if<DisplayMessage::Assistant>();
    if (turn && turn->context_stats) return turn->context_stats;
  }
  return std::nullopt;
}

// The statistics recorded during the last kept turn (the `kept_turns`-th started turn), else the
// last ones recorded at all.
std::optional<Json> context_stats_of_turn(const DisplaySessionSidecar& sidecar,
                                          std::size_t kept_turns) {
  std::optional<Json> of_turn;
  std::size_t started = 0;
  // The counter rises at each start event, so a reading belongs to the turn most recently started.
  // With start, A, start, B, C, start, D and `kept_turns` 2, the result is C: a later reading in
  // the same turn replaces the earlier one, and D belongs to the turn that was cut away.
  for (const auto& event : sidecar.events) {
    if (event.event_type == frontend_events::kAgentStarted) ++started;
    if (event.event_type == frontend_events::kAgentContextStats && started == kept_turns)
      of_turn = event.data;
  }
  return of_turn ? of_turn : last_context_stats_event(sidecar);
}

// The nearest ancestor's statistics: a fork of a fork that has none of its own starts with what
// its family last measured.
std::optional<Json> ancestor_context_stats(sqlite::Connection& db, const StoredSession& source) {
  std::optional<session_store::ForkOrigin> origin = source.forked_from;
  // The depth limit also ends the walk when the stored origins form a loop of several sessions; a
  // session naming itself as its origin is caught at the bottom of the loop.
  for (int depth = 0; origin && depth < kMaxAncestors; ++depth) {
    auto found = session_store::get_row(db, origin->session_id);
    // A failed read and a deleted ancestor are treated alike: the statistics are optional, so the
    // fork goes on without them instead of failing.
    if (!found || !*found) return std::nullopt;
    const session_store::SessionRow& parent = **found;
    const BodyDecode read = session_store::parse_stored_session(parent);
    if (!read.clean()) return std::nullopt;
    const DisplaySessionSidecar sidecar = session_display::parse_sidecar(parent);
    // From the most direct evidence to the least: the ancestor's recorded events, then its
    // archived turns, then the seed it was itself given when it was forked.
    if (auto stats = last_context_stats_event(sidecar)) return stats;
    if (auto stats = last_archived_context_stats(sidecar)) return stats;
    if (read.session.context_stats_seed) return read.session.context_stats_seed;
    if (read.session.forked_from && read.session.forked_from->session_id == parent.id) break;
    origin = read.session.forked_from;
  }
  return std::nullopt;
}

// The fork number for `base`: one more than the largest any stored name carries; 2 when none does
// or the names cannot be read.
std::uint32_t next_fork_number(sqlite::Connection& db, std::string_view base) {
  // All names are read and matched in code, because the number sits inside the name and has to be
  // parsed by the same rules that build it.
  auto select = db.prepare("SELECT name FROM sessions");
  if (!select) return kFirstForkNumber;
  std::optional<std::uint32_t> largest;
  while (true) {
    auto more = select->step();
    if (!more) return kFirstForkNumber;
    if (!*more) break;
    auto name = select->text_at(0);
    if (!name) return kFirstForkNumber;
    // The largest number counts, not how many names match: "Refactor", "Refactor (2)" and
    // "Refactor (5)" lead to 6, so gaps left by deleted forks are not filled again.
    if (const auto n = fork_name_number(base, *name); n && (!largest || *n > *largest)) largest = n;
  }
  // A number at the very top of the range leaves no next one; the time suffix still tells the
  // names apart.
  if (!largest || *largest == UINT32_MAX) return kFirstForkNumber;
  return *largest + 1;
}

}  // namespace

std::string_view strip_fork_time_suffix(std::string_view name) {
  // Keeps the subtraction below from wrapping around on names shorter than the suffix.
  if (name.size() < kTimeSuffixBytes) return name;
  const std::string_view tail = name.substr(name.size() - kTimeSuffixBytes);
  // Only the shape is checked, not whether the digits form a real date. The offsets count bytes,
  // with the middle dot taking 1 and 2, so the month starts at 4. The result is a view into `name`
  // and lives no longer than the text behind it.
  const bool shaped = tail[0] == ' ' && tail.substr(1, 2) == kMiddleDot && tail[3] == ' ' &&
                      is_digit(tail[4]) && is_digit(tail[5]) && tail[6] == '-' &&
                      is_digit(tail[7]) && is_digit(tail[8]) && tail[9] == ' ' &&
                      is_digit(tail[10]) && is_digit(tail[11]) && tail[12] == ':' &&
                      is_digit(tail[13]) && is_digit(tail[14]);
  return shaped ? name.substr(0, name.size() - kTimeSuffixBytes) : name;
}

// At most one time suffix and one bracket come off: "Refactor (2) (3)" becomes "Refactor (2)", not
// "Refactor". The result is a copy, so it does not depend on the lifetime of `name`.
std::string fork_base_name(std::string_view name) {
  std::string_view base = strip_fork_time_suffix(name);
  if (base.ends_with(')')) {
    const std::size_t open = base.rfind(" (");
    // The 3 stands for the space and both brackets. For "Refactor (2)", 12 bytes with `open` at 8,
    // this takes one byte from offset 10: "2".
    if (open != std::string_view::npos &&
        all_digits(base.substr(open + 2, base.size() - open - 3))) {
      base = base.substr(0, open);
    }
  }
  return std::string(base);
}

std::optional<std::uint32_t> fork_name_number(std::string_view base, std::string_view existing) {
  const std::string_view name = strip_fork_time_suffix(existing);
  if (name == base) return 1;
  // The prefix test comes first because substr throws when its start lies past the end of a
  // shorter name. It also keeps "Refactoring (2)" from counting for "Refactor", since " (" must
  // follow the base directly.
  if (!name.starts_with(base) || !name.substr(base.size()).starts_with(" (") ||
      !name.ends_with(')')) {
    return std::nullopt;
  }
  // For base "Refactor" and name "Refactor (12)" this takes 13 - 8 - 3 = 2 bytes from offset 10:
  // "12".
  std::string_view digits = name.substr(base.size() + 2, name.size() - base.size() - 3);
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (!all_digits(digits)) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : digits) {
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    // Checked after every digit, so the 64-bit value cannot overflow however long the digits run:
    // 4294967295 is accepted, 4294967296 gives none.
    if (value > UINT32_MAX) return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

// Copies the source conversation, whole or cut after the message at `display_index`, into a new
// session with its own id, folder, name and statistics seed. The source is read before a worktree
// is created, so an unreadable source leaves no folder behind.
Result<SessionMeta, AppError>
SessionService::fork(std::string_view source_session_id, std::string_view mode,
                     std::optional<std::uint64_t> display_index) const {
  const std::string source_id(source_session_id);
  VINTREL_TRY(sqlite::Connection db, session_store::open_db(db_path_));
  VINTREL_TRY(SessionRow row, load_row(db, source_session_id));
  const BodyDecode read = session_store::parse_stored_session(row);
  if (!read.clean()) return Err(AppError::msg(kForkUnreadableSource));
  const StoredSession& source = read.session;

  // Copies, because the cut below shortens them while `source` is still needed for the statistics
  // seed and the ancestor walk.
  std::vector<Message> messages = source.messages;
  std::vector<std::uint64_t> completed = source.turn_completed_at;
  std::vector<std::uint64_t> started = source.turn_started_at;
  const DisplaySessionSidecar sidecar = session_display::parse_sidecar(row);

  if (display_index) {
    const std::uint64_t i = *display_index;
    VINTREL_TRY(std::vector<DisplayMessage> display, load_kernel_display(source_session_id));
    const std::size_t archived_len = sidecar.archived.size();
    // An index inside the archived prefix has no counterpart in the stored messages to cut at, so
    // the fork keeps the whole body and only logs that the cut was skipped.
    if (i < archived_len) {
      log_session_edit(
          "fork cut skipped session=" + source_id + " display_index=" + std::to_string(i) +
          " archived_len=" + std::to_string(archived_len) + " reason=in_archived_prefix");
    } else {
      const std::vector<DisplayMessage> body_display =
          display_messages::display_messages_from_kernel(messages, completed, started);
      const std::size_t overlap = archive_overlap(sidecar.archived, body_display);
      // The displayed list starts with the archive; the clamp keeps subspan within bounds, where a
      // larger offset would be undefined behaviour, and leaves an empty span.
      const std::span<const DisplayMessage> live =
          std::span<const DisplayMessage>(display).subspan(std::min(archived_len, display.size()));
      const std::optional<std::size_t> n =
          map_loaded_display_index(live, static_cast<std::size_t>(i - archived_len));
      // `n` counts from the end of the archive, the kernel lookup from the start of the body,
      // hence the overlap. The extra 1 asks for the message after the chosen one, so the chosen
      // one stays. With 5 archived, overlap 2 and index 6, the live index is 1; if that maps to 1,
      // the lookup is for 1 + 2 + 1 = 4.
      const std::optional<std::size_t> cut =
          n ? kernel_index_for_display_index(messages, *n + overlap + 1) : std::nullopt;
      if (cut) {
        messages.resize(*cut);
        const std::size_t turns = count_kernel_turns(messages);
        // The time lists are only ever shortened: resizing a list that is already shorter than the
        // turn count would add zero times for turns that have none recorded.
        if (completed.size() > turns) completed.resize(turns);
        if (started.size() > turns) started.resize(turns);
        log_session_edit("fork cut session=" + source_id + " display_index=" + std::to_string(i) +
                         " cut=" + std::to_string(*cut) + " kept_messages=" +
                         std::to_string(messages.size()) + " kept_turns=" + std::to_string(turns));
      } else {
        log_session_edit("fork cut none session=" + source_id + " display_index=" +
                         std::to_string(i) + " reason=last_display_message_or_unmappable");
      }
    }
  }

  StoredSession copy;
  // Chosen before the worktree, whose creation takes the id.
  copy.id = workspace::random_id();
  // For a source that itself runs in a worktree, `group_dir` names the folder it is grouped under,
  // so a fork without a worktree goes there and not into the source's worktree.
  const std::string base_folder = row.group_dir ? *row.group_dir : row.working_dir;
  const bool worktree = mode == kForkModeWorktree;
  std::optional<std::string> worktree_log;
  if (worktree) {
    std::error_code failed;
    // The worktree is made from the source's own working folder, not from `base_folder`. If the
    // path cannot be resolved, the stored text is used as it is.
    std::filesystem::path project = std::filesystem::canonical(row.working_dir, failed);
    if (failed) project = row.working_dir;
    VINTREL_TRY(CreatedWorktree made,
                create_session_worktree(project, copy.id, std::nullopt, std::nullopt, *clock_));
    copy.working_dir = path_text(made.folder);
    worktree_log = std::move(made.log);
  } else {
    copy.working_dir = base_folder;
  }

  const auto now = static_cast<std::uint64_t>(session_store::ms_since_epoch(clock_->wall_now()));
  copy.created_at = now;
  copy.updated_at = now;
  session_store::ForkOrigin origin;
  origin.session_id = source_id;
  // Counted in display messages after the cut, and before the lists are moved into the copy
  // further down.
  origin.message_count =
      display_messages::display_messages_from_kernel(messages, completed, started).size();
  origin.worktree = worktree;
  origin.worktree_log = std::move(worktree_log);
  copy.forked_from = std::move(origin);

  const std::size_t kept_turns = count_kernel_turns(messages);
  // With no turn kept, the source's own readings would describe a conversation the fork does not
  // have. Otherwise the kept turn's events come first, then the archive, then the seed the source
  // was given.
  if (kept_turns > 0) {
    copy.context_stats_seed = context_stats_of_turn(sidecar, kept_turns);
    if (!copy.context_stats_seed) copy.context_stats_seed = last_archived_context_stats(sidecar);
    if (!copy.context_stats_seed) copy.context_stats_seed = source.context_stats_seed;
  }
  // Reached with no turns kept as well, so even an empty fork can start from an ancestor's
  // statistics.
  if (!copy.context_stats_seed) copy.context_stats_seed = ancestor_context_stats(db, source);

  const std::string base = fork_base_name(row.name);
  // The separator must stay the same bytes that strip_fork_time_suffix looks for, or forking a
  // fork would nest the suffixes. Forking "Refactor (2) · 03-04 10:15" when 2 is the largest
  // number gives "Refactor (3)" with a fresh time.
  copy.name =
      base + " (" + std::to_string(next_fork_number(db, base)) + ") · " + local_minutes(*clock_);
  copy.messages = std::move(messages);
  copy.turn_completed_at = std::move(completed);
  copy.turn_started_at = std::move(started);

  std::optional<AnchorTriple> anchor;
  // The capability id decides whether there is an anchor at all; a missing version or hash becomes
  // empty text.
  if (row.anchor_capability_id) {
    anchor = AnchorTriple{*row.anchor_capability_id, row.anchor_plugin_version.value_or(""),
                          row.anchor_descriptor_hash.value_or("")};
  }
  // The group folder is passed only for a worktree fork, since otherwise the working folder is
  // already `base_folder`. Kind, model, permission, provider and project carry over from the
  // source row.
  return session_store::store_new_session(
      db, copy, session_settings::session_kind_from_text(row.kind), row.model,
      session_settings::permission_mode_from_text(row.permission), row.provider,
      worktree ? std::optional<std::string>(base_folder) : std::nullopt, row.project_id,
      std::move(anchor));
}

}  // namespace kelvane::sessions
