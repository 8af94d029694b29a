/*
 * Turns a review configuration into a built agent that has not been started. Tools are registered
 * first, then a list of names decides which of them the model sees, and the prompt, timeouts,
 * confinement and hooks are added to one builder that is moved through each step. The findings
 * list is shared by the reporting tool and the returned value, so the caller can read it after the
 * run. Cancellation comes from the caller's token or, failing that, from a timer task returned
 * with the agent.
 */
#include "engine/review/assemble.h"

#include <cstdio>

#include "engine/capabilities/codeintel/lang.h"
#include "engine/capabilities/session/git_command.h"
#include "engine/capabilities/skills/skill_registry.h"
#include "engine/capabilities/skills/skill_tools.h"
#include "engine/capabilities/tools/ast_grep.h"
#include "engine/capabilities/tools/codeintel/register_codeintel_tools.h"
#include "engine/capabilities/tools/coding_tools/coding_tool_set.h"
#include "engine/capabilities/tools/web/web_search.h"
#include "engine/capabilities/world/process.h"
#include "engine/review/confine.h"
#include "engine/review/persona.h"
#include "engine/review/progress.h"
#include "engine/review/round_budget.h"
#include "engine/toolkit/utf8.h"

namespace vintrel::review {
namespace {

// A path whose language is not recognised does not count either.
bool counts_for_index(std::string_view path) {
  const std::optional<codeintel::Lang> lang = codeintel::Lang::detect(std::filesystem::path(path));
  return lang && *lang != codeintel::Lang::CSharp && *lang != codeintel::Lang::Html &&
         *lang != codeintel::Lang::Php;
}

std::string system_prompt_for(const ReviewAgentConfig& config) {
  std::string prompt = config.system_prompt_override.value_or(review_persona(config.model));
  if (config.extra_instructions) {
    // The view points into `config`, which outlives this call. Text that is only white space adds
    // nothing, not even the blank line.
    const std::string_view extra = utf8::trim(*config.extra_instructions);
    if (!extra.empty()) {
      prompt += "\n\n";
      prompt += extra;
    }
  }
  return prompt;
}

}  // namespace

std::optional<std::size_t> count_indexed_source_files(const std::filesystem::path& repo) {
  world::Command git = session::git_command();
  // With `-z` git ends each path with a NUL and does not quote it, so names containing newlines or
  // unusual characters arrive intact.
  git.arg("-C").arg(repo.native()).arg("ls-files").arg("-z");
  const auto output = session::run_git_child(git, {});
  // A failed launch, an abnormal end and a non-zero exit code all give none, which keeps "unknown"
  // apart from a count of 0.
  if (!output || !output->status.exited || output->status.code != 0) return std::nullopt;
  std::size_t count = 0;
  std::string_view rest = output->stdout;
  // For "a.rs\0b.py\0" the loop takes a.rs, then b.py, and stops on the empty rest. Text after the
  // last NUL is still taken as an entry before the break.
  while (!rest.empty()) {
    const std::size_t end = rest.find('\0');
    const std::string_view entry = rest.substr(0, end);
    if (!entry.empty() && utf8::is_valid(entry) && counts_for_index(entry)) ++count;
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return count;
}

bool code_graph_tools_on(const ReviewAgentConfig& config) {
  if (config.codeintel_max_files == kUnlimitedFiles) return true;
  const std::optional<std::size_t> count = count_indexed_source_files(config.repo_root);
  // An unknown count leaves the tools on, and the limit itself is allowed: with a limit of 100,
  // 100 files keep them and 101 do not.
  if (!count || *count <= config.codeintel_max_files) return true;
  std::fprintf(stderr,
               "[codeintel] %zu indexed source file(s) > %zu — code-graph tools disabled (grep "
               "only)\n",
               *count, config.codeintel_max_files);
  return false;
}

Result<ReviewAgent, kernel::AgentBuildError>
build_review_agent_with_cancel(const ReviewAgentConfig& config,
                               std::shared_ptr<kernel::LlmProvider> provider,
                               const std::optional<CancellationToken>& cancel) {
  auto findings = std::make_shared<tools::FindingList>();
  const bool code_graph = code_graph_tools_on(config);

  // Registering a tool does not show it to the model; only those listed in `names` are mounted.
  // The mount made below is fixed, so registration has to be finished by then.
  kernel::ToolRegistry registry;
  tools::register_coding_tools_with_vision(registry, false, config.product_dirs);
  tools::register_codeintel_tools(registry, config.product_dirs);
  registry.register_tool(std::make_shared<tools::AstGrepTool>());
  registry.register_tool(std::make_shared<tools::WebSearchTool>(tools::exa_api_key()));
  registry.register_tool(std::make_shared<tools::ReportFindingTool>(findings));

  std::vector<std::string> names(kReviewBaseTools.begin(), kReviewBaseTools.end());
  // The search tool is registered either way; leaving out its name is what disables it.
  if (!config.disable_web_search) names.emplace_back("web_search");
  if (code_graph)
    names.insert(names.end(), tools::kCodeintelToolNames.begin(), tools::kCodeintelToolNames.end());
  if (!config.skill_dirs.empty()) {
    skills::register_skill_tools(registry, std::make_shared<const skills::SkillRegistry>(
                                               skills::SkillRegistry::load(config.skill_dirs)));
    names.emplace_back("use_skill");
    names.emplace_back("list_skills");
  }

  kernel::AgentBuilder builder;
  builder.system_prompt = system_prompt_for(config);
  builder.working_dir = config.repo_root;
  builder.first_event_timeout = config.stream_timeout;
  // After the first output the allowance never drops below the floor: 60 s with a floor of 120 s
  // gives 60 s for the first event and 120 s afterwards.
  builder.idle_timeout = std::max(config.stream_timeout, config.stream_timeout_floor);
  builder.request_timeout = config.host_request_timeout;
  builder.tool_loop_policy = config.tool_loop;
  builder.max_rounds = config.max_rounds;
  builder.clock = config.clock;
  // Copied so that the timer task owns the clock and does not depend on `config`, a reference that
  // may be gone while the task waits.
  const std::shared_ptr<const Clock> clock = config.clock;
  builder = std::move(builder)
                .provider(std::move(provider))
                .tools(registry.mount(names))
                .middleware(
                    std::make_shared<PathConfineMiddleware>(config.repo_root, config.scope_files));
  if (config.max_rounds) {
    builder = std::move(builder).hook(
        std::make_shared<RoundBudgetHook>(kSoftBudgetFraction, config.log_budget));
  }
  if (config.progress) {
    builder = std::move(builder).hook(
        std::make_shared<ReviewProgressHook>(*config.progress, config.progress_label));
  }

  Task time_limit;
  // The caller's token takes precedence: when one is given, `config.time_limit` starts no timer.
  if (cancel) {
    builder = std::move(builder).cancel_token(*cancel);
  } else if (config.time_limit) {
    // The builder and the timer task use the same token, which is how the end of the wait reaches
    // the agent.
    const CancellationToken limit_token;
    builder = std::move(builder).cancel_token(limit_token);
    time_limit = Task::spawn("review-limit", [clock, limit_token, limit = *config.time_limit](
                                                 const CancellationToken& stop) {
      // Cancels only when the wait ran its full length; a wait ended through `stop` must leave the
      // agent alone.
      if (clock->sleep_for(limit, stop)) limit_token.cancel();
    });
  }

  auto agent = std::move(builder).build();
  // Returning here also drops `time_limit`, so no timer outlives a refused build.
  if (!agent) return Err(std::move(agent.error()));
  return ReviewAgent{std::move(*agent), std::move(findings), std::move(names),
                     std::move(time_limit)};
}

}  // namespace vintrel::review
