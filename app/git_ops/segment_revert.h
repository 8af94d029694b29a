// Reverting one segment of a file's diff in the working file only: the segment's added lines are
// taken out and its deleted lines put back, so that the file reads there as the base did. The
// index and the rest of the file are left alone: every line keeps its own end ("\r\n" or "\n"),
// a line put back ends as the lines around it, and a file without a final line feed stays so.
//
// The segment is what the change view sends: its own "add" and "del" lines (no context), with the
// line numbers of the diff it shows: `new_num` in the working file, `old_num` in the base. Other
// hunks above the segment may shift the working file's numbering against the base's; the shift at
// the segment is the first "add" line's `new_num` less the first "del" line's `old_num` (the two
// stand where the segment starts on either side). A segment of deletions only has no "add" line
// to show the shift: a `new_num` on its first "del" line, when the view sends one, is the number
// that line takes once put back; without it the numbering is the base's.
//
// Every check runs before the file is written, so a segment that no longer matches the file leaves
// it untouched. The path must stay inside the repository folder (`resolve_in_workspace`).
//
// clang-format off
//   std::vector<DiffSegmentLine> segment = {{"del", 3, std::nullopt, "old"}, {"add", std::nullopt, 3, "new"}};
//   VINTREL_TRY_VOID(revert_segment_worktree(repo, "src/a.txt", segment));  // line 3 reads "old" again
// clang-format on
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "app/errors/app_error.h"
#include "engine/toolkit/json_fwd.h"
#include "engine/toolkit/result.h"

namespace kelvane::git_ops {

// One line of a diff segment. `kind` "add" or "del"; any other kind (context) is ignored.
struct DiffSegmentLine {
  std::string kind;
  std::optional<std::uint32_t> old_num;  // 1-based, in the base
  std::optional<std::uint32_t> new_num;  // 1-based, in the working file
  std::string text;                      // the line without its line end

  friend bool operator==(const DiffSegmentLine&, const DiffSegmentLine&) = default;
};

// Puts the lines of `segment` back as they were in the base, in the file `relative` below
// `repo_dir`. Fails with "segment 为空", "非法文件路径" (an absolute path, "..", blank),
// "只能编辑当前工作区内的文件" (a link leading out of the folder), "读取 {} 失败：{}" (also for
// text that is not UTF-8), "{}: 无效 new 行号", "{}:{} 超出文件范围，请刷新 diff 后重试",
// "{}:{} 与 diff 不符，请刷新后重试", "{}:{} 无法插入，请刷新后重试" and "写入 {} 失败：{}".
// The file is replaced atomically and keeps its mode.
[[nodiscard]] vintrel::Result<void, errors::AppError>
revert_segment_worktree(std::string_view repo_dir, std::string_view relative,
                        std::span<const DiffSegmentLine> segment);

}  // namespace kelvane::git_ops

namespace vintrel::json {

// An object {"kind", "old_num", "new_num", "text"} (the numbers absent or null for none, other
// keys ignored) or the array [kind, old_num, new_num, text].
template <>
struct Decoder<kelvane::git_ops::DiffSegmentLine> {
  static Result<kelvane::git_ops::DiffSegmentLine, JsonError> decode(const Json& value,
                                                                     std::string_view path);
};

}  // namespace vintrel::json
