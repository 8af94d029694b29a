// The ignore rules in force inside one directory of a walk: the directory's own ".ignore" and
// ".gitignore", those of the directories above it, the repository's ".git/info/exclude" and the
// global git excludes file, plus the rule that hidden names (beginning with ".") are left out.
//
//   auto top = DirIgnore::open("/repo/src", ControlFiles::probe("/repo/src"), {});
//   auto lib = top->child("lib", "/repo/src/lib", ControlFiles::probe("/repo/src/lib"));
//   if (lib->matched("gen.o", /*is_dir=*/false) == Match::Ignore) skip();
//
// Precedence, highest first: ".ignore" files (the nearest directory's match wins), ".gitignore"
// files (likewise), ".git/info/exclude", the global excludes file. The git sources count only
// inside a git work tree, and only up to its top: a nested repository does not see the ignore files
// of the one around it. An explicit "!" rule keeps a hidden name. A directory that is ignored is
// pruned by the walk, so nothing below it is ever matched (as in git, a file in an excluded
// directory cannot be re-included).
//
// Values are immutable and shared: a walk keeps one per directory on its path and hands them across
// threads.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/capabilities/search/ignore.h"

namespace vintrel::search::ignore {

// Which sources of rules are honoured. All on is the behaviour of the code-search tools.
struct IgnoreOptions {
  bool hidden = true;       // names beginning with "." are ignored unless a rule keeps them
  bool dot_ignore = true;   // ".ignore" files
  bool git_ignore = true;   // ".gitignore" files
  bool git_exclude = true;  // ".git/info/exclude" of the work tree
  bool git_global = true;   // the global excludes file (see `global_excludes_file`)
  bool parents = true;      // ignore files of the directories above the starting one
};

// Which control files a directory holds. A walk that has just listed the directory knows this
// already and saves the look-ups; otherwise `probe` asks the file system.
struct ControlFiles {
  bool dot_ignore = false;  // ".ignore"
  bool gitignore = false;   // ".gitignore"
  bool git = false;         // ".git": a repository, or a file pointing to one (worktrees)

  [[nodiscard]] static ControlFiles probe(const std::filesystem::path& dir);

  // Records `name`, an entry of the directory, when it is one of the control files.
  void note(std::string_view name);
};

class DirIgnore {
 public:
  // The rules in force in `dir`, the directory a walk starts from. With `parents` on, the ignore
  // files of the directories above its canonical path count too, as does being inside a work tree
  // that begins above it.
  [[nodiscard]] static std::shared_ptr<const DirIgnore>
  open(const std::filesystem::path& dir, ControlFiles files, const IgnoreOptions& options);

  // The rules in force in `dir`, the subdirectory `name` of this directory.
  [[nodiscard]] std::shared_ptr<const DirIgnore>
  child(std::string_view name, const std::filesystem::path& dir, ControlFiles files) const;

  // The decision for the entry `name` of this directory. Match::Ignore means leave it out (for a
  // directory: with everything below it).
  [[nodiscard]] Match matched(std::string_view name, bool is_dir) const;

  // True when this directory lies in a git work tree (git rules apply).
  [[nodiscard]] bool in_git_work_tree() const { return git_level_ >= 0; }

  // The rules read from one directory.
  struct Rules;

 private:
  struct Level {
    std::shared_ptr<const Rules> rules;
    std::string prefix;  // from the level's directory down to this one; empty for this one
  };

  explicit DirIgnore(const IgnoreOptions& options) : options_(options) {}

  IgnoreOptions options_;
  std::vector<Level> levels_;  // nearest directory first; levels without rules are left out
  std::shared_ptr<const Gitignore> global_;
  int git_level_ = -1;  // index in levels_ of the work tree's top, -1 outside any work tree
};

// True when `relative` ("a/b/c.txt") below `root` is left out by the rules of `options`: some
// directory on its way is ignored, or the path itself is. This is the question a walk from `root`
// answers by pruning; it reads the ignore files on the way.
[[nodiscard]] bool is_ignored(const std::filesystem::path& root, std::string_view relative,
                              bool is_dir, const IgnoreOptions& options);

// The global excludes file git would read: `core.excludesFile` from "~/.gitconfig", else from the
// XDG git config ("$XDG_CONFIG_HOME/git/config" or "~/.config/git/config"), else
// "$XDG_CONFIG_HOME/git/ignore" or "~/.config/git/ignore". None when nothing can be found for want
// of a home directory.
[[nodiscard]] std::optional<std::filesystem::path> global_excludes_file();

// The excludes file git reads when no `core.excludesFile` is set:
// "$XDG_CONFIG_HOME/git/ignore" or "~/.config/git/ignore".
[[nodiscard]] std::optional<std::filesystem::path> default_excludes_file();

// `path` with a leading "~/" taken as the home directory, as git reads a path setting; none when
// it has one and there is no home directory.
[[nodiscard]] std::optional<std::filesystem::path> expand_home(std::string_view path);

// The value of `core.excludesFile` in the git config text `text`, "~/" expanded against `home`;
// the last one wins, as in git.
[[nodiscard]] std::optional<std::string> excludes_file_from_config(std::string_view text,
                                                                   std::string_view home);

}  // namespace vintrel::search::ignore
