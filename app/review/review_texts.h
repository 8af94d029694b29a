// The fixed texts of a code review: the scope labels, the snapshot's failures and diff notes, the
// summary line's pieces, the notes of a repository's outcome and the progress texts. What the
// user reads comes from the catalogue in the interface's language; the diff notes are for the
// reviewing model and stay as they are. "{}" places are filled left to right with `fill`.
//
//   fill(kNothingToReview, {text(kScopeUnstaged)});  // "未提交改动里没有改动可审查。"
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "engine/i18n/texts.h"
#include "engine/toolkit/text.h"

namespace kelvane::review {

using vintrel::i18n::TextKey;

inline constexpr TextKey kScopeLastTurn = TextKey::ReviewScopeLastTurn;
inline constexpr TextKey kScopeUnstaged = TextKey::ReviewScopeUnstaged;
inline constexpr TextKey kScopeStaged = TextKey::ReviewScopeStaged;
inline constexpr TextKey kScopeCommit = TextKey::ReviewScopeCommit;

inline constexpr TextKey kNotGit = TextKey::ReviewNotGit;
inline constexpr TextKey kNothingToReview = TextKey::ReviewNothingToReview;
inline constexpr std::string_view kRepoHeader = "=== 仓库 {} ({}) ===\n";
inline constexpr std::string_view kTruncatedNote =
    "[note] 以上 {} 的 diff 已被截断，后续内容未包含在本次审查中。\n";

inline constexpr TextKey kSummaryComplete = TextKey::ReviewSummaryComplete;
inline constexpr TextKey kSummaryAborted = TextKey::ReviewSummaryAborted;
inline constexpr TextKey kNoFindings = TextKey::ReviewNoFindings;
inline constexpr TextKey kNoFindingsYet = TextKey::ReviewNoFindingsYet;
inline constexpr TextKey kFindingsCut = TextKey::ReviewFindingsCut;
inline constexpr TextKey kFindingsCount = TextKey::ReviewFindingsCount;
inline constexpr TextKey kAmong = TextKey::ReviewAmong;
inline constexpr TextKey kBinaryUnread = TextKey::ReviewBinaryUnread;
inline constexpr TextKey kTruncatedCount = TextKey::ReviewTruncatedCount;
inline constexpr TextKey kListJoin = TextKey::ReviewListJoin;
inline constexpr TextKey kSummaryLine = TextKey::ReviewSummaryLine;

inline constexpr TextKey kNotGitFolders = TextKey::ReviewNotGitFolders;
inline constexpr TextKey kNoteInternal = TextKey::ReviewNoteInternal;
inline constexpr TextKey kNoteError = TextKey::ReviewNoteError;
inline constexpr TextKey kNoteTimedOut = TextKey::ReviewNoteTimedOut;
inline constexpr TextKey kNoteCancelled = TextKey::ReviewNoteCancelled;
inline constexpr TextKey kNoteUnfinished = TextKey::ReviewNoteUnfinished;

inline constexpr TextKey kProgressRound = TextKey::ReviewProgressRound;
inline constexpr TextKey kProgressText = TextKey::ReviewProgressText;

[[nodiscard]] inline std::string fill(std::string_view pattern,
                                      std::initializer_list<std::string_view> values) {
  return vintrel::text::fill_text(pattern, values);
}

// The catalogue's text of `key` in the interface's language.
[[nodiscard]] inline std::string_view text(TextKey key) {
  return vintrel::i18n::t(key);
}

[[nodiscard]] inline std::string fill(TextKey pattern,
                                      std::initializer_list<std::string_view> values) {
  return vintrel::i18n::t_format(pattern, values);
}

// `pieces` joined with "、" (", " in English).
[[nodiscard]] inline std::string join_list(const std::vector<std::string>& pieces) {
  std::string joined;
  for (const std::string& piece : pieces) {
    if (!joined.empty()) joined += text(kListJoin);
    joined += piece;
  }
  return joined;
}

}  // namespace kelvane::review
