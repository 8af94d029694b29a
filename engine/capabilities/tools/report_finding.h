// report_finding: how the read-only code reviewer hands over its results.
//
// The review agent calls the tool once per issue it finds; the tool checks and normalises the
// finding, appends it to a list it shares with whoever built the review agent, and answers with a
// one-line confirmation. The builder keeps its own reference to the list and reads the findings
// when the review run has ended.
//
//   auto findings = std::make_shared<FindingList>();
//   auto tool = std::make_shared<ReportFindingTool>(findings);
//   registry.register_tool(tool);
//   ... run the reviewer ...
//   std::vector<Finding> results = tool->findings();  // or findings->snapshot()
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "engine/toolkit/json_fwd.h"
#include "engine/kernel/tool.h"
#include "engine/kernel/tool_context.h"

namespace vintrel::tools {

// One code-review finding.
struct Finding {
  std::string title;
  std::string body;
  std::string priority;     // "P0" (most severe) to "P3"
  float confidence = 0.0f;  // finite, 0 to 1
  std::string file_path;
  std::uint32_t line_start = 0;  // 1-based by convention; 0 is accepted
  std::uint32_t line_end = 0;    // never below `line_start`
  std::string suggestion;        // empty when not given
  std::string suggested_code;    // empty when not given

  friend bool operator==(const Finding&, const Finding&) = default;
};

// The findings of one review, shared between the tool and the review's builder; the tool appends
// from the agent's thread while the builder may read from its own.
class FindingList {
 public:
  // Appends `finding` and returns the number of findings now held.
  std::size_t append(Finding finding);
  // A copy of every finding so far, in recording order.
  [[nodiscard]] std::vector<Finding> snapshot() const;

 private:
  mutable std::mutex mutex_;
  std::vector<Finding> findings_;
};

class ReportFindingTool final : public kernel::Tool {
 public:
  explicit ReportFindingTool(std::shared_ptr<FindingList> findings);

  std::string name() const override;
  std::string description() const override;
  json::Json parameters_schema() const override;
  bool parallel_safe(std::string_view arguments) const override;
  // The context is not used.
  kernel::ToolResult execute(std::string_view arguments,
                             const kernel::ToolContext& context) override;

  // A copy of every finding recorded so far, in recording order.
  [[nodiscard]] std::vector<Finding> findings() const;

 private:
  std::shared_ptr<FindingList> findings_;
};

}  // namespace vintrel::tools
