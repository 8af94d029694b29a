// SessionService: rewinding a session to before one of its prompts, and rewinding chosen files of
// one turn.
//
// A rewind changes the workspace files first and the stored conversation second; a cut that
// fails puts the files back as they were just before the rewind wrote them. A forced restore (the
// user confirmed overwriting their own edits) first captures the workspace as it is, so that this
// undo has a tree to go back to on that road too. Files that differ from the newest turn's end only
// by what the session's own snapshots hold (an earlier code rewind wrote them back) are no conflict
// to ask the user about.
#include <algorithm>
#include <filesystem>
#include <iostream>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "app/ai_labels/aigc_label.h"
#include "app/session_display/display_messages.h"
#include "app/session_display/display_sidecar.h"
#include "app/session_store/body_decode.h"
#include "app/session_store/database.h"
#include "app/sessions/conversation_edits.h"
#include "app/sessions/display_repairs.h"
#include "app/sessions/edit_positions.h"
#include "app/sessions/rewind.h"
#include "app/sessions/rewind_listing.h"
#include "app/sessions/rewind_store.h"
#include "app/sessions/session_service.h"
#include "engine/i18n/texts.h"
#include "engine/toolkit/json.h"
#include "engine/toolkit/utf8.h"

namespace kelvane::sessions {
namespace {

using vintrel::Err;
using vintrel::Result;
using vintrel::json::Json;
using vintrel::session::WorkspaceCheckpoint;
using vintrel::session::WorkspaceCheckpointError;

// The tree without any file, which git knows without storing it.
constexpr std::string_view kEmptyTree = "4b825dc642cb6eb9a060e54bf8d69288fbee4904";

RewindError translated(const WorkspaceCheckpointError& error) {
  return RewindError::message(checkpoint_error_to_chinese(error));
}

std::string no_point_text(std::uint64_t ordinal) {
  return vintrel::i18n::t_format(vintrel::i18n::TextKey::RewindNoPoint, {std::to_string(ordinal)});
}

// A path inside the workspace as git names it: relative, no empty, "." or ".." component.
bool is_plain_relative_path(std::string_view path) {
  if (path.empty() || path.front() == '/' || path.find('\0') != std::string_view::npos) {
    return false;
  }
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view part = path.substr(start, end - start);
    if (part.empty() || part == "." || part == "..") return false;
    start = end + 1;
  }
  return true;
}

Result<std::vector<std::string>, RewindError>
diff_paths(const WorkspaceCheckpoint& store, std::string_view from, std::string_view to) {
  auto changes = store.diff(from, to);
  if (!changes) return Err(translated(changes.error()));
  std::vector<std::string> paths;
  paths.reserve(changes->size());
  for (auto& change : *changes) paths.push_back(std::move(change.path));
  return paths;
}

// The workspace as it is now; a capture the store skipped (too little disk, store over budget)
// cannot serve as a tree to compare with or go back to.
Result<std::string, RewindError> capture_now(const WorkspaceCheckpoint& store) {
  auto tree = store.capture();
  if (!tree) return Err(translated(tree.error()));
  if (!*tree) return Err(RewindError::message(std::string(kRewindCaptureSkipped)));
  return std::move(**tree);
}

// Where the files go back to when a later step fails, and which files.
struct Undo {
  std::string tree;
  std::vector<std::string> paths;
};

Result<RewindPointRecord, RewindError> find_point(sqlite::Connection& db,
                                                  std::string_view session_id,
                                                  std::uint64_t ordinal, bool unavailable) {
  const auto number = static_cast<std::int64_t>(
      std::min<std::uint64_t>(ordinal, static_cast<std::uint64_t>(INT64_MAX)));
  auto found = find_point_by_ordinal(db, session_id, number);
  if (!found)
    return Err(RewindError::message(std::string(kRewindQueryFailed) + found.error().message));
  if (!*found) {
    if (unavailable) return Err(RewindError{RewindError::Unavailable{no_point_text(ordinal)}});
    return Err(RewindError::message(no_point_text(ordinal)));
  }
  return std::move(**found);
}

// The prompts ahead of the body's own in the page's numbering (`archived_prompt_count`), given the
// overlap of the archive with the body's display.
std::uint64_t prompts_ahead(std::span<const session_store::DisplayMessage> archived,
                            std::size_t overlap) {
  const std::size_t users = count_display_users(archived);
  return static_cast<std::uint64_t>(users > overlap ? users - overlap : 0);
}

// The prompt number of the user message the screen names by its client id, counted as the rewind
// points are numbered: over the stored conversation, after the prompts of its archive. The
// screen's own count of its user messages can run ahead of it: a prompt whose turn never started
// is shown but was never stored. None when the id names no stored prompt.
std::optional<std::uint64_t> stored_prompt_number(const SessionService& service,
                                                  sqlite::Connection& db,
                                                  std::string_view session_id,
                                                  std::string_view client_id) {
  auto row = SessionService::load_row(db, session_id);
  if (!row) return std::nullopt;
  const session_store::BodyDecode read = session_store::parse_stored_session(*row);
  if (!read.clean()) return std::nullopt;
  auto display = service.load_kernel_display(session_id);
  if (!display) return std::nullopt;
  const std::optional<std::size_t> shown = find_user_display_by_client_id(*display, client_id);
  const std::vector<session_store::DisplayMessage>& archived =
      session_display::parse_sidecar(*row).archived;
  if (!shown || *shown < archived.size()) return std::nullopt;

  const std::vector<vintrel::kernel::Message>& messages = read.session.messages;
  const std::size_t overlap = archive_overlap(
      archived, display_messages::display_messages_from_kernel(
                    messages, read.session.turn_completed_at, read.session.turn_started_at));
  const auto live =
      std::span<const session_store::DisplayMessage>(*display).subspan(archived.size());
  const std::optional<std::size_t> position =
      map_loaded_display_index(live, *shown - archived.size());
  if (!position) return std::nullopt;
  const std::optional<std::size_t> at =
      kernel_index_for_display_index(messages, *position + overlap);
  if (!at || !is_numbered_prompt(messages[*at])) return std::nullopt;
  return prompts_ahead(archived, overlap) +
         static_cast<std::uint64_t>(std::count_if(
             messages.begin(), messages.begin() + static_cast<std::ptrdiff_t>(*at) + 1,
             [](const vintrel::kernel::Message& m) { return is_numbered_prompt(m); }));
}

// What the outcome lists: the user's files, not the AI-content labels restored with them.
std::vector<std::string> user_files(std::vector<std::string> paths) {
  std::erase_if(paths,
                [](const std::string& path) { return ai_labels::is_aigc_sidecar_path(path); });
  return paths;
}

// Of the paths a restore found changed since the session's last turn, those the user changed, as
// the workspace's capture `current` holds them: a file is the session's own when it holds what one
// of the session's snapshots holds (a code rewind wrote it back, say), and an AI-content label is
// never the user's. A file on disk that the capture does not keep (too large, ignored) is in no
// snapshot and always the user's. Overwriting the user's files loses what no snapshot keeps.
Result<std::vector<std::string>, RewindError> changed_by_user(sqlite::Connection& db,
                                                              const WorkspaceCheckpoint& store,
                                                              std::string_view session_id,
                                                              std::vector<std::string> paths,
                                                              std::string_view current) {
  std::erase_if(paths,
                [](const std::string& path) { return ai_labels::is_aigc_sidecar_path(path); });
  if (paths.empty()) return paths;
  auto points = load_tree_points_for_retain(db, session_id);
  if (!points) {
    return Err(RewindError::message(std::string(kRewindQueryFailed) + points.error().message));
  }
  std::set<std::string> trees;
  for (const auto& point : *points) {
    if (point.before_tree) trees.insert(*point.before_tree);
    if (point.after_tree) trees.insert(*point.after_tree);
  }
  std::vector<std::string> theirs = paths;
  for (const std::string& tree : trees) {
    if (theirs.empty()) break;
    VINTREL_TRY(const std::vector<std::string> differing, diff_paths(store, tree, current));
    const std::set<std::string> differs(differing.begin(), differing.end());
    std::erase_if(theirs, [&](const std::string& path) { return !differs.contains(path); });
  }
  const auto on_disk = [&](const std::string& path) {
    std::error_code error;
    return std::filesystem::symlink_status(store.workspace() / path, error).type() !=
           std::filesystem::file_type::not_found;
  };
  std::optional<std::set<std::string>> captured;
  for (const std::string& path : paths) {
    if (std::find(theirs.begin(), theirs.end(), path) != theirs.end() || !on_disk(path)) continue;
    if (!captured) {
      VINTREL_TRY(const std::vector<std::string> held, diff_paths(store, kEmptyTree, current));
      captured.emplace(held.begin(), held.end());
    }
    if (!captured->contains(path)) theirs.push_back(path);
  }
  return theirs;
}

Result<void, sqlite::Error> remove_points_from(sqlite::Connection& db, std::string_view session_id,
                                               std::int64_t prompt_number) {
  VINTREL_TRY(sqlite::Statement remove,
              db.prepare("DELETE FROM session_rewind_points WHERE session_id = ?1 AND "
                         "prompt_number >= ?2"));
  VINTREL_TRY_VOID(remove.bind_text(1, session_id));
  VINTREL_TRY_VOID(remove.bind_int(2, prompt_number));
  return remove.run();
}

}  // namespace

