/*
 * Builds the scope value from a stored project, or from a bare folder when there is none, and
 * answers questions about it. Both builders send each folder through `root_at`, which tests the
 * disk and turns the path into UTF-8 text, and both put the task root in first. Comparisons with
 * the project's folders use the paths as handed in, so conversion to text comes after them.
 * `fingerprint` and `to_json` read just the finished value, while `contains_root` goes back to the
 * disk.
 */
#include "app/workspace/project_scope.h"

#include <algorithm>
#include <utility>

#include "app/workspace/folder_rules.h"
#include "app/workspace/git_identity.h"
#include "app/workspace/store_paths.h"
#include "engine/toolkit/json.h"
#include "engine/toolkit/utf8.h"

namespace kelvane::workspace {
namespace {

namespace utf8 = vintrel::utf8;
using vintrel::json::Json;
using vintrel::json::or_null;

constexpr std::string_view kFingerprintSeparator = "#";
constexpr std::string_view kRootSeparator = "|";

// The disk tests of one root: the repository search only runs on a folder that is there.
ProjectRoot root_at(std::string folder_id, const std::string& path, std::string name,
                    bool is_task_root) {
  // Both disk tests take `path` as it was given, not the decoded text stored below: a name with
  // ill-formed bytes would, once they are replaced, name another folder.
  const bool available = workspace_path_is_accessible(path);
  return ProjectRoot{
      .folder_id = std::move(folder_id),
      .path = utf8::decode_lossy(path),
      .name = std::move(name),
      .available = available,
      .is_task_root = is_task_root,
      .is_git_repo = available && root_is_git_repo(path),
  };
}

// Compares the text exactly, so `path` has to be in the same normalised form as the stored folder
// paths.
bool has_folder_at(const StoredWorkspaceProject& project, std::string_view path) {
  return std::any_of(project.folders.begin(), project.folders.end(),
                     [&](const StoredWorkspaceFolder& folder) { return folder.path == path; });
}

}  // namespace

ProjectScope ProjectScope::single(std::string task_root, std::optional<std::string> source_dir) {
  ProjectScope scope;
  scope.accessible_roots.push_back(root_at({}, task_root, folder_name_from_path(task_root), true));
  scope.task_root = utf8::decode_lossy(task_root);
  if (source_dir) scope.source_dir = utf8::decode_lossy(*source_dir);
  return scope;
}

std::string ProjectScope::fingerprint() const {
  std::string text = utf8::decode_lossy(project_id);
  text += kFingerprintSeparator;
  text += std::to_string(revision);
  text += kFingerprintSeparator;
  // Roots enter in list order, so the same folders in another order give another fingerprint. Root
  // names are not part of it.
  for (std::size_t i = 0; i < accessible_roots.size(); ++i) {
    if (i > 0) text += kRootSeparator;
    text += utf8::decode_lossy(accessible_roots[i].path);
  }
  return text;
}

bool ProjectScope::contains_root(std::string_view path) const {
  const std::string wanted = comparable_path(path);
  // An empty comparable form stands for no folder. It is refused here and again for each root
  // below, so that two empty forms cannot count as a match.
  if (wanted.empty()) return false;
  // Each root is resolved again: a link or a folder may have changed since the scope was made,
  // and the answer must hold for the disk as it is now.
  return std::any_of(accessible_roots.begin(), accessible_roots.end(), [&](const ProjectRoot& r) {
    const std::string root = comparable_path(r.path);
    return !root.empty() && same_components(root, wanted);
  });
}

ProjectScope scope_in_project(const StoredWorkspaceProject& project, std::string task_root,
                              std::optional<std::string> source_dir) {
  // An empty text means no source folder. Left in place, it would be looked up as a project folder
  // further down, making the scope detached, and would be written as "" instead of null.
  if (source_dir && source_dir->empty()) source_dir.reset();
  ProjectScope scope;
  scope.project_id = project.id;
  scope.revision = project.revision;

  const auto matched =
      std::find_if(project.folders.begin(), project.folders.end(),
                   [&](const StoredWorkspaceFolder& folder) { return folder.path == task_root; });
  if (matched != project.folders.end()) {
    // A task root that is a project folder keeps its stored id and name; any other, such as a
    // worktree, gets an empty id and a name taken from its path.
    scope.accessible_roots.push_back(root_at(matched->id, task_root, matched->name, true));
  } else {
    scope.accessible_roots.push_back(
        root_at({}, task_root, folder_name_from_path(task_root), true));
  }
  // With folders /a, /b and /c, task root /w and source folder /b, the roots become /w, /a, /c.
  for (const StoredWorkspaceFolder& folder : project.folders) {
    // The task root is listed once, first; the folder a worktree copies is replaced by the
    // worktree, so the agent never edits both copies.
    if (folder.path == task_root) continue;
    if (source_dir && folder.path == *source_dir) continue;
    scope.accessible_roots.push_back(root_at(folder.id, folder.path, folder.name, false));
  }
  // With a source folder, that folder decides alone: a worktree /w copied from the project folder
  // /b is not detached, although /w itself matches nothing.
  scope.task_root_detached =
      source_dir ? !has_folder_at(project, *source_dir) : matched == project.folders.end();
  scope.task_root = utf8::decode_lossy(task_root);
  if (source_dir) scope.source_dir = utf8::decode_lossy(*source_dir);
  return scope;
}

Json to_json(const ProjectRoot& root) {
  Json object = Json::object();
  object["folder_id"] = root.folder_id;
  object["path"] = root.path;
  object["name"] = root.name;
  object["available"] = root.available;
  object["is_task_root"] = root.is_task_root;
  object["is_git_repo"] = root.is_git_repo;
  return object;
}

Json to_json(const ProjectScope& scope) {
  Json roots = Json::array();
  for (const ProjectRoot& root : scope.accessible_roots) roots.push_back(to_json(root));
  Json object = Json::object();
  object["project_id"] = scope.project_id;
  object["task_root"] = scope.task_root;
  // The key is written even without a source folder, so readers find the same set of keys in each
  // scope.
  object["source_dir"] = or_null(scope.source_dir);
  object["accessible_roots"] = std::move(roots);
  object["revision"] = scope.revision;
  object["task_root_detached"] = scope.task_root_detached;
  return object;
}

}  // namespace kelvane::workspace
