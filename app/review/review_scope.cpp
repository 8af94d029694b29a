/*
 * Turns the files a session changed into the diff text a review reads, and guards its size and
 * use. Decoded session files are grouped by folder; build_snapshot computes a diff for each root,
 * has build_repo_snapshot render and stamp it, then joins the parts and hashes the result.
 * check_scope measures that same joined text against the limits. ReviewAuthorization ties one
 * review to a session, a review id and a diff hash, so a changed diff no longer matches it.
 */
#include "app/review/review_scope.h"

#include <algorithm>
#include <utility>

#include "app/ai_labels/aigc_label.h"
#include "app/git_ops/libgit2.h"
#include "app/git_ops/repository.h"
#include "app/review/file_stamp.h"
#include "app/review/review_texts.h"
#include "engine/capabilities/digest.h"
#include "engine/i18n/texts.h"
#include "engine/toolkit/json.h"
#include "engine/toolkit/json_sequence.h"

namespace kelvane::review {
namespace {

// The AI-content labels written beside the agent's changes are the product's records, not code:
// no review reads, counts or stamps them.
void drop_labels(git_ops::RepoDiff& diff) {
  std::erase_if(diff.files, [](const git_ops::FileDiff& file) {
    return ai_labels::is_aigc_sidecar_path(file.path);
  });
}

}  // namespace

// Keeps input order and duplicates within a group. build_snapshot looks groups up by each root's
// folder_id, so a group whose id matches no root is not read.
GroupedSessionFiles group_session_files(const std::vector<ProjectSessionFile>& files) {
  GroupedSessionFiles grouped;
  for (const ProjectSessionFile& file : files) {
    grouped[file.folder_id.value_or("")].push_back({file.rel_path, file.kind});
  }
  return grouped;
}

std::string scope_label(const git_ops::DiffScope& scope) {
  using git_ops::DiffScope;
  if (std::holds_alternative<DiffScope::Unstaged>(scope.value))
    return std::string(text(kScopeUnstaged));
  if (std::holds_alternative<DiffScope::Staged>(scope.value))
    return std::string(text(kScopeStaged));
  if (const auto* branch = std::get_if<DiffScope::Branch>(&scope.value)) {
    return branch->branch + "..HEAD";
  }
  // A sha shorter than 8 characters is shown whole, since substr stops at its end.
  if (const auto* commit = std::get_if<DiffScope::Commit>(&scope.value)) {
    return fill(kScopeCommit, {std::string_view(commit->sha).substr(0, 8)});
  }
  return std::string(text(kScopeLastTurn));
}

ReviewRepoSnapshot build_repo_snapshot(const ReviewRepoRef& root, std::string label,
                                       git_ops::RepoDiff diff) {
  ReviewRepoSnapshot repo{.folder_id = root.folder_id,
                          .root = root.root,
                          .name = root.name,
                          .is_primary_task_root = root.is_primary_task_root,
                          .scope_label = std::move(label)};
  drop_labels(diff);
  // Sorting by path makes the text, and so the hash over it, independent of the order in which the
  // diff lists its files. Stamps follow the same order.
  std::ranges::stable_sort(diff.files, {}, &git_ops::FileDiff::path);
  for (const git_ops::FileDiff& file : diff.files) {
    if (file.binary) {
      // A binary file has no lines to show, but this header keeps it visible to the reviewer by
      // name. Neither line starts with + or -, so changed_lines doesn't count them.
      repo.diff += "diff --git a/" + file.path + " b/" + file.path + "\nBinary file\n";
      ++repo.binary_files;
    } else {
      repo.diff += file.diff_text;
      // Without the newline the next file's header, or the truncation note, would run on from this
      // file's last line.
      if (!file.diff_text.ends_with('\n')) repo.diff += '\n';
      if (file.truncated) {
        repo.diff += fill(kTruncatedNote, {file.path});
        ++repo.truncated_files;
      }
    }
    repo.stamps.push_back({root.folder_id, file.path, file_stamp(root.root / file.path)});
  }
  repo.changed_files = diff.files.size();
  git_ops::HeadCommits commits = git_ops::head_commits(root.root.string());
  repo.head_oid = std::move(commits.head);
  repo.base_oid = std::move(commits.parent);
  return repo;
}

vintrel::Result<ReviewSnapshot, std::string> build_snapshot(const std::vector<ReviewRepoRef>& roots,
                                                            const GroupedSessionFiles& files,
                                                            const git_ops::DiffScope& scope) {
  ReviewSnapshot snapshot{.scope_label = scope_label(scope)};
  static const std::vector<SessionFile> kNoFiles;
  for (const ReviewRepoRef& root : roots) {
    const auto listed = files.find(root.folder_id);
    const std::vector<SessionFile>& changed = listed == files.end() ? kNoFiles : listed->second;
    auto diff = git_ops::compute_diff(root.root.string(), changed, scope);
    // Labels go before the empty test, so a repository where only labels changed is treated as
    // having no changes.
    if (diff) drop_labels(*diff);
    if (!diff || !diff->is_repo || diff->files.empty()) {
      // A root without a usable diff is skipped, but it is listed as outside git only when no
      // repository is found for it. A repository without changes is therefore not reported as a
      // non-git folder.
      if (!git_ops::discover(root.root.string())) snapshot.non_git_folders.push_back(root);
      continue;
    }
    snapshot.repos.push_back(build_repo_snapshot(root, snapshot.scope_label, std::move(*diff)));
  }
  if (snapshot.repos.empty()) {
    // With two roots, one outside git and one unchanged, the counts are 1 and 2, so the message is
    // that there is nothing to review. An empty list of roots compares 0 with 0 and gives the
    // not-git message.
    if (snapshot.non_git_folders.size() == roots.size())
      return vintrel::Err(std::string(text(kNotGit)));
    return vintrel::Err(fill(kNothingToReview, {snapshot.scope_label}));
  }
  const bool several = snapshot.repos.size() > 1;
  for (const ReviewRepoSnapshot& repo : snapshot.repos) {
    // The header goes only into the joined text; each repository's own diff, which its agent
    // reads, stays without it.
    if (several) snapshot.diff += fill(kRepoHeader, {repo.name, repo.root.string()});
    snapshot.diff += repo.diff;
    snapshot.changed_files += repo.changed_files;
    snapshot.binary_files += repo.binary_files;
    snapshot.truncated_files += repo.truncated_files;
  }
  // Taken once the text is complete, so it also covers repository headers and truncation notes. A
  // change to any of them gives a different hash.
  snapshot.diff_hash = vintrel::capabilities::sha256_hex(snapshot.diff);
  const auto primary =
      std::ranges::find_if(snapshot.repos, &ReviewRepoSnapshot::is_primary_task_root);
  // front() is valid because an empty list has returned above. With several repositories, the two
  // ids describe this one alone.
  const ReviewRepoSnapshot& chosen =
      primary != snapshot.repos.end() ? *primary : snapshot.repos.front();
  snapshot.base_oid = chosen.base_oid;
  snapshot.head_oid = chosen.head_oid;
  return snapshot;
}

std::uint64_t changed_lines(std::string_view diff) {
  std::uint64_t count = 0;
  while (!diff.empty()) {
    const std::size_t end = diff.find('\n');
    const std::string_view line = diff.substr(0, end);
    // The file header lines are left out: "--- a/x", "+++ b/x", "-old", "+new", "+more" count as
    // 3. A last line without a newline is counted before the loop ends.
    if ((line.starts_with('+') && !line.starts_with("+++")) ||
        (line.starts_with('-') && !line.starts_with("---"))) {
      ++count;
    }
    if (end == std::string_view::npos) break;
    diff.remove_prefix(end + 1);
  }
  return count;
}

std::optional<ScopeExceeded> check_scope(const ReviewSnapshot& snapshot,
                                         const ReviewLimits& limits) {
  constexpr std::uint64_t kKib = 1024;
  const std::uint64_t files = snapshot.changed_files;
  const std::uint64_t bytes = snapshot.diff.size();
  const std::uint64_t lines = changed_lines(snapshot.diff);
  std::vector<std::string> reasons;
  // A value equal to its limit passes. The three checks are independent, so the user sees every
  // limit exceeded at once and not just the first.
  if (files > limits.max_files) {
    reasons.push_back(
        vintrel::i18n::t_format(vintrel::i18n::TextKey::ReviewTooManyFiles,
                                {std::to_string(files), std::to_string(limits.max_files)}));
  }
  if (lines > limits.max_changed_lines) {
    reasons.push_back(
        vintrel::i18n::t_format(vintrel::i18n::TextKey::ReviewTooManyLines,
                                {std::to_string(lines), std::to_string(limits.max_changed_lines)}));
  }
  if (bytes > limits.max_diff_bytes) {
    // Sizes are compared in bytes but shown in whole KiB, rounded down: 300000 bytes read as 292.
    reasons.push_back(vintrel::i18n::t_format(
        vintrel::i18n::TextKey::ReviewDiffTooLarge,
        {std::to_string(bytes / kKib), std::to_string(limits.max_diff_bytes / kKib)}));
  }
  if (reasons.empty()) return std::nullopt;
  std::string reason;
  for (const std::string& part : reasons) {
    if (!reason.empty()) reason += vintrel::i18n::t(vintrel::i18n::TextKey::ListSeparator);
    reason += part;
  }
  return ScopeExceeded{std::move(reason), files, bytes};
}

std::unique_ptr<ReviewAuthorization>
ReviewAuthorization::issue(std::string session_id, std::string review_id, std::string diff_hash) {
  return std::unique_ptr<ReviewAuthorization>(
      new ReviewAuthorization(std::move(session_id), std::move(review_id), std::move(diff_hash)));
}

bool ReviewAuthorization::consume(std::string_view session_id, std::string_view token,
                                  std::string_view diff_hash) {
  // A mismatch returns before the exchange, so a wrong call doesn't use up the authorization.
  // exchange hands back the earlier value: the first matching call gets true, later ones false.
  if (session_id != session_id_ || token != review_id_ || diff_hash != diff_hash_) return false;
  return !consumed_.exchange(true);
}

}  // namespace kelvane::review

namespace vintrel::json {

using kelvane::review::ProjectSessionFile;

Result<ProjectSessionFile, JsonError> Decoder<ProjectSessionFile>::decode(const Json& value,
                                                                          std::string_view path) {
  ProjectSessionFile file;
  // Two forms are accepted: an array of folder id, path and kind, or an object. The length is
  // checked before indexing, and a null first element leaves folder_id unset.
  if (value.is_array()) {
    VINTREL_TRY_VOID(check_length(value, 3, path));
    if (!value[0].is_null()) {
      VINTREL_TRY(file.folder_id, json::decode<std::string>(value[0], element_path(path, 0)));
    }
    VINTREL_TRY(file.rel_path, json::decode<std::string>(value[1], element_path(path, 1)));
    VINTREL_TRY(file.kind, json::decode<std::string>(value[2], element_path(path, 2)));
    return file;
  }
  ObjectReader object(value, std::string(path));
  file.folder_id = object.optional<std::string>("folderId");
  file.rel_path = object.required<std::string>("relPath");
  file.kind = object.required<std::string>("kind");
  // The reads above return plain values, so a missing or mistyped key can surface only through
  // finish.
  return object.finish(std::move(file));
}

}  // namespace vintrel::json
