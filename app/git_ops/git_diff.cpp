#include "app/git_ops/git_diff.h"

#include <git2.h>

#include <algorithm>
#include <array>
#include <memory>
#include <utility>
#include <variant>

#include "app/git_ops/libgit2.h"
#include "app/git_ops/repository.h"
#include "app/git_ops/workspace_files.h"
#include "app/git_ops/workspace_path.h"
#include "engine/toolkit/text.h"
#include "engine/toolkit/utf8.h"

namespace kelvane::git_ops {
namespace {

using errors::AppError;
using vintrel::Err;
using vintrel::Result;

constexpr std::array<std::string_view, 71> kBinaryExtensions = {
    "zip",  "tar",  "gz",     "tgz",     "bz2",  "tbz2", "xz",   "txz",  "7z",   "rar",   "zst",
    "exe",  "dll",  "so",     "dylib",   "a",    "lib",  "o",    "obj",  "wasm", "class", "jar",
    "war",  "pyc",  "pyo",    "doc",     "docx", "xls",  "xlsx", "ppt",  "pptx", "odt",   "ods",
    "odp",  "png",  "jpg",    "jpeg",    "gif",  "bmp",  "webp", "tiff", "tif",  "ico",   "heic",
    "heif", "avif", "mp3",    "mp4",     "wav",  "flac", "ogg",  "opus", "m4a",  "aac",   "avi",
    "mov",  "mkv",  "webm",   "wmv",     "flv",  "mpg",  "mpeg", "bin",  "dat",  "iso",   "img",
    "dmg",  "db",   "sqlite", "sqlite3", "pdf"};

constexpr std::string_view kBinaryFilesLine = "Binary files ";
constexpr std::string_view kDifferWord = " differ";
constexpr std::string_view kCreatedKind = "created";

struct FreePatch {
  void operator()(git_patch* patch) const { ::git_patch_free(patch); }
};
using Patch = std::unique_ptr<git_patch, FreePatch>;

// The head of a text handed over in pieces, kept just long enough to cut the whole text at the
// limit: a character that starts below the limit ends within three bytes past it, so nothing
// after those bytes can reach the cut text, whatever the pieces hold.
class TextHead {
 public:
  void append(std::string_view piece) {
    total_ += piece.size();
    if (kept_.size() < kKeptBytes) kept_.append(piece.substr(0, kKeptBytes - kept_.size()));
  }

  // The text decoded with invalid UTF-8 replaced and cut to the limit; whether it was cut.
  [[nodiscard]] std::pair<std::string, bool> cut() const {
    std::string text = vintrel::utf8::decode_lossy(kept_);
    // A replaced byte grows into three, so the decoded text may pass the limit when the bytes
    // did not.
    const bool truncated = total_ > kDiffTextLimitBytes || text.size() > kDiffTextLimitBytes;
    if (truncated) text.resize(vintrel::utf8::floor_char_boundary(text, kDiffTextLimitBytes));
    return {std::move(text), truncated};
  }

 private:
  static constexpr std::size_t kKeptBytes = kDiffTextLimitBytes + 3;
  std::string kept_;
  std::size_t total_ = 0;
};

// Watches a patch text go by for a line that begins with "Binary files " and holds " differ",
// the line libgit2 prints in place of the hunks of a file it finds binary.
class BinaryLineWatch {
 public:
  void feed(std::string_view piece) {
    for (const char c : piece) {
      if (found_) return;
      if (c == '\n') {
        matched_ = 0;
        tail_.clear();
        continue;
      }
      if (matched_ < kBinaryFilesLine.size()) {
        // A mismatch rules the line out until its end.
        matched_ = kBinaryFilesLine[matched_] == c ? matched_ + 1 : kRuledOut;
        continue;
      }
      if (matched_ == kRuledOut) continue;
      tail_.push_back(c);
      if (tail_.size() > kDifferWord.size()) tail_.erase(tail_.begin());
      if (tail_ == kDifferWord) found_ = true;
    }
  }

  [[nodiscard]] bool found() const { return found_; }

