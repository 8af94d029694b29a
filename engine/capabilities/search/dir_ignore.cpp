/*
 * Builds the list of ignore rules for a directory and decides from it whether an entry is left
 * out. A walk calls DirIgnore::open once for its start, which reads that directory and, if asked,
 * those above it, then child for each step down. A child shares the parsed rules of its parent and
 * lengthens their prefixes, so no ancestor's file is read twice. matched goes through the levels
 * nearest first, and git_level_ marks how far the git rules reach. The later functions find the
 * global excludes file, which open loads and children inherit.
 */
#include "engine/capabilities/search/dir_ignore.h"

#include <sys/stat.h>

#include <cctype>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <system_error>

#include "engine/capabilities/pathnorm.h"
#include "engine/toolkit/text.h"

namespace vintrel::search::ignore {
namespace {

using text::ascii_iequals;

constexpr std::string_view kDotIgnore = ".ignore";
constexpr std::string_view kGitignore = ".gitignore";
constexpr std::string_view kGit = ".git";
constexpr std::string_view kGitdirPrefix = "gitdir:";

// Any failure of stat counts as absence, including a permission error or a symbolic link whose
// target is gone.
bool path_exists(const std::filesystem::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0;
}

// stat follows symbolic links, so a link to a directory passes too.
bool is_real_directory(const std::filesystem::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// A file that cannot be opened reads as empty, so callers cannot tell it from an empty one and
// treat both as holding no setting.
std::string read_small_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::ostringstream text;
  text << in.rdbuf();
  return std::move(text).str();
}

// The result is a view into the argument, so the string behind it must outlive the result. Callers
// keep the file text in a named local for this reason.
std::string_view trim(std::string_view text) {
  const std::size_t begin = text.find_first_not_of(" \t\r\n");
  if (begin == std::string_view::npos) return {};
  const std::size_t end = text.find_last_not_of(" \t\r\n");
  return text.substr(begin, end - begin + 1);
}

std::filesystem::path relative_to(const std::filesystem::path& base, std::string_view target) {
  std::filesystem::path path(target);
  return path.is_absolute() ? path : base / path;
}

// The repository directory of the work tree at `dir`: ".git" itself, or where a ".git" file
// ("gitdir: ...", as in linked worktrees and submodules) points. A linked worktree keeps its
// exclude file in the main repository, named by "commondir".
std::filesystem::path repository_dir(const std::filesystem::path& dir) {
  std::filesystem::path git = dir / kGit;
  if (!is_real_directory(git)) {
    const std::string text = read_small_file(git);
    const std::string_view line = trim(text);
    // A missing or unreadable ".git" gives an empty line and ends here too, with the plain path as
    // the answer.
    if (!line.starts_with(kGitdirPrefix)) return git;
    // A relative target is resolved against the directory that holds the ".git" file: in "/w/lib",
    // "gitdir: ../.git/modules/lib" gives "/w/lib/../.git/modules/lib".
    git = relative_to(dir, trim(line.substr(kGitdirPrefix.size())));
  }
  const std::string common = read_small_file(git / "commondir");
  if (const std::string_view target = trim(common); !target.empty()) {
    // The content of "commondir" is relative to the directory holding it, not to the work tree, so
    // the base is `git` here and not `dir`.
    return relative_to(git, target);
  }
  return git;
}

// One git config value: quotes removed, escapes resolved, an unquoted "#" or ";" ends it.
std::string config_value(std::string_view raw) {
  std::string value;
  bool quoted = false;
  // Unquoted blanks are held back until another character follows, which drops trailing ones but
  // keeps inner ones. For "a  b  # x" the two blanks after "a" are written when "b" arrives, and
  // the two after "b" are lost at the "#".
  std::size_t pending_spaces = 0;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    const char c = raw[i];
    if (c == '"') {
      quoted = !quoted;
      continue;
    }
    if (!quoted && (c == '#' || c == ';')) break;
    // This comes after the quote test and consumes two characters, so an escaped quote is added to
    // the value without switching `quoted`. A lone backslash at the very end falls through and is
    // kept as an ordinary character.
    if (c == '\\' && i + 1 < raw.size()) {
      const char next = raw[++i];
      value.append(pending_spaces, ' ');
      pending_spaces = 0;
      value += next == 'n' ? '\n' : next == 't' ? '\t' : next == 'b' ? '\b' : next;
      continue;
    }
    if (!quoted && (c == ' ' || c == '\t')) {
      if (!value.empty()) ++pending_spaces;
      continue;
    }
    value.append(pending_spaces, ' ');
    pending_spaces = 0;
    value += c;
  }
  return value;
}

std::optional<std::string> excludes_file_in(const std::filesystem::path& config,
                                            std::string_view home) {
  const std::string text = read_small_file(config);
  if (text.empty()) return std::nullopt;
  return excludes_file_from_config(text, home);
}

std::string join_prefix(std::string_view prefix, std::string_view name) {
  if (prefix.empty()) return std::string(name);
  std::string joined;
  joined.reserve(prefix.size() + 1 + name.size());
  joined.append(prefix).append("/").append(name);
  return joined;
}

}  // namespace

