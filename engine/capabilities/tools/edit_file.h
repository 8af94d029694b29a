// edit_file: the agent's tool for replacing one fragment of an existing text file.
//
// The model names the fragment (`old_string`) and its replacement (`new_string`). The tool finds
// the fragment exactly, or failing that with the file's line endings, with each line trimmed, with
// the spaces inside lines ignored, or as a block whose first and last lines match and at most one
// inner line differs; it never writes when the fragment is missing or ambiguous. The file keeps
// its encoding (UTF-8 or GB18030) and its line endings, and is not overwritten when it changed
// after it was read. The answer is a short unified diff, or a hint showing the file's current
// text around the closest line.
//
//   registry.register_tool(std::make_shared<EditFileTool>());
//   // {"file_path": "src/a.py", "old_string": "x = 1", "new_string": "x = 2"}
//   // -> "Edited src/a.py (1 replacement)\n@@ -3,7 +3,7 @@\n ..."
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "engine/capabilities/tools/encoding.h"
#include "engine/capabilities/world/world.h"
#include "engine/toolkit/clock.h"
#include "engine/toolkit/json_fwd.h"
#include "engine/kernel/tool.h"
#include "engine/kernel/tool_context.h"

namespace vintrel::tools {

// The encoding a file was read in and is written back in.
using TextEncoding = encoding::FileEncoding;

// How long the diff of an edit may search for the shortest form before a coarser one is taken.
inline constexpr Duration kEditDiffDeadline = std::chrono::milliseconds(200);
// The most diff lines an edit's answer shows.
inline constexpr std::size_t kEditDiffMaxLines = 60;
// Unchanged lines shown around each change of the diff.
inline constexpr std::size_t kEditDiffContextLines = 3;

class EditFileTool final : public kernel::Tool {
 public:
  // Edits through an unconfined `LocalFs`.
  EditFileTool();
  // Edits through `fs`; the diff's deadline is read on `clock`, which must outlive the tool.
  explicit EditFileTool(std::shared_ptr<const world::FileSystem> fs,
                        const Clock& clock = Clock::real());

  std::string name() const override;
  std::string description() const override;
  json::Json parameters_schema() const override;
  // Every edit needs approval.
  bool risk(std::string_view arguments) const override;
  bool parallel_safe(std::string_view arguments) const override;
  // An always-allow answer covers every edit.
  std::string always_grant_scope(std::string_view arguments) const override;
  // Only the working directory of `context` is used.
  kernel::ToolResult execute(std::string_view arguments,
                             const kernel::ToolContext& context) override;

 private:
  std::shared_ptr<const world::FileSystem> fs_;
  const Clock* clock_;
};

// The process-wide lock of one path (its canonical form, or the path as given when it has none),
// held from the read of an edit to the end of its write, so two edits of one file in this process
// never interleave. The registry keeps an entry only while someone holds or awaits it.
class EditPathLock {
 public:
  // Waits until no other holder has `key`.
  explicit EditPathLock(const std::string& key);

 private:
  std::shared_ptr<std::mutex> mutex_;
  std::unique_lock<std::mutex> guard_;
};

// The number of paths that some edit holds or awaits.
[[nodiscard]] std::size_t edit_path_lock_count();

}  // namespace vintrel::tools
