// ProjectScope: the folders one session's agent works in, resolved from the project registry.
//
// A scope names the session's task root (its working directory), the folder its worktree was made
// from (`source_dir`), and the accessible roots: the task root first, then the project's other
// folders in stored order, each with its availability and whether it lies in a git repository.
// It is a value computed anew on demand (`WorkspaceService::resolve_scope`), never stored and
// never cached; it holds copies, no reference to the registry. Before every turn the agent
// runtime resolves the scope again and reuses a running agent only while `fingerprint()` is
// unchanged; writes on behalf of a session require their folder to be one of the roots
// (`contains_root`).
//
//   const ProjectScope scope =
//       service.resolve_scope(session.project_id, session.working_dir, session.group_dir);
//   if (scope.fingerprint() != running.fingerprint) rebuild_agent(scope);
//   if (!scope.contains_root(target_dir)) return refuse();
//   for (const ProjectRoot& root : scope.accessible_roots) list(root.path, root.available);
//
// What later readers rely on:
// - `task_root` and every root's `path` are `normalize_path_for_store` forms as UTF-8 text
//   (ill-formed bytes replaced by U+FFFD); a folder that does not exist keeps its trimmed text.
// - `accessible_roots` is never empty and its first entry is the task root (`is_task_root`).
// - `available` and `is_git_repo` were true at resolution time only; they do not enter the
//   fingerprint, so a folder that goes missing does not rebuild a running agent, while a new
//   revision, another folder list or another project does.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/workspace/project_store.h"
#include "engine/toolkit/json_fwd.h"

namespace kelvane::workspace {

// One folder a session may reach. JSON keys in the order of the fields.
struct ProjectRoot {
  std::string folder_id;  // the project folder's id; empty when it matches no project folder
  std::string path;
  std::string name;        // the folder's stored name, else `folder_name_from_path` of `path`
  bool available = false;  // `workspace_path_is_accessible` of `path`
  bool is_task_root = false;
  bool is_git_repo = false;  // available and inside a repository (`root_is_git_repo`)

  friend bool operator==(const ProjectRoot&, const ProjectRoot&) = default;
};

// JSON keys in the order of the fields; an absent `source_dir` is null.
struct ProjectScope {
  std::string project_id;  // empty for a scope without project
  std::string task_root;
  std::optional<std::string> source_dir{};  // for a worktree session, the folder it copies
  std::vector<ProjectRoot> accessible_roots{};
  std::uint64_t revision = 0;  // the project's revision when resolved; 0 without project
  // The session's anchor folder (`source_dir` when given, else `task_root`) is none of the
  // project's folders; always false without project.
  bool task_root_detached = false;

  // The scope without project: one root at `task_root`, which, like `source_dir`, must already
  // be normalised.
  [[nodiscard]] static ProjectScope single(std::string task_root,
                                           std::optional<std::string> source_dir);

  // "{project_id}#{revision}#{root paths joined with "|"}", for instance "p1#3#/a|/b", or
  // "#0#/a" without project.
  [[nodiscard]] std::string fingerprint() const;

  // True when `path`, resolved now, is exactly one of the accessible roots, each resolved anew at
  // this call: a folder below a root is not a root, a blank path is none, and a path that reaches
  // a root through a symbolic link is that root.
  [[nodiscard]] bool contains_root(std::string_view path) const;

  friend bool operator==(const ProjectScope&, const ProjectScope&) = default;
};

// The scope of a session of `project` whose normalised working directory is `task_root` and whose
// normalised group folder is `source_dir` (none, or empty, without one). Tests the availability
// and the repository of every root on disk now.
[[nodiscard]] ProjectScope scope_in_project(const StoredWorkspaceProject& project,
                                            std::string task_root,
                                            std::optional<std::string> source_dir);

[[nodiscard]] vintrel::json::Json to_json(const ProjectRoot& root);
[[nodiscard]] vintrel::json::Json to_json(const ProjectScope& scope);

}  // namespace kelvane::workspace