Result<RewindScope, std::string> RewindScope::parse(std::string_view text) {
  if (text == "conversation") return RewindScope{Kind::Conversation};
  if (text == "code") return RewindScope{Kind::Code};
  if (text == "conversation_and_code") return RewindScope{Kind::ConversationAndCode};
  return Err(std::string(kUnsupportedRewindScope) + std::string(text));
}

Json to_json(const RewindOutcome& outcome) {
  Json value = Json::object();
  value["restored_prompt"] = outcome.restored_prompt ? Json(*outcome.restored_prompt) : Json();
  value["restored_files"] = outcome.restored_files;
  return value;
}

Json RewindError::into_command_error() const {
  return std::visit(
      [](const auto& error) -> Json {
        using E = std::remove_cvref_t<decltype(error)>;
        if constexpr (std::is_same_v<E, Message>) {
          return Json(error.text);
        } else if constexpr (std::is_same_v<E, Conflicts>) {
          Json value = Json::object();
          value["code"] = "conflicts";
          value["paths"] = error.paths;
          return value;
        } else {
          Json value = Json::object();
          value["code"] = "unavailable";
          value["message"] = error.text;
          return value;
        }
      },
      form);
}

Result<std::uint64_t, AppError>
SessionService::archived_prompt_count(std::string_view session_id) const {
  VINTREL_TRY(sqlite::Connection db, session_store::open_db(db_path_));
  VINTREL_TRY(const session_store::SessionRow row, load_row(db, session_id));
  const std::vector<session_store::DisplayMessage> archived =
      session_display::parse_sidecar(row).archived;
  if (archived.empty()) return std::uint64_t{0};
  const session_store::BodyDecode read = session_store::parse_stored_session(row);
  const std::size_t overlap =
      archive_overlap(archived, display_messages::display_messages_from_kernel(
                                    read.session.messages, read.session.turn_completed_at,
                                    read.session.turn_started_at));
  return prompts_ahead(archived, overlap);
}