struct DirIgnore::Rules {
  Gitignore dot_ignore;
  Gitignore git_ignore;
  Gitignore git_exclude;
  // Set when ".git" is present and at least one git source is switched on. With all of them off,
  // ".git" does not start a work tree.
  bool has_git = false;

  // A directory with ".git" but no rules must still be kept: its level marks the top of the work
  // tree, and without it the git rules of an outer repository would reach inside.
  [[nodiscard]] bool worth_keeping() const {
    return has_git || !dot_ignore.empty() || !git_ignore.empty() || !git_exclude.empty();
  }

  // `in_work_tree` false says that no work tree begins above `dir`: its ".gitignore" then counts
  // only when `dir` is the top of one, since a work tree's git rules stop at its top. (The start
  // of a walk and the directories above it do not know this yet and pass true.)
  static std::shared_ptr<const Rules> read(const std::filesystem::path& dir, ControlFiles files,
                                           const IgnoreOptions& options, bool in_work_tree) {
    auto rules = std::make_shared<Rules>();
    rules->has_git = files.git && (options.git_ignore || options.git_exclude || options.git_global);
    if (files.dot_ignore && options.dot_ignore) {
      rules->dot_ignore = Gitignore::from_file(dir / kDotIgnore);
    }
    if (files.gitignore && options.git_ignore && (in_work_tree || files.git)) {
      rules->git_ignore = Gitignore::from_file(dir / kGitignore);
    }
    if (files.git && options.git_exclude) {
      rules->git_exclude = Gitignore::from_file(repository_dir(dir) / "info" / "exclude");
    }
    return rules;
  }
};

ControlFiles ControlFiles::probe(const std::filesystem::path& dir) {
  ControlFiles files;
  files.dot_ignore = path_exists(dir / kDotIgnore);
  files.gitignore = path_exists(dir / kGitignore);
  files.git = path_exists(dir / kGit);
  return files;
}

void ControlFiles::note(std::string_view name) {
  // The shortest control name, ".git", has four characters, so most entries of a listing are
  // turned away before the comparisons.
  if (name.size() < 4 || name.front() != '.') return;
  if (name == kGitignore) gitignore = true;
  if (name == kDotIgnore) dot_ignore = true;
  if (name == kGit) git = true;
}

std::shared_ptr<const DirIgnore> DirIgnore::open(const std::filesystem::path& dir,
                                                 ControlFiles files, const IgnoreOptions& options) {
  std::shared_ptr<DirIgnore> result(new DirIgnore(options));
  if (auto own = Rules::read(dir, files, options, /*in_work_tree=*/true); own->worth_keeping()) {
    result->levels_.push_back({std::move(own), {}});
  }
  if (options.parents) {
    std::error_code error;
    // Symbolic links are resolved first, so the parents visited are those of the real location. If
    // that fails, the walk goes on without rules from above.
    const std::filesystem::path canonical = std::filesystem::canonical(dir, error);
    if (!error) {
      std::string prefix;
      std::filesystem::path current = canonical;
      // Climbs to the file system root, which is read as well. From "/repo/src/lib" the levels get
      // the prefixes "lib" for "/repo/src", "src/lib" for "/repo" and "repo/src/lib" for "/".
      // Appending in this order keeps levels_ nearest first, as matched requires.
      while (current.has_relative_path()) {
        const std::string name = current.filename().native();
        prefix = prefix.empty() ? name : name + "/" + prefix;
        current = current.parent_path();
        auto rules = Rules::read(current, ControlFiles::probe(current), options,
                                 /*in_work_tree=*/true);
        if (rules->worth_keeping()) result->levels_.push_back({std::move(rules), prefix});
      }
    }
  }
  // The first hit is the innermost work tree. Levels beyond it stay in the list because their
  // ".ignore" files still count.
  for (std::size_t i = 0; i < result->levels_.size(); ++i) {
    if (result->levels_[i].rules->has_git) {
      result->git_level_ = static_cast<int>(i);
      break;
    }
  }
  // Read even outside a work tree: a repository may begin further down.
  if (options.git_global) {
    if (const auto file = global_excludes_file()) {
      auto global = std::make_shared<const Gitignore>(Gitignore::from_file(*file));
      if (!global->empty()) result->global_ = std::move(global);
    }
  }
  return result;
}

