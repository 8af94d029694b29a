// AssignedFileGate: the middleware that keeps a parallel edit sub-agent to the one file it was
// given.
//
// The approval of a parallel_edit_files call covers the files it names and nothing else, and the
// sub-agent that edits one of them runs unattended. So the gate allows write_file and edit_file
// calls whose target is the assigned file (`Allow`: nobody is asked again) and denies every other
// write: another target, arguments whose target cannot be read, and the other write tools
// (search_replace, parallel_edit_files). Calls of any other tool go on to the next gate. A target
// is the assigned file when both, resolved against the working directory, are the same path
// text, or lead to the same place once links are followed.
//
//   builder.middleware(std::make_shared<SensitivePathGate>(sensitive))
//       .middleware(std::make_shared<AssignedFileGate>("src/a.rs", working_dir))
//       .middleware(std::make_shared<ApprovalMiddleware>(ApprovalMiddleware::in_memory()));
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "engine/kernel/middleware.h"

namespace vintrel::tools {

// True when `target` and `assigned`, both as a tool's path arguments seen from `working_dir`, name
// the same file. Touches the disk to follow links.
[[nodiscard]] bool is_assigned_file(std::string_view target, std::string_view assigned,
                                    const std::filesystem::path& working_dir);

class AssignedFileGate final : public kernel::ToolMiddleware {
 public:
  // `assigned` as the parallel edit call gave it; relative paths are seen from `working_dir`.
  AssignedFileGate(std::string assigned, std::filesystem::path working_dir);

  // Allow, a denial, or Continue for tools that do not write.
  kernel::BeforeOutcome before(kernel::ToolCall& call, const kernel::Tool& tool,
                               const kernel::RequestCtx& requests) override;

 private:
  std::string assigned_;
  std::filesystem::path working_dir_;
};

}  // namespace vintrel::tools