 private:
  static constexpr std::size_t kRuledOut = static_cast<std::size_t>(-1);
  std::size_t matched_ = 0;  // bytes of "Binary files " the current line began with
  std::string tail_;         // the last bytes of a line that began with it
  bool found_ = false;
};

// Counts lines as the change view does: each "\n" ends one, and a last piece without one is one
// more.
class LineCount {
 public:
  void feed(std::string_view piece) {
    if (piece.empty()) return;
    lines_ += static_cast<std::uint32_t>(std::count(piece.begin(), piece.end(), '\n'));
    open_line_ = piece.back() != '\n';
  }
  [[nodiscard]] std::uint32_t lines() const { return lines_ + (open_line_ ? 1 : 0); }

 private:
  std::uint32_t lines_ = 0;
  bool open_line_ = false;
};

struct PatchText {
  TextHead head;
  BinaryLineWatch binary;
};

// Prints one line as `git_patch_to_buf` does: the origin character before a content line, the
// content as it is.
int print_line(const git_diff_delta*, const git_diff_hunk*, const git_diff_line* line,
               void* payload) {
  auto* text = static_cast<PatchText*>(payload);
  if (line->origin == GIT_DIFF_LINE_ADDITION || line->origin == GIT_DIFF_LINE_DELETION ||
      line->origin == GIT_DIFF_LINE_CONTEXT) {
    const std::string_view origin(&line->origin, 1);
    text->head.append(origin);
    text->binary.feed(origin);
  }
  const std::string_view content(line->content, line->content_len);
  text->head.append(content);
  text->binary.feed(content);
  return 0;
}

FileStatus status_of(git_delta_t status) {
  switch (status) {
  case GIT_DELTA_ADDED: return FileStatus::added;
  case GIT_DELTA_DELETED: return FileStatus::deleted;
  case GIT_DELTA_MODIFIED: return FileStatus::modified;
  case GIT_DELTA_RENAMED: return FileStatus::renamed;
  case GIT_DELTA_UNTRACKED: return FileStatus::untracked;
  case GIT_DELTA_TYPECHANGE: return FileStatus::typechange;
  default: return FileStatus::other;
  }
}

std::string path_text(const char* path) {
  return path == nullptr ? std::string() : vintrel::utf8::decode_lossy(path);
}

Result<FileDiff, AppError> file_diff(git_diff* diff, std::size_t index,
                                     const git_diff_delta& delta) {
  FileDiff file;
  file.status = status_of(delta.status);
  file.path = path_text(delta.new_file.path != nullptr ? delta.new_file.path : delta.old_file.path);
  if (delta.status == GIT_DELTA_RENAMED && delta.old_file.path != nullptr) {
    file.old_path = path_text(delta.old_file.path);
  }
  if ((delta.flags & GIT_DIFF_FLAG_BINARY) != 0 || is_binary_path(file.path)) {
    file.binary = true;
    return file;
  }

  git_patch* made = nullptr;
  if (const int code = ::git_patch_from_diff(&made, diff, index); code != 0) {
    return Err(library_error(code));
  }
  if (made == nullptr) return file;
  const Patch patch(made);
  std::size_t additions = 0;
  std::size_t deletions = 0;
  if (const int code = ::git_patch_line_stats(nullptr, &additions, &deletions, patch.get());
      code != 0) {
    return Err(library_error(code));
  }
  file.added = static_cast<std::uint32_t>(additions);
  file.removed = static_cast<std::uint32_t>(deletions);

  // Printed piece by piece rather than into one buffer: the patch of a huge file would be a
  // second copy of it, of which the view keeps only the head.
  PatchText text;
  if (const int code = ::git_patch_print(patch.get(), print_line, &text); code != 0) {
    return Err(library_error(code));
  }
  if (text.binary.found()) {
    file.binary = true;
    return file;
  }
  std::tie(file.diff_text, file.truncated) = text.head.cut();
  return file;
}

// A session file as the change view lists it when git has no delta for it: its own text. None
// when it cannot be read, or when a link takes it out of the workspace.
std::optional<FileDiff> session_file_diff(std::string_view workspace, std::string_view relative,
                                          std::string_view kind) {
  FileDiff file;
  file.path = std::string(relative);
  file.status = kind == kCreatedKind ? FileStatus::added : FileStatus::modified;
  if (is_binary_path(relative)) {
    file.binary = true;
    return file;
  }
  const std::optional<std::filesystem::path> target = resolve_in_workspace(workspace, relative);
  if (!target) return std::nullopt;

  TextHead head;
  LineCount lines;
  std::size_t sniffed = 0;
  bool zero_byte = false;
  const auto read = read_file_blocks(*target, [&](std::string_view block) {
    if (sniffed < kBinarySniffBytes) {
      const std::string_view window = block.substr(0, kBinarySniffBytes - sniffed);
      zero_byte = window.find('\0') != std::string_view::npos;
      sniffed += window.size();
      if (zero_byte) return false;
    }
    head.append(block);
    lines.feed(block);
    return true;
  });
  if (!read) return std::nullopt;
  if (zero_byte) {
    file.binary = true;
    return file;
  }
  // Replacing invalid bytes never touches a line feed, so the lines counted in the raw bytes are
  // those of the decoded text.
  file.added = lines.lines();
  std::tie(file.diff_text, file.truncated) = head.cut();
  return file;
}

void append_session_files(std::string_view workspace, std::span<const SessionFile> session_files,
                          std::vector<FileDiff>& files) {
  for (const SessionFile& session_file : session_files) {
    const std::string_view relative = vintrel::utf8::trim(session_file.rel_path);
    if (!is_safe_relative_path(relative)) continue;
    const bool listed = std::any_of(files.begin(), files.end(),
                                    [&](const FileDiff& file) { return file.path == relative; });
    if (listed) continue;
    if (auto entry = session_file_diff(workspace, relative, session_file.kind)) {
      files.push_back(std::move(*entry));
    }
  }
}

// The tree a branch or HEAD points at, through tags and commits.
Result<Tree, AppError> reference_tree(git_reference* reference) {
  git_object* peeled = nullptr;
  if (const int code = ::git_reference_peel(&peeled, reference, GIT_OBJECT_TREE); code != 0) {
    return Err(library_error(code));
  }
  return Tree(reinterpret_cast<git_tree*>(peeled));
}

// HEAD's tree; none when HEAD cannot be resolved (an unborn branch). A resolved HEAD that does
// not peel to a tree is an error.
Result<Tree, AppError> head_tree(git_repository* repository) {
  git_reference* found = nullptr;
  if (::git_repository_head(&found, repository) != 0) return Tree();
  const Reference head(found);
  return reference_tree(head.get());
}

Result<Tree, AppError> peel_to_tree(git_object* object) {
  git_object* peeled = nullptr;
  if (const int code = ::git_object_peel(&peeled, object, GIT_OBJECT_TREE); code != 0) {
    return Err(library_error(code));
  }
  return Tree(reinterpret_cast<git_tree*>(peeled));
}

// The tree of the branch `name` of `type`; none when there is no such branch.
Result<Tree, AppError> branch_tree(git_repository* repository, const std::string& name,
                                   git_branch_t type) {
  git_reference* found = nullptr;
  if (::git_branch_lookup(&found, repository, name.c_str(), type) != 0) return Tree();
  const Reference branch(found);
  return reference_tree(branch.get());
}

// A branch or revision text passes into C calls that stop at a NUL: with one it would name
// another branch than the one given.
Result<void, AppError> refuse_nul(std::string_view text) {
  if (text.find('\0') == std::string_view::npos) return {};
  return Err(AppError::msg("the revision contains a NUL byte"));
}

// The base of the branch scope: the remote-tracking branch `name` (only for a name with "/"),
// the local branch, the remote-tracking branch "origin/<name>", then any revision.
Result<Tree, AppError> base_tree(git_repository* repository, const std::string& name) {
  VINTREL_TRY_VOID(refuse_nul(name));
  if (name.find('/') != std::string::npos) {
    VINTREL_TRY(Tree tree, branch_tree(repository, name, GIT_BRANCH_REMOTE));
    if (tree) return tree;
  }
  VINTREL_TRY(Tree local, branch_tree(repository, name, GIT_BRANCH_LOCAL));
  if (local) return local;
  VINTREL_TRY(Tree origin, branch_tree(repository, "origin/" + name, GIT_BRANCH_REMOTE));
  if (origin) return origin;
  git_object* found = nullptr;
  if (const int code = ::git_revparse_single(&found, repository, name.c_str()); code != 0) {
    return Err(library_error(code));
  }
  const Object revision(found);
  return peel_to_tree(revision.get());
}

git_diff_options default_options() {
  git_diff_options options = GIT_DIFF_OPTIONS_INIT;
  return options;
}

git_diff_options untracked_options() {
  git_diff_options options = GIT_DIFF_OPTIONS_INIT;
  options.flags |= GIT_DIFF_INCLUDE_UNTRACKED | GIT_DIFF_RECURSE_UNTRACKED_DIRS |
                   GIT_DIFF_SHOW_UNTRACKED_CONTENT;
  return options;
}

Result<Diff, AppError> checked(int code, git_diff* diff) {
  Diff owned(diff);
  if (code != 0) return Err(library_error(code));
  return owned;
}

Result<Diff, AppError> tree_to_workdir(git_repository* repository, git_tree* tree,
                                       const git_diff_options& options) {
  git_diff* diff = nullptr;
  const int code = ::git_diff_tree_to_workdir_with_index(&diff, repository, tree, &options);
  return checked(code, diff);
}

Result<Diff, AppError> tree_to_tree(git_repository* repository, git_tree* from, git_tree* to) {
  const git_diff_options options = default_options();
  git_diff* diff = nullptr;
  const int code = ::git_diff_tree_to_tree(&diff, repository, from, to, &options);
  return checked(code, diff);
}

Result<Diff, AppError> last_turn_diff(git_repository* repository,
                                      std::span<const SessionFile> session_files) {
  // The paths are named literally, never as patterns: a session file "*.txt" means that file.
  std::vector<const char*> paths;
  paths.reserve(session_files.size());
  for (const SessionFile& file : session_files) paths.push_back(file.rel_path.c_str());
  git_diff_options options = untracked_options();
  options.flags |= GIT_DIFF_DISABLE_PATHSPEC_MATCH;
  options.pathspec.strings = const_cast<char**>(paths.data());
  options.pathspec.count = paths.size();
  VINTREL_TRY(const Tree head, head_tree(repository));
  return tree_to_workdir(repository, head.get(), options);
}

Result<Index, AppError> open_index(git_repository* repository) {
  git_index* opened = nullptr;
  if (const int code = ::git_repository_index(&opened, repository); code != 0) {
    return Err(library_error(code));
  }
  return Index(opened);
}

Result<Diff, AppError> unstaged_diff(git_repository* repository) {
  VINTREL_TRY(const Index index, open_index(repository));
  const git_diff_options options = untracked_options();
  git_diff* diff = nullptr;
  const int code = ::git_diff_index_to_workdir(&diff, repository, index.get(), &options);
  return checked(code, diff);
}

Result<Diff, AppError> staged_diff(git_repository* repository) {
  VINTREL_TRY(const Index index, open_index(repository));
  VINTREL_TRY(const Tree head, head_tree(repository));
  const git_diff_options options = default_options();
  git_diff* diff = nullptr;
  const int code = ::git_diff_tree_to_index(&diff, repository, head.get(), index.get(), &options);
  return checked(code, diff);
}

Result<Diff, AppError> branch_diff(git_repository* repository, const std::string& name) {
  VINTREL_TRY(const Tree base, base_tree(repository, name));
  VINTREL_TRY(const Tree head, head_tree(repository));
  if (!head) return tree_to_tree(repository, base.get(), nullptr);
  // On the base itself the committed difference is empty: the work not yet committed shows.
  if (::git_oid_equal(::git_tree_id(head.get()), ::git_tree_id(base.get())) != 0) {
    return tree_to_workdir(repository, head.get(), untracked_options());
  }
  return tree_to_tree(repository, base.get(), head.get());
}

Result<Diff, AppError> commit_diff(git_repository* repository, const std::string& revision) {
  VINTREL_TRY_VOID(refuse_nul(revision));
  git_object* found = nullptr;
  if (const int code = ::git_revparse_single(&found, repository, revision.c_str()); code != 0) {
    return Err(library_error(code));
  }
  const Object object(found);
  git_commit* looked_up = nullptr;
  if (const int code = ::git_commit_lookup(&looked_up, repository, ::git_object_id(object.get()));
      code != 0) {
    return Err(library_error(code));
  }
  const Commit commit(looked_up);
  git_tree* tree_found = nullptr;
  if (const int code = ::git_commit_tree(&tree_found, commit.get()); code != 0) {
    return Err(library_error(code));
  }
  const Tree tree(tree_found);
  if (::git_commit_parentcount(commit.get()) == 0) {
    return tree_to_tree(repository, nullptr, tree.get());
  }
  git_commit* parent_found = nullptr;
  if (const int code = ::git_commit_parent(&parent_found, commit.get(), 0); code != 0) {
    return Err(library_error(code));
  }
  const Commit parent(parent_found);
  git_tree* parent_tree_found = nullptr;
  if (const int code = ::git_commit_tree(&parent_tree_found, parent.get()); code != 0) {
    return Err(library_error(code));
  }
  const Tree parent_tree(parent_tree_found);
  return tree_to_tree(repository, parent_tree.get(), tree.get());
}

Result<Diff, AppError> build_diff(git_repository* repository,
                                  std::span<const SessionFile> session_files,
                                  const DiffScope& scope) {
  if (const auto* branch = std::get_if<DiffScope::Branch>(&scope.value)) {
    return branch_diff(repository, branch->branch);
  }
  if (const auto* commit = std::get_if<DiffScope::Commit>(&scope.value)) {
    return commit_diff(repository, commit->sha);
  }
  if (std::holds_alternative<DiffScope::Unstaged>(scope.value)) return unstaged_diff(repository);
  if (std::holds_alternative<DiffScope::Staged>(scope.value)) return staged_diff(repository);
  return last_turn_diff(repository, session_files);
}

}  // namespace

std::string_view file_status_name(FileStatus status) {
  switch (status) {
  case FileStatus::added: return "added";
  case FileStatus::modified: return "modified";
  case FileStatus::deleted: return "deleted";
  case FileStatus::renamed: return "renamed";
  case FileStatus::untracked: return "untracked";
  case FileStatus::typechange: return "typechange";
  case FileStatus::other: return "other";
  }
  return "other";
}

std::string path_extension(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return {};
  return vintrel::text::ascii_lower(name.substr(dot + 1));
}

bool is_binary_path(std::string_view path) {
  const std::string extension = path_extension(path);
  if (extension.empty() || !vintrel::utf8::is_valid(extension)) return false;
  return std::find(kBinaryExtensions.begin(), kBinaryExtensions.end(), extension) !=
         kBinaryExtensions.end();
}

Result<RepoDiff, AppError> compute_diff(std::string_view workspace,
                                        std::span<const SessionFile> session_files,
                                        const DiffScope& scope) {
  const bool last_turn = std::holds_alternative<DiffScope::LastTurn>(scope.value);
  RepoDiff result;
  if (last_turn && session_files.empty()) return result;

  // Whatever keeps discovery from opening a repository means there is none to diff.
  auto discovered = discover(workspace);
  if (!discovered) {
    if (last_turn) append_session_files(workspace, session_files, result.files);
    return result;
  }
  git_repository* repository = discovered->get();
  result.is_repo = true;
  result.head_label = head_shorthand(repository);

  VINTREL_TRY(const Diff diff, build_diff(repository, session_files, scope));
  const std::size_t deltas = ::git_diff_num_deltas(diff.get());
  for (std::size_t i = 0; i < deltas; ++i) {
    const git_diff_delta* delta = ::git_diff_get_delta(diff.get(), i);
    if (delta == nullptr) continue;
    VINTREL_TRY(FileDiff file, file_diff(diff.get(), i, *delta));
    result.files.push_back(std::move(file));
  }
  if (!last_turn) return result;

  append_session_files(workspace, session_files, result.files);
  std::erase_if(result.files, [&](const FileDiff& file) {
    return std::none_of(session_files.begin(), session_files.end(),
                        [&](const SessionFile& named) { return named.rel_path == file.path; });
  });
  return result;
}

}  // namespace kelvane::git_ops
