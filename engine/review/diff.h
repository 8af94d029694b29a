// Line numbers for the diff the reviewer reads: every body line of every hunk gets the number of
// the line it stands for, so that a finding can cite exact lines.
//
//   annotate_diff_line_numbers("@@ -10,3 +12,4 @@\n a\n-b\n+c\n");
//   // "@@ -10,3 +12,4 @@\n12:  a\n11: -b\n13: +c\n"
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace vintrel::review {

struct HunkStart {
  std::size_t old_start = 0;
  std::size_t new_start = 0;

  friend bool operator==(const HunkStart&, const HunkStart&) = default;
};

// The start lines of a hunk header "@@ -old[,count] +new[,count] @@ ..."; none when the line has
// no closing "@@" or lacks a readable old or new start.
[[nodiscard]] std::optional<HunkStart> parse_hunk_header(std::string_view line);

// `diff` with each body line of a hunk written as "{line number}: {line}": added lines take the
// new side's number, removed lines the old side's, context lines the new side's; file headers,
// hunk headers, empty lines and "\ No newline" markers are copied as they are. The text ends with
// a line feed exactly when `diff` does.
[[nodiscard]] std::string annotate_diff_line_numbers(std::string_view diff);

}  // namespace vintrel::review
