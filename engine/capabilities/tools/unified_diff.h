// A line-based unified diff of two texts, found with Myers' difference algorithm within a
// deadline.
//
// The search for the shortest edit script can take seconds on large texts that share little; once
// the deadline passes, each part of the texts not yet compared is reported as removed and added
// whole. The diff stays valid (applied to the old text it gives the new one), only coarser.
//
//   UnifiedDiff diff = unified_diff(before, after, 3, Deadline::after(clock, 200ms));
//   // diff.text: "@@ -1,3 +1,3 @@\n a\n-b\n+B\n c\n"
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "engine/toolkit/deadline.h"

namespace vintrel::tools {

struct UnifiedDiff {
  // The hunks, with `context_lines` unchanged lines around each change and no file header lines;
  // "\ No newline at end of file" follows a last line that lacks its "\n". Empty when the texts
  // are equal.
  std::string text{};
  // False when the deadline cut the search short, so some changes are coarser than needed.
  bool minimal = true;
};

// The diff from `old_text` to `new_text`, line by line ("\n" ends a line and is part of it).
[[nodiscard]] UnifiedDiff unified_diff(std::string_view old_text, std::string_view new_text,
                                       std::size_t context_lines, const Deadline& deadline);

}  // namespace vintrel::tools
