// What the bodies of IPC commands of several families share: where a terminal may open, in which
// folder a git or file-writing command of a session may act, the guard that keeps goals out of
// plan mode, the browsable folders of a project, the label of a session's own window, the
// progress event of continuity generation, the storing of a refreshed request-signing key, the
// folder path after a relocation and the per-folder session counts of a project.
//
// None of these keeps state. Each works on the caller's thread with the services it is given and
// answers a value or an error text: a service's display text unchanged, or one of the fixed texts
// below. The commands find the services in the managed application state through `ShellState`.
//
//   auto state = gui::shell_state_of(call);
//   if (!state) return Err(state.error());
//   auto allowed = gui::ensure_write_dir_in_session_scope(sessions, (*state)->workspace_service(),
//                                                         session_id, dir);
//   if (!allowed) return Err(allowed.error());
//
// Paths are compared only in their resolved form (`workspace::comparable_path`: links resolved as
// far as the path exists, "." dropped and ".." folded), component by component: "proj/../../etc"
// is not inside "proj", and "/a/bc" is not inside "/a/b".
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/auth/auth_service.h"
#include "app/auth/login_exchange.h"
#include "app/errors/app_error.h"
#include "app/file_search/file_search.h"
#include "app/kernel_host/events/event_emitter.h"
#include "app/lib/command_helpers/background_jobs.h"
#include "app/lib/command_helpers/project_edit_telemetry.h"
#include "app/lib/ipc/handler_registry.h"
#include "app/sorbel/sorbel_service.h"
#include "app/terminal/terminal_manager.h"
#include "app/workspace/workspace_service.h"
#include "engine/i18n/texts.h"
#include "engine/toolkit/json_fwd.h"
#include "engine/toolkit/result.h"

namespace kelvane::sessions {
class SessionService;
}  // namespace kelvane::sessions

namespace kelvane::gui {

inline constexpr vintrel::i18n::UiText kTerminalOutOfScope{
    vintrel::i18n::TextKey::TerminalOutOfScope};
inline constexpr vintrel::i18n::UiText kWriteDirOutOfScope{
    vintrel::i18n::TextKey::WriteDirOutOfScope};
inline constexpr vintrel::i18n::UiText kProjectNotFound{vintrel::i18n::TextKey::ProjectNotFound};
inline constexpr std::string_view kSessionWindowPrefix = "session-";

// The managed application state as the shell's helpers and the commands built on them use it:
// the account service, the hosted model service, the project registry, the application's
// telemetry events and the owner of the jobs commands leave running.
class ShellState {
 public:
  virtual ~ShellState() = default;
  [[nodiscard]] virtual auth::AuthService& auth_service() = 0;
  [[nodiscard]] virtual sorbel::SorbelService& sorbel_service() = 0;
  [[nodiscard]] virtual workspace::WorkspaceService& workspace_service() = 0;
  [[nodiscard]] virtual AppEvents& app_events() = 0;
  [[nodiscard]] virtual BackgroundJobs& background_jobs() = 0;
};

// The shell state of a call that injects the application state, or the shell's refusal.
[[nodiscard]] vintrel::Result<ShellState*, std::string> shell_state_of(const ipc::Call& call);

// A session that is deleted takes its preview with it: its dev server or static preview would run
// on, holding its port, with no panel left to stop it. Nothing when the call does not inject the
// dev-server manager.
void stop_preview_of_deleted(const ipc::Call& call, std::string_view session_id);

// True when `path` is `root` or lies below it, both resolved exactly as given, blanks included
// (`comparable_path_as_given`), and compared by whole components. A blank path or root is inside
// nothing.
[[nodiscard]] bool is_within_root(std::string_view path, std::string_view root);

// True when `dir` lies in a folder of session worktrees: the home's, the application data
// folder's, the configured one, or any "worktrees" folder directly inside a ".kelvane" folder.
[[nodiscard]] bool is_within_worktree_roots(std::string_view dir);

// True when `dir` lies where the user works: in an opened project's folder, the general workspace
// or a folder of session worktrees.
[[nodiscard]] bool is_where_the_user_works(const workspace::WorkspaceService& workspace,
                                           std::string_view dir);

// The body of `terminal_create`: a terminal with a working folder opens only in an opened
// project's folder, the general workspace or a worktree folder; without one (absent or empty) it
// opens unchecked.
[[nodiscard]] vintrel::Result<void, std::string>
open_terminal_in_scope(const workspace::WorkspaceService& workspace,
                       terminal::TerminalOpener& terminals, std::string_view id,
                       const std::optional<std::string>& working_dir, std::uint16_t cols,
                       std::uint16_t rows);

// A git or file-writing command of session `session_id` acts only in one of the session scope's
// roots (a folder below a root is refused). Without a session id (absent or blank) there is no
// session to hold it to: then `dir` must lie where the user works (`is_where_the_user_works`),
// never in any other folder the page names.
[[nodiscard]] vintrel::Result<void, std::string> ensure_write_dir_in_session_scope(
    const sessions::SessionService& sessions, const workspace::WorkspaceService& workspace,
    const std::optional<std::string>& session_id, std::string_view dir);

// A goal never starts in a session in plan mode.
[[nodiscard]] vintrel::Result<void, std::string>
assert_not_plan_mode(const sessions::SessionService& sessions, std::string_view working_dir,
                     std::string_view session_id);

// The browsable folders of a project and those that cannot be browsed now are the project
// search's own records.
using file_search::SearchRoot;
using file_search::UnavailableFolder;

struct BrowseRoots {
  std::vector<SearchRoot> roots;
  std::vector<UnavailableFolder> unavailable;
};

// The folders of project `project_id` in stored order, split into those that are directories now
// and those that are not; "项目不存在" for an unknown or removed project.
[[nodiscard]] vintrel::Result<BrowseRoots, std::string>
project_browse_roots(const workspace::WorkspaceService& workspace, std::string_view project_id);

// "session-" and the id with every character that is not an ASCII letter or digit replaced by
// one "-".
[[nodiscard]] std::string session_window_label(std::string_view session_id);

// Emits {"candidateId", "stage", "text"} under "session-continuity://progress" to every window;
// a failure to emit is dropped.
void emit_continuity_progress(events::EventEmitter& app, std::string_view candidate_id,
                              std::string_view stage, std::string_view text);

// Stores the signing key a token refresh brought as the free slot's (the account's own rule).
using auth::persist_refreshed_sign_key;

// The path of folder `folder_id` in the project, else the project's own path.
[[nodiscard]] std::string new_path_of(const workspace::WorkspaceInfo& project,
                                      std::string_view folder_id);

// One folder of a project and how many stored sessions work in it. JSON keys "folder_id", "path",
// "session_count".
struct ProjectFolderUsage {
  std::string folder_id;
  std::string path;
  std::uint64_t session_count = 0;
};
[[nodiscard]] vintrel::json::Json to_json(const ProjectFolderUsage& usage);

using SessionCounter =
    std::function<vintrel::Result<std::uint64_t, errors::AppError>(std::string_view folder)>;

// The folders in order with `count` of each; the first failing count fails the whole list with
// its display text, since a partial list would read as "unused" for the folders it leaves out.
[[nodiscard]] vintrel::Result<std::vector<ProjectFolderUsage>, std::string>
project_folder_usage(const std::vector<workspace::WorkspaceFolderInfo>& folders,
                     const SessionCounter& count);

}  // namespace kelvane::gui
