/*
 * Turns the raw findings of a review into the list and the summary line shown to the user.
 * `postprocess_counted` ties each finding to a changed file, normalizes its priority, sorts and
 * then cuts to the limit, keeping the count from before the cut. `render_summary_counted` takes
 * that list and count, together with the figures from `stats_of`, to word the result.
 */
#include "app/review/review_findings.h"

#include <algorithm>
#include <cmath>
#include <compare>
#include <utility>

#include "app/review/review_texts.h"
#include "engine/toolkit/json.h"
#include "engine/toolkit/utf8.h"

namespace kelvane::review {
namespace {

std::string slashes(std::string_view path) {
  std::string out(path);
  std::ranges::replace(out, '\\', '/');
  return out;
}

}  // namespace

vintrel::json::Json to_json(const ReviewFinding& finding) {
  vintrel::json::Json out = vintrel::json::Json::object();
  out["title"] = finding.title;
  out["body"] = finding.body;
  out["priority"] = finding.priority;
  out["confidence"] = finding.confidence;
  out["filePath"] = finding.file_path;
  out["folderId"] = finding.folder_id;
  out["lineStart"] = finding.line_start;
  out["lineEnd"] = finding.line_end;
  out["suggestion"] = finding.suggestion;
  out["suggestedCode"] = finding.suggested_code;
  out["fileStamp"] = finding.file_stamp;
  return out;
}

FindingStats stats_of(const ReviewSnapshot& snapshot) {
  // Filled by position, so the order here must follow the field order of `FindingStats`.
  return {snapshot.scope_label, snapshot.changed_files, snapshot.binary_files,
          snapshot.truncated_files};
}

// Trims and upper-cases ASCII letters, so " p1 " gives "P1"; anything unknown, such as "high" or
// the empty text, gives the lowest rank, "P3".
std::string normalize_priority(std::string_view priority) {
  std::string text(vintrel::utf8::trim(priority));
  for (char& c : text) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  if (text == "P0" || text == "P1" || text == "P2") return text;
  return "P3";
}

bool finding_path_matches(std::string_view changed, std::string_view finding) {
  while (finding.starts_with("./")) finding.remove_prefix(2);
  const std::string c = slashes(changed);
  const std::string f = slashes(finding);
  // Accepts a longer path that ends in the changed one at a folder boundary: for "src/a.cpp",
  // "/work/src/a.cpp" matches but "/work/mysrc/a.cpp" does not. The size test must come first, as
  // it keeps the index from wrapping below zero.
  return f == c || (f.size() > c.size() && f.ends_with(c) && f[f.size() - c.size() - 1] == '/');
}

void order_findings(std::vector<ReviewFinding>& findings) {
  std::ranges::stable_sort(findings, [](const ReviewFinding& a, const ReviewFinding& b) {
    // Text comparison ranks correctly because priorities were normalized to "P0" through "P3".
    if (a.priority != b.priority) return a.priority < b.priority;
    // The swapped arguments put higher confidence first. `strong_order` stays a total order even
    // for a floating-point NaN, which sorting needs; full ties keep their incoming order.
    return std::strong_order(b.confidence, a.confidence) < 0;
  });
}

CountedFindings postprocess_counted(const std::vector<vintrel::tools::Finding>& found,
                                    const ReviewRepoSnapshot& repo, std::size_t limit) {
  CountedFindings counted;
  for (const vintrel::tools::Finding& finding : found) {
    const auto stamp = std::ranges::find_if(repo.stamps, [&](const ReviewFileStamp& s) {
      return finding_path_matches(s.path, finding.file_path);
    });
    // A finding that fits no changed file is dropped and not counted. For the others, the path,
    // folder and stamp come from the first matching entry, not from the finding's own spelling.
    if (stamp == repo.stamps.end()) continue;
    counted.shown.push_back({.title = finding.title,
                             .body = finding.body,
                             .priority = normalize_priority(finding.priority),
                             .confidence = finding.confidence,
                             .file_path = stamp->path,
                             .folder_id = stamp->folder_id,
                             .line_start = finding.line_start,
                             .line_end = finding.line_end,
                             .suggestion = finding.suggestion,
                             .suggested_code = finding.suggested_code,
                             .file_stamp = stamp->stamp});
  }
  // Counted before the cut, and sorted before it too, so the limit drops the lowest-ranked
  // findings: 12 matches with a limit of 10 give a total of 12 and 10 shown.
  counted.total = counted.shown.size();
  order_findings(counted.shown);
  if (counted.shown.size() > limit) counted.shown.resize(limit);
  return counted;
}

std::string render_summary_counted(const std::vector<ReviewFinding>& shown, std::size_t total,
                                   const FindingStats& stats, bool completed) {
  const std::string n = std::to_string(shown.size());
  std::string part;
  if (shown.empty()) {
    part = text(completed ? kNoFindings : kNoFindingsYet);
  } else if (total > shown.size()) {
    part = fill(kFindingsCut, {n, std::to_string(total), n});
  } else {
    part = fill(kFindingsCount, {n});
  }
  std::vector<std::string> among;
  if (stats.binary_files > 0)
    among.push_back(fill(kBinaryUnread, {std::to_string(stats.binary_files)}));
  if (stats.truncated_files > 0) {
    among.push_back(fill(kTruncatedCount, {std::to_string(stats.truncated_files)}));
  }
  if (!among.empty()) part += fill(kAmong, {join_list(among)});
  return fill(kSummaryLine, {text(completed ? kSummaryComplete : kSummaryAborted),
                             stats.scope_label, std::to_string(stats.changed_files), part});
}

}  // namespace kelvane::review
