// ReviewAgentConfig: everything the assembly of a review agent reads, and the tool-loop
// thresholds a review takes from the environment.
//
//   ReviewAgentConfig config(model, repo, dirs);  // the defaults below
//   config.max_rounds = 24;
//   config.scope_files = {"src/a.rs"};
//   ReviewAgent review = build_review_agent_with_cancel(config, provider, cancel);
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/capabilities/product_dirs.h"
#include "engine/kernel/agent/builder.h"
#include "engine/kernel/tool_context.h"
#include "engine/toolkit/clock.h"

namespace vintrel::review {

inline constexpr const char* kToolLoopWarningVariable = "VINTREL_TOOL_LOOP_WARNING_THRESHOLD";
inline constexpr const char* kToolLoopStopVariable = "VINTREL_TOOL_LOOP_STOP_THRESHOLD";

// The unlimited `codeintel_max_files`: the code-graph tools are always mounted.
inline constexpr std::size_t kUnlimitedFiles = std::numeric_limits<std::size_t>::max();

struct ReviewAgentConfig {
  // Fills every other field with its default, the tool-loop policy from the environment.
  ReviewAgentConfig(std::string_view model, std::filesystem::path repo_root,
                    capabilities::ProductDirs product_dirs);

  // Where progress lines go; none: no progress hook.
  std::optional<kernel::ProgressSink> progress;
  // Shown in the persona, and chooses its variant.
  std::string model;
  // The agent's working directory and the root of its confinement.
  std::filesystem::path repo_root;
  capabilities::ProductDirs product_dirs;
  // Not empty: the skill tools are mounted over these folders.
  std::vector<std::filesystem::path> skill_dirs;
  // Repository-relative paths the review may touch; empty: the whole repository.
  std::vector<std::string> scope_files;
  // Replaces the persona.
  std::optional<std::string> system_prompt_override;
  // Appended to the system prompt when not blank.
  std::optional<std::string> extra_instructions;
  std::optional<std::string> progress_label;
  // The round budget: the engine's round limit and the budget reminders.
  std::optional<std::uint32_t> max_rounds;
  // The silence allowed before a stream's first output, and after it (at least the first).
  Duration stream_timeout = std::chrono::seconds(120);
  Duration stream_timeout_floor = std::chrono::seconds(120);
  Duration host_request_timeout = std::chrono::seconds(300);
  // The whole review's limit, when the caller gives no cancellation token.
  std::optional<Duration> time_limit;
  // Above this many indexed source files the code-graph tools are left out.
  std::size_t codeintel_max_files = kUnlimitedFiles;
  // None: no tool-loop guard.
  std::optional<kernel::ToolLoopPolicy> tool_loop;
  bool disable_web_search = false;
  // The budget reminders print a "[budget]" line to standard error.
  bool log_budget = false;
  // The agent's time source, which the time limit also reads.
  std::shared_ptr<const Clock> clock = std::make_shared<const RealClock>();
};

// The thresholds for the two variables' values (none: unset): a stop value of 0 turns the guard
// off; one that is missing, unreadable or below 3 gives 5. The warning value counts when it is at
// least 2 and below the stop threshold, else the warning is 3 (2 when the stop threshold is 3).
// A value is an unsigned 32-bit decimal, white space around it and a leading "+" allowed.
[[nodiscard]] std::optional<kernel::ToolLoopPolicy>
resolve_tool_loop_policy(std::optional<std::string_view> warning,
                         std::optional<std::string_view> stop);

// `resolve_tool_loop_policy` of the process's two variables (one that is not UTF-8 counts as
// unset).
[[nodiscard]] std::optional<kernel::ToolLoopPolicy> default_tool_loop_policy();

}  // namespace vintrel::review
