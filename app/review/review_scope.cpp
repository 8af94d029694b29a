#include "app/review/review_scope.h"

#include <utility>

#include "engine/i18n/texts.h"
#include "engine/toolkit/json.h"
#include "engine/toolkit/json_sequence.h"

namespace kelvane::review {

GroupedSessionFiles group_session_files(const std::vector<ProjectSessionFile>& files) {
  GroupedSessionFiles grouped;
  for (const ProjectSessionFile& file : files) {
    grouped[file.folder_id.value_or("")].push_back({file.rel_path, file.kind});
  }
  return grouped;
}

std::uint64_t changed_lines(std::string_view diff) {
  std::uint64_t count = 0;
  while (!diff.empty()) {
    const std::size_t end = diff.find('\n');
    const std::string_view line = diff.substr(0, end);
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
  if (session_id != session_id_ || token != review_id_ || diff_hash != diff_hash_) return false;
  return !consumed_.exchange(true);
}

}  // namespace kelvane::review

namespace vintrel::json {

using kelvane::review::ProjectSessionFile;

Result<ProjectSessionFile, JsonError> Decoder<ProjectSessionFile>::decode(const Json& value,
                                                                          std::string_view path) {
  ProjectSessionFile file;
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
  return object.finish(std::move(file));
}

}  // namespace vintrel::json
