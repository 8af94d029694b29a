// The review agent: an ordinary engine agent with a narrow read-only tool set, the reviewer
// persona, the path confinement, the round budget and the progress hook.
//
// The caller spawns the agent (or runs it to completion), sends it the review task and reads the
// findings its `report_finding` calls left in the shared list once it stops.
//
//   ReviewAgentConfig config("deepseek-v3.2", repo, dirs);
//   config.max_rounds = 24;
//   auto review = build_review_agent_with_cancel(config, provider, std::nullopt);
//   if (!review) return fail(review.error().message);
//   Outcome outcome = std::move(review->agent).run_to_completion(task, AutoRespond::Deny);
//   std::vector<tools::Finding> found = review->findings->snapshot();
#pragma once

#include <array>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/capabilities/tools/report_finding.h"
#include "engine/kernel/agent/builder.h"
#include "engine/review/config.h"
#include "engine/toolkit/cancel.h"
#include "engine/toolkit/result.h"
#include "engine/toolkit/task.h"

namespace vintrel::review {

// The tools every review agent sees, in mount order, before "web_search", the code-graph tools
// and the skill tools.
inline constexpr std::array<std::string_view, 6> kReviewBaseTools = {
    "read_file", "grep", "glob", "list_directory", "ast_grep", "report_finding"};

struct ReviewAgent {
  // Built, not spawned.
  kernel::Agent agent;
  // Where the agent's `report_finding` calls land; outlives the agent.
  std::shared_ptr<tools::FindingList> findings;
  // The names of the mounted tools, in mount order.
  std::vector<std::string> tool_names;
  // Cancels the agent's token once the review's time limit has passed on the agent's clock; set
  // only when the configuration has a time limit and the caller gave no token. Dropping it ends
  // the wait without cancelling.
  Task time_limit;
};

// The files of `repo` that git lists and the code index would read (languages other than C#,
// HTML and PHP); none when git cannot list them.
[[nodiscard]] std::optional<std::size_t>
count_indexed_source_files(const std::filesystem::path& repo);

// Whether the code-graph tools are mounted for `config` (no git run when the limit is unlimited);
// prints the "[codeintel]" line to standard error when the repository is over the limit.
[[nodiscard]] bool code_graph_tools_on(const ReviewAgentConfig& config);

// Assembles the review agent. `cancel`, when given, stops the review; otherwise the
// configuration's time limit (if any) does. Fails only when the engine refuses the build.
[[nodiscard]] Result<ReviewAgent, kernel::AgentBuildError>
build_review_agent_with_cancel(const ReviewAgentConfig& config,
                               std::shared_ptr<kernel::LlmProvider> provider,
                               const std::optional<CancellationToken>& cancel);

}  // namespace vintrel::review
