/*
 * Decides where commands may act and builds the small values that several of them share. The
 * folder checks are layered: is_within_root compares one pair of paths, is_within_worktree_roots
 * applies it to the known worktree roots and then falls back to a test of folder names, and
 * is_where_the_user_works adds opened projects and the general workspace. open_terminal_in_scope
 * and, for calls without a session id, ensure_write_dir_in_session_scope rest on that last check,
 * so widening it widens both. With a session id the write check uses the session's own scope
 * instead.
 */
#include "app/lib/command_helpers/command_helpers.h"

#include <system_error>
#include <utility>

#include "app/agent_runtime/goal_commands.h"
#include "app/devserver/dev_server.h"
#include "app/frontend_events/event_names.h"
#include "app/general_workspace/general_workspace.h"
#include "app/lib/ipc/command_dispatcher.h"
#include "app/sessions/session_service.h"
#include "app/sessions/worktrees.h"
#include "app/workspace/store_paths.h"
#include "engine/toolkit/json.h"
#include "engine/toolkit/log.h"
#include "engine/toolkit/utf8.h"

namespace kelvane::gui {
namespace {

namespace stdfs = std::filesystem;
using vintrel::Err;
using vintrel::json::Json;

constexpr std::string_view kWorktreesName = "worktrees";
constexpr std::string_view kKelvaneFolderName = ".kelvane";

// A "worktrees" folder directly inside a ".kelvane" folder, anywhere on the resolved path: the
// test reads the text alone, so such a folder counts whether or not it exists.
bool lies_in_kelvane_worktrees(std::string_view dir) {
  // Links and ".." are settled before the names are looked at, so "/p/.kelvane/worktrees/../x" is
  // judged as "/p/.kelvane/x" and does not count.
  const std::string resolved = workspace::comparable_path_as_given(dir);
  std::vector<std::string> names;
  for (const stdfs::path& part : stdfs::path(resolved).relative_path()) {
    // A trailing separator makes the iteration yield an empty last part, which is no folder name.
    if (!part.empty()) names.push_back(part.string());
  }
  // Starts at 1 because each name is tested together with the one before it; a path of one name or
  // none never matches. For "/home/u/.kelvane/worktrees/s1" the names are home, u, .kelvane,
  // worktrees, s1, and the match comes at i = 3.
  for (std::size_t i = 1; i < names.size(); ++i) {
    if (names[i] == kWorktreesName && names[i - 1] == kKelvaneFolderName) return true;
  }
  return false;
}

// Plain ranges keep the answer independent of the locale. Every byte from 0x80 up gives false,
// which session_window_label relies on to treat non-ASCII characters as ones to replace.
bool is_ascii_alnum(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

}  // namespace

vintrel::Result<ShellState*, std::string> shell_state_of(const ipc::Call& call) {
  // The cast gives null both for a call without a state and for a state of another type, so both
  // end in the same refusal, and a successful result is never null. The pointer is borrowed from
  // the call.
  auto* state = dynamic_cast<ShellState*>(call.state);
  if (state == nullptr) return Err(ipc::not_managed_text("state", call.spec.name));
  return state;
}

void stop_preview_of_deleted(const ipc::Call& call, std::string_view session_id) {
  if (auto* dev = dynamic_cast<devserver::DevServer*>(call.dev)) dev->stop(session_id);
}

bool is_within_root(std::string_view path, std::string_view root) {
  // Untrimmed: the caller goes on to use the path as given, and "/a/proj " is not "/a/proj".
  if (vintrel::utf8::trim(path).empty() || vintrel::utf8::trim(root).empty()) return false;
  const std::string resolved_path = workspace::comparable_path_as_given(path);
  const std::string resolved_root = workspace::comparable_path_as_given(root);
  // The root goes first here, the reverse of this function's own parameters; swapped, the call
  // would ask whether the root lies inside the path.
  return workspace::is_at_or_inside(resolved_root, resolved_path);
}

bool is_within_worktree_roots(std::string_view dir) {
  for (const stdfs::path& root : sessions::worktree_roots()) {
    if (is_within_root(dir, root.string())) return true;
  }
  // Reached only when no known root holds the folder; this accepts worktrees kept in a ".kelvane"
  // folder elsewhere, such as inside a project.
  return lies_in_kelvane_worktrees(dir);
}

bool is_where_the_user_works(const workspace::WorkspaceService& workspace, std::string_view dir) {
  return workspace.is_within_opened(dir) || general_workspace::is_within_general_workspace(dir) ||
         is_within_worktree_roots(dir);
}

vintrel::Result<void, std::string>
open_terminal_in_scope(const workspace::WorkspaceService& workspace,
                       terminal::TerminalOpener& terminals, std::string_view id,
                       const std::optional<std::string>& working_dir, std::uint16_t cols,
                       std::uint16_t rows) {
  std::optional<std::string> dir;
  // An empty text is handled like an absent one, so the opener receives no folder at all rather
  // than an empty path.
  if (working_dir && !working_dir->empty()) {
    if (!is_where_the_user_works(workspace, *working_dir)) {
      return Err(std::string(kTerminalOutOfScope));
    }
    dir = working_dir;
  }
  return terminals.create(id, dir, cols, rows);
}

vintrel::Result<void, std::string> ensure_write_dir_in_session_scope(
    const sessions::SessionService& sessions, const workspace::WorkspaceService& workspace,
    const std::optional<std::string>& session_id, std::string_view dir) {
  // The id is a view into session_id, not a copy. A text of blanks trims to nothing and takes the
  // same branch as an absent id.
  const std::string_view id = session_id ? vintrel::utf8::trim(*session_id) : std::string_view();
  if (id.empty()) {
    // No session to hold the command to: it may still act only where the user works.
    if (is_where_the_user_works(workspace, dir)) return {};
    return Err(std::string(kWriteDirOutOfScope));
  }
  auto meta = sessions.load("", id);
  // A session that cannot be loaded refuses the command; it does not fall back to the wider rule
  // for calls without a session.
  if (!meta) return Err(meta.error().display());
  // The optional views point into meta, so meta must stay alive and unchanged until the scope has
  // been resolved.
  const workspace::ProjectScope scope = workspace.resolve_scope(
      meta->project_id ? std::optional<std::string_view>(*meta->project_id) : std::nullopt,
      meta->working_dir,
      meta->group_dir ? std::optional<std::string_view>(*meta->group_dir) : std::nullopt);
  if (!scope.contains_root(dir)) return Err(std::string(kWriteDirOutOfScope));
  return {};
}

vintrel::Result<void, std::string> assert_not_plan_mode(const sessions::SessionService& sessions,
                                                        std::string_view working_dir,
                                                        std::string_view session_id) {
  // The qualification matters: this function has the same name and parameters, and an unqualified
  // call would find it again and recurse.
  auto checked = agent_runtime::assert_not_plan_mode(sessions, working_dir, session_id);
  if (!checked) return Err(checked.error().display());
  return {};
}

vintrel::Result<BrowseRoots, std::string>
project_browse_roots(const workspace::WorkspaceService& workspace, std::string_view project_id) {
  const auto project = workspace.stored_by_id(project_id);
  // A removed project can still be found in the store, marked by removed_at, so finding the record
  // is not enough.
  if (!project || project->removed_at) return Err(std::string(kProjectNotFound));
  BrowseRoots out;
  for (const workspace::StoredWorkspaceFolder& folder : project->folders) {
    std::error_code error;
    // The error-code overloads keep a missing or unreadable folder from throwing: it lands in the
    // unavailable list and the loop goes on. canonical fails for a path that does not exist, and a
    // browsable root is passed on with its links resolved.
    const stdfs::path canonical = stdfs::canonical(folder.path, error);
    // The order of the three tests counts: is_directory resets or sets the same error variable, so
    // the last test reads its result, not that of canonical.
    if (!error && stdfs::is_directory(canonical, error) && !error) {
      out.roots.push_back(SearchRoot{folder.id, folder.name, canonical});
    } else {
      out.unavailable.push_back(UnavailableFolder{folder.id, folder.name});
    }
  }
  return out;
}

std::string session_window_label(std::string_view session_id) {
  std::string label(kSessionWindowPrefix);
  for (const char c : session_id) {
    const auto byte = static_cast<unsigned char>(c);
    if (is_ascii_alnum(byte) || byte == '-') {
      // An id "a_b" gives "session-a-b". For "é1" in UTF-8, the bytes are C3 A9 31: C3 starts a
      // character and adds "-", A9 is a continuation byte and adds nothing, 31 is kept, which
      // gives "session--1". Since several characters map to "-", the id cannot be read back from
      // the label.
      label += c;
    } else if ((byte & 0xC0U) != 0x80U) {
      // One "-" per character: a continuation byte belongs to the character before it.
      label += '-';
    }
  }
  return label;
}

void emit_continuity_progress(events::EventEmitter& app, std::string_view candidate_id,
                              std::string_view stage, std::string_view text) {
  Json payload = Json::object();
  payload["candidateId"] = std::string(candidate_id);
  payload["stage"] = std::string(stage);
  payload["text"] = std::string(text);
  (void)app.emit_to_all(frontend_events::kSessionContinuityProgress, payload);
}

std::string new_path_of(const workspace::WorkspaceInfo& project, std::string_view folder_id) {
  for (const workspace::WorkspaceFolderInfo& folder : project.folders) {
    if (folder.id == folder_id) return folder.path;
  }
  return project.path;
}

Json to_json(const ProjectFolderUsage& usage) {
  Json out = Json::object();
  out["folder_id"] = usage.folder_id;
  out["path"] = usage.path;
  out["session_count"] = usage.session_count;
  return out;
}

vintrel::Result<std::vector<ProjectFolderUsage>, std::string>
project_folder_usage(const std::vector<workspace::WorkspaceFolderInfo>& folders,
                     const SessionCounter& count) {
  std::vector<ProjectFolderUsage> usage;
  usage.reserve(folders.size());
  for (const workspace::WorkspaceFolderInfo& folder : folders) {
    auto counted = count(folder.path);
    // Stops at once: later folders are not counted, and the entries gathered so far are dropped.
    if (!counted) return Err(counted.error().display());
    usage.push_back({folder.id, folder.path, *counted});
  }
  return usage;
}

}  // namespace kelvane::gui