std::shared_ptr<const DirIgnore> DirIgnore::child(std::string_view name,
                                                  const std::filesystem::path& dir,
                                                  ControlFiles files) const {
  std::shared_ptr<DirIgnore> result(new DirIgnore(options_));
  auto own = Rules::read(dir, files, options_, in_git_work_tree());
  const bool keep_own = own->worth_keeping();
  result->levels_.reserve(levels_.size() + (keep_own ? 1 : 0));
  if (keep_own) result->levels_.push_back({std::move(own), {}});
  for (const Level& level : levels_) {
    // The parsed rules are shared, and just the path down from their directory grows: going into
    // "lib" turns an empty prefix into "lib" and "src" into "src/lib".
    result->levels_.push_back({level.rules, join_prefix(level.prefix, name)});
  }
  // A ".git" in this directory starts a nested work tree, so the index becomes 0 and the outer git
  // rules drop out of reach. Otherwise the inherited index must move by one if an own level was
  // put in front: 1 becomes 2.
  if (keep_own && result->levels_.front().rules->has_git) {
    result->git_level_ = 0;
  } else if (git_level_ >= 0) {
    result->git_level_ = git_level_ + (keep_own ? 1 : 0);
  }
  result->global_ = global_;
  return result;
}

Match DirIgnore::matched(std::string_view name, bool is_dir) const {
  // Asked for every entry of a walk, most below a level with anchored rules: one buffer per
  // thread keeps the joined paths from costing an allocation each.
  thread_local std::string scratch;
  const auto check = [&](const Gitignore& rules, const Level& level) {
    if (rules.empty()) return Match::None;
    if (level.prefix.empty() || !rules.needs_full_path()) return rules.matched(name, is_dir);
    // Anchored rules are written relative to the directory of their file. For a level with prefix
    // "src/lib", the entry "gen.o" is matched as "src/lib/gen.o".
    scratch.assign(level.prefix).append("/").append(name);
    return rules.matched(scratch, is_dir);
  };

  Match decision = Match::None;
  if (options_.dot_ignore) {
    for (const Level& level : levels_) {
      decision = check(level.rules->dot_ignore, level);
      // Any decision ends the search, a keeping "!" rule as much as an ignoring one, so a nearer
      // file can overrule a farther one.
      if (decision != Match::None) break;
    }
  }
  if (decision == Match::None && git_level_ >= 0) {
    const Level& top = levels_[static_cast<std::size_t>(git_level_)];
    if (options_.git_ignore) {
      // The bound is inclusive, since the top of the work tree contributes its own ".gitignore".
      for (int i = 0; i <= git_level_ && decision == Match::None; ++i) {
        const Level& level = levels_[static_cast<std::size_t>(i)];
        decision = check(level.rules->git_ignore, level);
      }
    }
    if (decision == Match::None) decision = check(top.rules->git_exclude, top);
    // The global file belongs to no directory, so its paths are taken from the top of the work
    // tree, like those of the exclude file.
    if (decision == Match::None && global_) decision = check(*global_, top);
  }
  // This must stay last: a "!" rule has already produced a decision by now and so saves a hidden
  // name.
  if (decision == Match::None && options_.hidden && name.starts_with('.')) return Match::Ignore;
  return decision;
}