Result<RewindOutcome, RewindError>
SessionService::execute_rewind(const std::filesystem::path& workspace, std::string_view session_id,
                               std::uint64_t user_ordinal, RewindScope scope,
                               bool conflict_confirmed, const RewindEditRequest& edit) const {
  auto db = session_store::open_db(db_path_);
  if (!db) {
    return Err(RewindError::message(std::string(kOpenSessionDbFailed) + db.error().display()));
  }
  // An id the stored display carries names the message for sure; the ordinal is the screen's
  // count, for a message without one.
  std::uint64_t ordinal = user_ordinal;
  const std::string_view client_id =
      edit.client_message_id ? vintrel::utf8::trim(*edit.client_message_id) : std::string_view();
  if (!client_id.empty()) {
    ordinal = stored_prompt_number(*this, *db, session_id, client_id).value_or(user_ordinal);
  }
  VINTREL_TRY(const RewindPointRecord point, find_point(*db, session_id, ordinal, false));

  std::vector<std::string> restored;
  std::optional<Undo> undo;
  if (scope.restores_code()) {
    if (!point.before_tree) {
      return Err(RewindError::message(std::string(kNoCodeSnapshotToRestore)));
    }
    // The workspace should match the newest turn's end, which later turns may have moved on from
    // the point's own.
    auto latest = latest_after_tree_since(*db, session_id, point.created_at);
    if (!latest) {
      return Err(RewindError::message(std::string(kRewindQueryFailed) + latest.error().message));
    }
    const std::string expected = latest->value_or(point.after_tree.value_or(""));
    auto store = snapshots_->get_or_init(workspace, session_id);
    if (!store) return Err(RewindError::message(store.error()));

    bool forced = conflict_confirmed;
    // The workspace as it is just before a forced restore writes, which undoes it.
    std::optional<std::string> safety;
    if (!forced) {
      auto receipt = (*store)->restore(*point.before_tree, expected);
      if (receipt) {
        restored = receipt->paths;
        undo = Undo{std::move(receipt->pre_restore_tree), std::move(receipt->paths)};
      } else if (const auto* changed =
                     receipt.error().get_if<WorkspaceCheckpointError::WorkspaceChanged>()) {
        VINTREL_TRY(std::string current, capture_now(**store));
        VINTREL_TRY(std::vector<std::string> theirs,
                    changed_by_user(*db, **store, session_id, changed->paths, current));
        if (!theirs.empty()) return Err(RewindError{RewindError::Conflicts{std::move(theirs)}});
        // Only the session itself changed those files: nothing of the user's is overwritten.
        safety = std::move(current);
        forced = true;
      } else {
        return Err(translated(receipt.error()));
      }
    }
    if (forced) {
      // The user's own edits are about to be overwritten: keep them first.
      if (!safety) {
        VINTREL_TRY(std::string taken, capture_now(**store));
        safety = std::move(taken);
      }
      VINTREL_TRY(std::vector<std::string> to_write,
                  diff_paths(**store, *point.before_tree, expected));
      // A file already as it was before the turn is neither written nor reported as restored.
      VINTREL_TRY(const std::vector<std::string> unlike,
                  diff_paths(**store, *point.before_tree, *safety));
      const std::set<std::string> differs(unlike.begin(), unlike.end());
      std::erase_if(to_write, [&](const std::string& path) { return !differs.contains(path); });
      if (!to_write.empty()) {
        if (auto written = (*store)->compensate(*point.before_tree, to_write); !written) {
          (void)(*store)->compensate(*safety, to_write);
          return Err(translated(written.error()));
        }
      }
      restored = to_write;
      undo = Undo{std::move(*safety), std::move(to_write)};
    }
    if (!scope.cuts_conversation()) {
      // Nothing came back: that is no rewind to report as done.
      if (restored.empty()) {
        return Err(RewindError::message(std::string(kRewindNothingToRestore)));
      }
      return RewindOutcome{std::nullopt, user_files(std::move(restored))};
    }
  }

  auto cut = truncate_for_edit(
      edit.working_dir, edit.session_id, edit.display_index, point.prompt_preview,
      static_cast<std::uint64_t>(point.prompt_number),
      edit.client_message_id ? std::optional<std::string_view>(*edit.client_message_id)
                             : std::nullopt);
  if (!cut) {
    // The files go back to what they were just before this rewind wrote them.
    if (undo && !undo->paths.empty()) {
      if (auto store = snapshots_->get_or_init(workspace, session_id)) {
        (void)(*store)->compensate(undo->tree, undo->paths);
      }
    }
    return Err(RewindError::message(std::string(kRewindCutFailed) + cut.error().display()));
  }
  // The points of the turns the cut removed go with them.
  if (auto removed = remove_points_from(*db, session_id, point.prompt_number); !removed) {
    std::cerr << "[rewind] 清理被截掉轮次的回退点失败：" << removed.error().message << "\n";
  }
  return RewindOutcome{std::move(cut->draft_content), user_files(std::move(restored))};
}

