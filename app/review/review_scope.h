// What a code review of a session starts from: the changed files the front end lists, the
// repositories in scope, the snapshot of their diff, the size limits a review may have without
// the user's confirmation, and the one-shot authorisation with which the user confirms a larger
// one.
//
//   if (auto exceeded = check_scope(snapshot, kReviewLimits)) ask(exceeded->reason);
//   auto auth = ReviewAuthorization::issue("s1", "rev-...", snapshot.diff_hash);
//   if (auth->consume("s1", token, snapshot.diff_hash)) start();
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/git_ops/diff_scope.h"
#include "app/git_ops/git_diff.h"
#include "engine/toolkit/json_fwd.h"
#include "engine/toolkit/result.h"

namespace kelvane::review {

// One changed file of the session as the front end lists it.
struct ProjectSessionFile {
  std::optional<std::string> folder_id;
  std::string rel_path;
  std::string kind;
  friend bool operator==(const ProjectSessionFile&, const ProjectSessionFile&) = default;
};

// One changed file of one project folder, as the diffs take it.
using SessionFile = git_ops::SessionFile;

// The files by folder id, each list in the order given; a file without a folder id goes under "".
using GroupedSessionFiles = std::map<std::string, std::vector<SessionFile>, std::less<>>;
[[nodiscard]] GroupedSessionFiles group_session_files(const std::vector<ProjectSessionFile>& files);

// One repository to review.
struct ReviewRepoRef {
  std::string folder_id;
  std::filesystem::path root;
  std::string name;
  bool is_primary_task_root = false;
  friend bool operator==(const ReviewRepoRef&, const ReviewRepoRef&) = default;
};

// One changed file of a reviewed repository: its path relative to the repository folder, as in
// the diff, and `file_stamp` of its bytes at review time (empty when it could not be read).
struct ReviewFileStamp {
  std::string folder_id;
  std::string path;
  std::string stamp;
  friend bool operator==(const ReviewFileStamp&, const ReviewFileStamp&) = default;
};

// The review material of one repository.
struct ReviewRepoSnapshot {
  std::string folder_id{};
  std::filesystem::path root{};
  std::string name{};
  bool is_primary_task_root = false;
  std::string scope_label{};
  std::vector<ReviewFileStamp> stamps{};  // in path order, as in `diff`
  std::string diff{};
  std::optional<std::string> base_oid{};  // HEAD's first parent
  std::optional<std::string> head_oid{};
  std::uint64_t changed_files = 0;
  std::uint64_t binary_files = 0;
  std::uint64_t truncated_files = 0;
};

// The whole review, built once and never changed: the repositories with changes, the folders
// outside git, the combined diff text the reviewer reads and its SHA-256 in lowercase hexadecimal,
// the primary repository's commits and the totals.
struct ReviewSnapshot {
  std::string scope_label{};
  std::vector<ReviewRepoSnapshot> repos{};
  std::vector<ReviewRepoRef> non_git_folders{};
  std::string diff{};
  std::string diff_hash{};
  std::optional<std::string> base_oid{};
  std::optional<std::string> head_oid{};
  std::uint64_t changed_files = 0;
  std::uint64_t binary_files = 0;
  std::uint64_t truncated_files = 0;
};

// "本轮改动", "未提交改动", "已暂存改动", "{branch}..HEAD", "提交 {first 8 of the id}".
[[nodiscard]] std::string scope_label(const git_ops::DiffScope& scope);

// One repository's material from its diff, the AI-content labels left out: files in byte order of
// their paths, binary files as two marker lines, cut patches followed by a note, a stamp of every
// file, HEAD and its parent.
[[nodiscard]] ReviewRepoSnapshot
build_repo_snapshot(const ReviewRepoRef& root, std::string scope_label, git_ops::RepoDiff diff);

// The snapshot of every root with changes in `scope` (an AI-content label is no change), in the
// given order. A root whose diff fails
// or has no changes is skipped, or listed in `non_git_folders` when no repository contains it.
// Fails with "当前目录不是 git 仓库，无法审查改动。" when every root is outside git (or there are
// none), else with "{label}里没有改动可审查。" when no root has changes.
[[nodiscard]] vintrel::Result<ReviewSnapshot, std::string>
build_snapshot(const std::vector<ReviewRepoRef>& roots, const GroupedSessionFiles& files,
               const git_ops::DiffScope& scope);

struct ReviewLimits {
  std::uint64_t max_files = 0;
  std::uint64_t max_changed_lines = 0;
  std::uint64_t max_diff_bytes = 0;
};
// What a review may have without the user's confirmation.
inline constexpr ReviewLimits kReviewLimits{40, 4000, 400000};

struct ScopeExceeded {
  std::string
      reason;  // "{} 个文件（上限 {}）"、"{} 行改动（上限 {}）"、"diff 约 {} KB（上限 {} KB）"
  std::uint64_t files = 0;
  std::uint64_t diff_bytes = 0;
};

// Lines of the diff text that begin with "+" or "-" but not with "+++" or "---".
[[nodiscard]] std::uint64_t changed_lines(std::string_view diff);
// None when the snapshot is within every limit; else each exceeded limit's reason, in the order
// files, lines, size, joined with "、".
[[nodiscard]] std::optional<ScopeExceeded> check_scope(const ReviewSnapshot& snapshot,
                                                       const ReviewLimits& limits);

// A pending permission to start one oversized review of a session. Not copyable: the consumed
// flag is flipped by one atomic exchange, so two confirmations racing for it cannot both win.
class ReviewAuthorization {
 public:
  [[nodiscard]] static std::unique_ptr<ReviewAuthorization>
  issue(std::string session_id, std::string review_id, std::string diff_hash);
  // True exactly once, and only when all three equal the issued ones byte for byte.
  [[nodiscard]] bool consume(std::string_view session_id, std::string_view token,
                             std::string_view diff_hash);

 private:
  ReviewAuthorization(std::string session_id, std::string review_id, std::string diff_hash)
      : session_id_(std::move(session_id)), review_id_(std::move(review_id)),
        diff_hash_(std::move(diff_hash)) {}

  std::string session_id_;
  std::string review_id_;
  std::string diff_hash_;
  std::atomic<bool> consumed_{false};
};

}  // namespace kelvane::review

namespace vintrel::json {

// An object {"folderId": text or null (optional), "relPath", "kind"}, other keys ignored, or the
// array [folderId or null, relPath, kind].
template <>
struct Decoder<kelvane::review::ProjectSessionFile> {
  static Result<kelvane::review::ProjectSessionFile, JsonError> decode(const Json& value,
                                                                       std::string_view path);
};

}  // namespace vintrel::json
