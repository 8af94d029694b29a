/*
 * Walks a work tree under git's ignore rules and sorts what it reports into files and nested
 * ".git" marks, which a caller can turn into the folder set that the lookup below tests paths
 * against.
 */
#include "engine/capabilities/search/work_tree.h"

#include "engine/capabilities/search/walker.h"
#include "engine/toolkit/cancel.h"

namespace vintrel::search::work_tree {

Listing list(const std::string& top) {
  walker::WalkOptions options;
  options.ignore.hidden = false;
  options.ignore.dot_ignore = false;
  // Pruned directories are still reported, so the visitor sees a nested ".git" without the walk
  // entering it.
  options.skip_dir = [](std::string_view name) {
    return name == ".git";
  };
  options.any_link = true;
  options.threads = walker::default_threads();
  Listing listed;
  walker::walk_entries(top, options, CancellationToken::never(),
                       [&](std::string_view path, walker::EntryKind kind) {
                         // Relies on the ending "/" of `top`: "/repo/src/main.c" less the 6
                         // characters of "/repo/" gives "src/main.c".
                         const std::string_view relative = path.substr(top.size());
                         // Tested before the kind, since ".git" can also be a file, as in
                         // submodules.
                         if (relative == ".git" || relative.ends_with("/.git")) {
                           if (relative != ".git") listed.repository_marks.emplace_back(relative);
                         } else if (kind == walker::EntryKind::File) {
                           listed.files.push_back(relative);
                         }
                         return true;
                       });
  return listed;
}

bool inside_any(const std::unordered_set<std::string_view>& gitlinks, std::string_view relative) {
  if (gitlinks.empty()) return false;
  return any_folder_of(relative,
                       [&](std::string_view folder) { return gitlinks.contains(folder); });
}

}  // namespace vintrel::search::work_tree
