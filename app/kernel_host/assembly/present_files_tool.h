// PresentFilesTool: the model declares the deliverables of its turn. The tool only checks the
// arguments and confirms them; the front end reads the listed files from the call's arguments
// and shows them prominently.
//
//   PresentFilesTool tool;
//   tool.execute(R"({"files":[{"path":"/tmp/report.pdf"}]})", context).output;
//   // "Presented 1 deliverable(s): /tmp/report.pdf. The user will see these as ..."
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "app/kernel_host/assembly/single_field_args.h"
#include "engine/toolkit/json_fwd.h"
#include "engine/toolkit/result.h"
#include "engine/kernel/tool.h"

namespace kelvane::host_tools {

inline constexpr std::string_view kPresentFilesInvalidArguments =
    R"(present_files: expected {"files": [{"path": "...", ...}]} with at least one file.)";

namespace present_files_tool {

// The "files" list of the arguments (an object member, or the only element of an array), its
// entries unchecked; the error is the reading failure ("missing field `files`", ...).
[[nodiscard]] vintrel::Result<std::vector<vintrel::json::Json>, ArgumentError>
parse_files(std::string_view arguments);

}  // namespace present_files_tool

class PresentFilesTool final : public vintrel::kernel::Tool {
 public:
  std::string name() const override;
  std::string description() const override;
  vintrel::json::Json parameters_schema() const override;
  vintrel::kernel::ToolResult execute(std::string_view arguments,
                                      const vintrel::kernel::ToolContext& context) override;
};

}  // namespace kelvane::host_tools
