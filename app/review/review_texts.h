// The fixed texts of a code review: the scope labels, the snapshot's failures and diff notes, the
// summary line's pieces, the notes of a repository's outcome and the progress texts. "{}" places
// are filled left to right with `fill`.
//
//   fill(kNothingToReview, {"未提交改动"});  // "未提交改动里没有改动可审查。"
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "engine/toolkit/text.h"

namespace kelvane::review {

inline constexpr std::string_view kScopeLastTurn = "本轮改动";
inline constexpr std::string_view kScopeUnstaged = "未提交改动";
inline constexpr std::string_view kScopeStaged = "已暂存改动";
inline constexpr std::string_view kScopeCommit = "提交 {}";

inline constexpr std::string_view kNotGit = "当前目录不是 git 仓库，无法审查改动。";
inline constexpr std::string_view kNothingToReview = "{}里没有改动可审查。";
inline constexpr std::string_view kRepoHeader = "=== 仓库 {} ({}) ===\n";
inline constexpr std::string_view kTruncatedNote =
    "[note] 以上 {} 的 diff 已被截断，后续内容未包含在本次审查中。\n";

inline constexpr std::string_view kSummaryComplete = "审查完成";
inline constexpr std::string_view kSummaryAborted = "审查未完成（已中止）";
inline constexpr std::string_view kNoFindings = "未发现问题";
inline constexpr std::string_view kNoFindingsYet = "尚未收集到发现";
inline constexpr std::string_view kFindingsCut = "{} 条发现（共 {} 条，仅显示前 {} 条）";
inline constexpr std::string_view kFindingsCount = "{} 条发现";
inline constexpr std::string_view kAmong = "（其中 {}）";
inline constexpr std::string_view kBinaryUnread = "{} 个二进制文件未读取内容";
inline constexpr std::string_view kTruncatedCount = "{} 个文件的 diff 被截断";
inline constexpr std::string_view kListJoin = "、";
inline constexpr std::string_view kSummaryLine = "{} · {}：{} 个文件，{}。";

inline constexpr std::string_view kNotGitFolders = "\n\n{}：不是 Git 仓库，未审查。";
inline constexpr std::string_view kNoteInternal = "审查意外中止，以下是已收集到的部分结果。";
inline constexpr std::string_view kNoteError = "审查中断：{}";
inline constexpr std::string_view kNoteTimedOut = "审查超时中止，以下是已收集到的部分结果。";
inline constexpr std::string_view kNoteCancelled = "审查已停止。";
inline constexpr std::string_view kNoteUnfinished =
    "审查未跑完（原因：{}），以下是已收集到的部分结果。";

inline constexpr std::string_view kProgressRound = "审查中 · 第 {} 轮";
inline constexpr std::string_view kProgressText = "审查中 · {}";

[[nodiscard]] inline std::string fill(std::string_view pattern,
                                      std::initializer_list<std::string_view> values) {
  return vintrel::text::fill_text(pattern, values);
}

// `pieces` joined with "、".
[[nodiscard]] inline std::string join_list(const std::vector<std::string>& pieces) {
  std::string joined;
  for (const std::string& piece : pieces) {
    if (!joined.empty()) joined += kListJoin;
    joined += piece;
  }
  return joined;
}

}  // namespace kelvane::review
