// The findings of a review as the user sees them: only findings about a file of the review's
// diff, each tied to that file's folder, repository-relative path and stamp, priorities P0 to P3,
// ordered by priority and then confidence and cut to a limit; and the one-line summary that heads
// a review's conclusion.
//
//   auto [shown, total] = postprocess_counted(found, repo, kShownFindings);
//   std::string line = render_summary_counted(shown, total, stats_of(snapshot), completed);
//   // "审查完成 · 未提交改动：3 个文件，2 条发现。"
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "app/review/review_scope.h"
#include "engine/capabilities/tools/report_finding.h"
#include "engine/toolkit/json_fwd.h"

namespace kelvane::review {

// The most findings a review shows.
inline constexpr std::size_t kShownFindings = 50;

struct ReviewFinding {
  std::string title;
  std::string body;
  std::string priority;  // "P0" to "P3"
  float confidence = 0.0f;
  std::string file_path;  // the matched changed file, relative to its repository folder
  std::string folder_id;
  std::uint32_t line_start = 0;
  std::uint32_t line_end = 0;
  std::string suggestion;
  std::string suggested_code;
  std::string file_stamp;
  friend bool operator==(const ReviewFinding&, const ReviewFinding&) = default;
};
// {"title","body","priority","confidence","filePath","folderId","lineStart","lineEnd",
// "suggestion","suggestedCode","fileStamp"}.
[[nodiscard]] vintrel::json::Json to_json(const ReviewFinding& finding);

// The figures of a review the summary shows.
struct FindingStats {
  std::string scope_label;
  std::uint64_t changed_files = 0;
  std::uint64_t binary_files = 0;
  std::uint64_t truncated_files = 0;
};
[[nodiscard]] FindingStats stats_of(const ReviewSnapshot& snapshot);

// White space trimmed and ASCII letters upper-cased: "P0", "P1" and "P2" stay, anything else is
// "P3".
[[nodiscard]] std::string normalize_priority(std::string_view priority);

// Whether the finding's path names the changed file: leading "./" dropped, backslashes read as
// "/", then equal to it or ending with "/" and it.
[[nodiscard]] bool finding_path_matches(std::string_view changed, std::string_view finding);

// Stable: priority text in byte order, then confidence, higher first (IEEE 754 total order).
void order_findings(std::vector<ReviewFinding>& findings);

struct CountedFindings {
  std::vector<ReviewFinding> shown;  // ordered, at most the limit
  std::size_t total = 0;             // every finding that matched a changed file
};
// Each finding attached to the first stamp of `repo` it matches (the others dropped), ordered,
// then cut to `limit`.
[[nodiscard]] CountedFindings postprocess_counted(const std::vector<vintrel::tools::Finding>& found,
                                                  const ReviewRepoSnapshot& repo,
                                                  std::size_t limit);

// "{head} · {scope}：{files} 个文件，{findings}。"
[[nodiscard]] std::string render_summary_counted(const std::vector<ReviewFinding>& shown,
                                                 std::size_t total, const FindingStats& stats,
                                                 bool completed);

}  // namespace kelvane::review