Result<RewindOutcome, RewindError>
SessionService::execute_rewind_files(const std::filesystem::path& workspace,
                                     std::string_view session_id, std::uint64_t prompt_number,
                                     const std::vector<std::string>& paths,
                                     bool conflict_confirmed) const {
  if (paths.empty()) return Err(RewindError::message(std::string(kNoFilesToRewind)));
  for (const std::string& path : paths) {
    if (!is_plain_relative_path(path)) {
      return Err(RewindError::message(std::string(kInvalidRewindPath) + path));
    }
  }
  auto db = session_store::open_db(db_path_);
  if (!db) {
    return Err(RewindError::message(std::string(kOpenSessionDbFailed) + db.error().display()));
  }
  VINTREL_TRY(const RewindPointRecord point, find_point(*db, session_id, prompt_number, true));
  if (!point.before_tree) {
    return Err(RewindError{RewindError::Unavailable{std::string(kNoCodeSnapshotForFiles)}});
  }
  auto store = snapshots_->get_or_init(workspace, session_id);
  if (!store) return Err(RewindError{RewindError::Unavailable{store.error()}});
  VINTREL_TRY(const std::string current, capture_now(**store));
  VINTREL_TRY(const std::vector<std::string> differing,
              diff_paths(**store, *point.before_tree, current));
  const std::set<std::string> differs(differing.begin(), differing.end());

  if (!conflict_confirmed) {
    // A conflict is a file changed after the turn ended that still differs from before it.
    std::vector<std::string> conflicts;
    if (!point.after_tree) {
      conflicts = paths;
    } else {
      VINTREL_TRY(const std::vector<std::string> changed_since,
                  diff_paths(**store, *point.after_tree, current));
      const std::set<std::string> since(changed_since.begin(), changed_since.end());
      for (const std::string& path : paths) {
        if (since.contains(path) && differs.contains(path)) conflicts.push_back(path);
      }
    }
    if (!conflicts.empty()) return Err(RewindError{RewindError::Conflicts{std::move(conflicts)}});
  }

  // The files' AI-content labels travel with them.
  std::vector<std::string> restore = paths;
  for (const std::string& path : paths) {
    const auto [json, xmp] = ai_labels::aigc_sidecar_paths(path);
    for (const std::string& sidecar : {json, xmp}) {
      if (differs.contains(sidecar) &&
          std::find(restore.begin(), restore.end(), sidecar) == restore.end()) {
        restore.push_back(sidecar);
      }
    }
  }
  if (auto written = (*store)->compensate(*point.before_tree, restore); !written) {
    return Err(translated(written.error()));
  }
  return RewindOutcome{std::nullopt, paths};
}

}  // namespace kelvane::sessions