bool is_ignored(const std::filesystem::path& root, std::string_view relative, bool is_dir,
                const IgnoreOptions& options) {
  auto rules = DirIgnore::open(root, ControlFiles::probe(root), options);
  std::filesystem::path dir = root;
  // For "a/b/c.txt", "a" and "b" are tested as directories and entered, then "c.txt" is tested
  // with the caller's `is_dir`. Empty parts, as in "a//b", are skipped, and an empty path is not
  // ignored.
  while (!relative.empty()) {
    const std::size_t slash = relative.find('/');
    const std::string_view name = relative.substr(0, slash);
    if (slash == std::string_view::npos) return rules->matched(name, is_dir) == Match::Ignore;
    relative.remove_prefix(slash + 1);
    if (name.empty()) continue;
    // Returning here gives the effect of pruning: rules inside an ignored directory are not even
    // read.
    if (rules->matched(name, true) == Match::Ignore) return true;
    dir /= name;
    rules = rules->child(name, dir, ControlFiles::probe(dir));
  }
  return false;
}

std::optional<std::string> excludes_file_from_config(std::string_view text, std::string_view home) {
  std::optional<std::string> found;
  bool in_core = false;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = trim(text.substr(0, end));
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (line.starts_with('[')) {
      const std::size_t close = line.find(']');
      if (close == std::string_view::npos) continue;
      // The whole text between the brackets is compared, so a header with a subsection, such as
      // [core "x"], does not count as core.
      in_core = ascii_iequals(trim(line.substr(1, close - 1)), "core");
      // A setting may follow the header on the same line, so the rest of the line is parsed as
      // well.
      line = trim(line.substr(close + 1));
    }
    if (!in_core || line.empty() || line.front() == '#' || line.front() == ';') continue;
    const std::size_t equals = line.find('=');
    if (equals == std::string_view::npos) continue;
    if (!ascii_iequals(trim(line.substr(0, equals)), "excludesfile")) continue;
    std::string value = config_value(line.substr(equals + 1));
    // substr(1) keeps the slash: with home "/home/u", "~/x" becomes "/home/u/x". Without a home
    // the value stays as written.
    if (value.starts_with("~/") && !home.empty()) value = std::string(home) + value.substr(1);
    found = std::move(value);
  }
  // This is tested after the loop, so a last empty value cancels an earlier path rather than
  // letting it stand.
  if (found && found->empty()) return std::nullopt;
  return found;
}

namespace {

// "$XDG_CONFIG_HOME", else "~/.config".
std::optional<std::filesystem::path> xdg_config_home(
    const std::optional<std::filesystem::path>& home) {
  // A variable that is set but empty is treated as unset.
  if (const char* value = std::getenv("XDG_CONFIG_HOME"); value != nullptr && *value != '\0') {
    return std::filesystem::path(value);
  }
  if (home) return *home / ".config";
  return std::nullopt;
}

}  // namespace

std::optional<std::filesystem::path> global_excludes_file() {
  const std::optional<std::filesystem::path> home = capabilities::pathnorm::home_dir_from_env();
  const std::string home_text = home ? home->native() : std::string();
  const std::optional<std::filesystem::path> xdg = xdg_config_home(home);
  if (home) {
    // A config file that lacks the setting gives no value, so the search moves on to the next
    // place.
    if (auto file = excludes_file_in(*home / ".gitconfig", home_text)) return *file;
  }
  if (xdg) {
    if (auto file = excludes_file_in(*xdg / "git" / "config", home_text)) return *file;
  }
  return default_excludes_file();
}

// The path is built without checking that the file exists.
std::optional<std::filesystem::path> default_excludes_file() {
  const std::optional<std::filesystem::path> xdg =
      xdg_config_home(capabilities::pathnorm::home_dir_from_env());
  if (xdg) return *xdg / "git" / "ignore";
  return std::nullopt;
}

std::optional<std::filesystem::path> expand_home(std::string_view path) {
  // A bare "~" or a "~user/" form does not match and is returned unchanged.
  if (!path.starts_with("~/")) return std::filesystem::path(path);
  const std::optional<std::filesystem::path> home = capabilities::pathnorm::home_dir_from_env();
  if (!home) return std::nullopt;
  // The strings are joined as text because the remainder begins with "/": the path operator would
  // take it as absolute and discard the home directory.
  return std::filesystem::path(home->native() + std::string(path.substr(1)));
}

}  // namespace vintrel::search::ignore
