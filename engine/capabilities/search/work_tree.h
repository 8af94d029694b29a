// The files of a git work tree as git lists them, found by the walk of walker.h instead of by git.
//
// The walk keeps what git's own listing of a work tree keeps: hidden names, every symbolic link
// (as a file, its target never looked at), the ".gitignore" files, the repository's exclude file
// and the global excludes file, but not ".ignore" files; ".git" is left out. What the walk cannot
// tell by itself is which folders git treats as other repositories: it reports every ".git" entry
// below the top (`repository_marks`), and a caller that knows the index's submodules decides.
//
//   const work_tree::Listing listed = work_tree::list("/repo/");
//   for (std::string_view file : listed.files.views()) ...  // "src/main.c"
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "engine/capabilities/search/path_list.h"

namespace vintrel::search::work_tree {

struct Listing {
  PathList files;                             // relative to the work tree, in walk order
  std::vector<std::string> repository_marks;  // the relative paths of ".git" entries below the top
};

// Every file of the work tree `top` (its path ending with "/") that the ignore rules keep, on all
// threads. The files of submodules and of other repositories inside it are listed too.
[[nodiscard]] Listing list(const std::string& top);

// True when `holds` is true of a folder on the way to `relative` ("a/b/c.txt": "a" or "a/b").
template <class Holds>
[[nodiscard]] bool any_folder_of(std::string_view relative, Holds holds) {
  for (std::size_t slash = relative.find('/'); slash != std::string_view::npos;
       slash = relative.find('/', slash + 1)) {
    if (holds(relative.substr(0, slash))) return true;
  }
  return false;
}

// True when a folder on the way to `relative` is one of `gitlinks`: the file belongs to a
// submodule.
[[nodiscard]] bool inside_any(const std::unordered_set<std::string_view>& gitlinks,
                              std::string_view relative);

}  // namespace vintrel::search::work_tree
