/*
 * Builds review agents from a configuration and checks what they are given and how they run:
 * thresholds, tools, prompt, time limit, file scope and round budget. A case adjusts a
 * ReviewAgentConfig, passes it to build(), and then either inspects the agent or runs it to
 * completion against a provider that replays queued replies. The fixture gives each case its own
 * home and repository folders, a manual clock and a provider, so no real model is called and the
 * agent's clock moves only when the test advances it.
 */
#include "engine/review/assemble.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "engine/kernel/agent/one_shot.h"
#include "engine/review/persona.h"
#include "engine/review/progress.h"
#include "tests/support/child_program.h"
#include "tests/support/scoped_env.h"
#include "tests/support/scripted_provider.h"
#include "tests/support/session_home.h"
#include "tests/support/temp_dir.h"

namespace vintrel::review {
namespace {

namespace fs = std::filesystem;
using kelvane::testing::ScopedEnv;
using kelvane::testing::ScriptedProvider;
using kelvane::testing::ScriptedReply;
using kelvane::testing::TempDir;

TEST(ReviewToolLoopTest, ThresholdsFallBackToTheirDefaults) {
  struct Case {
    std::optional<std::string_view> warning;
    std::optional<std::string_view> stop;
    std::optional<kernel::ToolLoopPolicy> policy;
  };
  using P = kernel::ToolLoopPolicy;
  // The defaults are 3 and 5, and surrounding blanks and a leading plus are accepted. A stop of 0
  // turns the policy off; 2, negative, non-numeric or huge values fall back to 5. A stop of 3
  // pulls the default warning down to 2, one below it. A warning of 1, or one that is not below
  // the stop, as in 5 and 5, falls back to 3.
  const Case cases[] = {
      {std::nullopt, std::nullopt, P{3, 5}},
      {std::nullopt, "0", std::nullopt},
      {std::nullopt, " +0 ", std::nullopt},
      {std::nullopt, "2", P{3, 5}},
      {std::nullopt, "many", P{3, 5}},
      {std::nullopt, "-4", P{3, 5}},
      {std::nullopt, "+", P{3, 5}},
      {std::nullopt, "99999999999", P{3, 5}},
      {std::nullopt, "3", P{2, 3}},
      {std::nullopt, " +7 ", P{3, 7}},
      {"1", std::nullopt, P{3, 5}},
      {"5", "5", P{3, 5}},
      {"x", std::nullopt, P{3, 5}},
      {"4", "5", P{4, 5}},
      {"\t2\n", "3", P{2, 3}},
      {"6", "10", P{6, 10}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.warning.value_or("-")) + " / " + std::string(c.stop.value_or("-")));
    EXPECT_EQ(resolve_tool_loop_policy(c.warning, c.stop), c.policy);
  }
}

TEST(ReviewToolLoopTest, TheConfigurationReadsTheEnvironment) {
  const ScopedEnv warning(kToolLoopWarningVariable, "4");
  const ScopedEnv stop(kToolLoopStopVariable, "6");
  // Both variables must be set before this line, because building the configuration is what reads
  // them.
  const ReviewAgentConfig config("m", "/repo", capabilities::ProductDirs("/home/x", ".vintrel"));
  EXPECT_EQ(config.tool_loop, (kernel::ToolLoopPolicy{4, 6}));
  EXPECT_EQ(config.codeintel_max_files, kUnlimitedFiles);
  EXPECT_EQ(config.stream_timeout, std::chrono::seconds(120));
  EXPECT_EQ(config.host_request_timeout, std::chrono::seconds(300));
  EXPECT_FALSE(config.max_rounds);
}

// A case's HOME, engine home and repository folder, and a configuration for that repository.
class ReviewAssemblyTest : public ::testing::Test {
 protected:
  ReviewAssemblyTest() { fs::create_directories(repo()); }

  [[nodiscard]] fs::path repo() const { return home_.path() / "repo"; }
  [[nodiscard]] ReviewAgentConfig config(std::string_view model = "gpt-4o") const {
    ReviewAgentConfig made(model, repo(),
                           capabilities::ProductDirs(home_.path() / ".vintrel-home", ".vintrel"));
    // Replacing the clock here is what lets a test drive the time limit by hand.
    made.clock = clock_;
    return made;
  }
  [[nodiscard]] static std::set<std::string> mounted(const ReviewAgent& review) {
    std::set<std::string> names;
    for (const auto& [name, tool] : review.agent.tools.snapshot()->tools()) names.insert(name);
    return names;
  }
  ReviewAgent build(const ReviewAgentConfig& config,
                    const std::optional<CancellationToken>& cancel = std::nullopt) {
    // With no token passed, the agent gets one only if the settings have a time limit.
    auto review = build_review_agent_with_cancel(config, provider_, cancel);
    EXPECT_TRUE(review) << (review ? "" : review.error().message);
    return std::move(*review);
  }
  // Returns void because the ASSERT macros leave a function with a plain return. A failure ends
  // this helper and marks the test as failed, but the caller carries on.
  void git(std::vector<std::string> args) const {
    const auto program = kelvane::testing::find_program("git");
    ASSERT_TRUE(program) << "git is needed on PATH for the review assembly tests";
    args.insert(args.begin(), program->string());
    const auto result =
        kelvane::testing::run_program(args, kelvane::testing::oracle_env(home_.path()), "", repo());
    ASSERT_EQ(result.exit_code, 0) << result.err;
  }

  TempDir home_;
  // Must follow home_, whose path it is built from; members are destroyed in reverse, so it also
  // goes before that folder's owner does.
  kelvane::testing::SessionHome environment_{home_.path()};
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
  std::shared_ptr<ScriptedProvider> provider_ = std::make_shared<ScriptedProvider>();
};

// The names here and in kGraph stand in the order tool_names is expected to have, so moving one
// changes what the tests demand.
const std::vector<std::string> kBase = {"read_file",      "grep",     "glob",
                                        "list_directory", "ast_grep", "report_finding"};
const std::vector<std::string> kGraph = {"list_symbols",  "read_symbol",      "find_references",
                                         "trace_callers", "trace_callees",    "trace_chain",
                                         "blast_radius",  "file_dependencies"};

std::vector<std::string> concat(std::vector<std::vector<std::string>> parts) {
  std::vector<std::string> all;
  for (auto& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

TEST_F(ReviewAssemblyTest, TheAgentSeesOnlyTheReadOnlyToolsItsConfigurationNames) {
  const fs::path skills = home_.path() / "skills";
  fs::create_directories(skills);
  struct Case {
    std::string_view name;
    bool disable_web_search;
    bool with_skills;
    std::vector<std::string> tools;
  };
  const Case cases[] = {
      {"default", false, false, concat({kBase, {"web_search"}, kGraph})},
      {"no web search", true, false, concat({kBase, kGraph})},
      {"skills", true, true, concat({kBase, kGraph, {"use_skill", "list_skills"}})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ReviewAgentConfig settings = config();
    settings.disable_web_search = c.disable_web_search;
    if (c.with_skills) settings.skill_dirs = {skills};
    const ReviewAgent review = build(settings);
    // The vector comparison checks the order, with web_search between the two lists and the skill
    // tools last; the set comparison checks that exactly these tools are mounted.
    EXPECT_EQ(review.tool_names, c.tools);
    EXPECT_EQ(mounted(review), std::set<std::string>(c.tools.begin(), c.tools.end()));
    EXPECT_EQ(review.agent.working_dir, repo());
  }
}

TEST_F(ReviewAssemblyTest, TheSystemPromptIsThePersonaOrItsOverrideWithExtraInstructions) {
  struct Case {
    std::string_view name;
    std::optional<std::string> override_text;
    std::optional<std::string> extra;
    std::string prompt;
  };
  const std::string persona = review_persona("qwen-max");
  // Extra instructions are trimmed and joined on after a blank line, and text that is blank after
  // trimming adds nothing. An override replaces the persona but still gets the extra text, so "Be
  // brief." and "Only src." end up as two paragraphs.
  const Case cases[] = {
      {"persona", std::nullopt, std::nullopt, persona},
      {"blank extra", std::nullopt, " \n\t", persona},
      {"extra", std::nullopt, "  Focus on SQL.\n", persona + "\n\nFocus on SQL."},
      {"override", "Be brief.", "Only src.", "Be brief.\n\nOnly src."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ReviewAgentConfig settings = config("qwen-max");
    settings.system_prompt_override = c.override_text;
    settings.extra_instructions = c.extra;
    EXPECT_EQ(build(settings).agent.system_prompt, c.prompt);
  }
}

TEST_F(ReviewAssemblyTest, TheCodeGraphToolsGoAboveTheFileLimit) {
  // Four countable files; C#, HTML, PHP, unknown extensions and a non-UTF-8 name do not count.
  for (const std::string_view name :
       {"a.rs", "src/b.py", "web/c.ts", "d.go", "e.cs", "f.html", "g.php", "notes.txt"}) {
    (void)home_.write("repo/" + std::string(name), "x\n");
  }
  (void)home_.write("repo/bad\xff.rs", "x\n");
  git({"init", "-q"});
  // Staging is enough for the files to be counted; nothing is committed.
  git({"add", "-A"});
  EXPECT_EQ(count_indexed_source_files(repo()), 4u);

  struct Case {
    std::size_t limit;
    bool graph;
  };
  // The limit is inclusive: with 4 countable files, a limit of 4 keeps the graph tools and 3 drops
  // them. Zero drops them as well, so it does not mean unlimited.
  const Case cases[] = {{kUnlimitedFiles, true}, {4, true}, {3, false}, {0, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.limit);
    ReviewAgentConfig settings = config();
    settings.codeintel_max_files = c.limit;
    EXPECT_EQ(code_graph_tools_on(settings), c.graph);
    EXPECT_EQ(mounted(build(settings)).contains("trace_callers"), c.graph);
  }
}

TEST_F(ReviewAssemblyTest, AFolderGitCannotListKeepsTheCodeGraphTools) {
  // No git init has run in this case, so there is no count, and without a count even a limit of 0
  // keeps the tools.
  EXPECT_EQ(count_indexed_source_files(repo()), std::nullopt);
  ReviewAgentConfig settings = config();
  settings.codeintel_max_files = 0;
  EXPECT_TRUE(code_graph_tools_on(settings));
}

TEST_F(ReviewAssemblyTest, TheTimeLimitCancelsTheReviewOnTheAgentsClock) {
  ReviewAgentConfig settings = config();
  settings.time_limit = std::chrono::minutes(15);
  const ReviewAgent limited = build(settings);
  ASSERT_TRUE(limited.agent.cancel_token);
  ASSERT_TRUE(limited.time_limit.joinable());
  // The limit task must be asleep on the clock before it moves, or its 15 minutes would start
  // counting from a later time.
  clock_->wait_for_sleepers(1);
  clock_->advance(std::chrono::minutes(14));
  EXPECT_FALSE(limited.agent.cancel_token->is_cancelled());
  clock_->advance(std::chrono::minutes(1));
  // The limit task cancels from its own thread, so the test waits for the token; right after the
  // advance that task may not have run yet.
  limited.agent.cancel_token->wait();

  // A token of the caller's wins: no limit task.
  const CancellationToken mine;
  const ReviewAgent caller = build(settings, mine);
  EXPECT_EQ(caller.agent.cancel_token, mine);
  EXPECT_FALSE(caller.time_limit.joinable());

  // With neither a limit nor a caller's token, the agent has no token at all.
  settings.time_limit.reset();
  EXPECT_FALSE(build(settings).agent.cancel_token);
}

// Arguments for report_finding. Several fields are compared with the stored finding below, so a
// change here must be made there too.
constexpr std::string_view kFinding =
    R"({"title":"fix: check the index","body":"changed line -> panic","priority":"P1",)"
    R"("confidence":0.8,"file_path":"src/a.rs","line_start":3,"line_end":4,)"
    R"("suggestion":"use get"})";

// A review run by a scripted model: what it reports comes back through the findings list, a
// path outside the scope is refused, and the run stops at its round budget.
TEST_F(ReviewAssemblyTest, AScriptedReviewReportsThroughTheFindingTool) {
  (void)home_.write("repo/src/a.rs", "fn a() {\n    let v = vec![1];\n    v[3];\n}\n");
  (void)home_.write("repo/src/b.rs", "fn b() {}\n");
  // Replies are used in the order pushed, one per round: a read outside the scope, a read inside
  // it, the report, and then plain text, which ends the run because it calls no tool.
  provider_->push(ScriptedReply::tool_call("c1", "read_file", R"({"file_path":"src/b.rs"})"));
  provider_->push(ScriptedReply::tool_call("c2", "read_file", R"({"file_path":"src/a.rs"})"));
  provider_->push(ScriptedReply::tool_call("c3", "report_finding", std::string(kFinding)));
  provider_->push(ScriptedReply::text("1 finding (P1). Risk: medium."));

  std::vector<std::string> progress;
  ReviewAgentConfig settings = config();
  settings.scope_files = {"src/a.rs"};
  settings.max_rounds = 10;
  settings.progress_label = "api";
  settings.progress = kernel::ProgressSink::with_source_id(
      "review", [&progress](std::string_view line) { progress.emplace_back(line); });
  ReviewAgent review = build(settings);
  // Taken before the agent is moved from and run. The pointer leads to the list that the finding
  // tool fills, so the finding can be read from it afterwards.
  const auto findings = review.findings;
  const kernel::Outcome outcome =
      std::move(review.agent).run_to_completion("review the diff", kernel::AutoRespond::Deny);

  EXPECT_EQ(outcome.stop_reason, kernel::StopReason::Stopped) << outcome.error.value_or("");
  ASSERT_EQ(outcome.tool_results.size(), 3u);
  // The engine answers a denied call as blocked, with the middleware's reason.
  EXPECT_EQ(outcome.tool_results[0].output,
            "blocked: path 'src/b.rs' is outside the review scope; tools may only access the "
            "changed/reviewable files (and their parent directories)");
  EXPECT_NE(outcome.tool_results[1].output.find("vec![1]"), std::string::npos);

  const std::vector<tools::Finding> found = findings->snapshot();
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].title, "fix: check the index");
  EXPECT_EQ(found[0].priority, "P1");
  EXPECT_EQ(found[0].file_path, "src/a.rs");
  EXPECT_EQ(found[0].line_start, 3u);
  EXPECT_EQ(found[0].line_end, 4u);

  // The first request starts with the persona; no reminder comes before round 7.
  const auto requests = provider_->requests();
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(requests[0].messages.front().text, review_persona("gpt-4o"));
  for (const auto& request : requests) {
    EXPECT_EQ(request.messages.back().text.find("[review budget]"), std::string::npos);
  }
  // Each round gives a thinking line and each tool call a line of its own, the denied one
  // included, so 4 + 3 makes 7 lines. The finding count first shows on the line for report_finding
  // itself.
  EXPECT_EQ(progress, (std::vector<std::string>{
                          "\x1e"
                          "review [api] · thinking",
                          "\x1e"
                          "review [api] · read_file · src/b.rs",
                          "\x1e"
                          "review [api] · thinking",
                          "\x1e"
                          "review [api] · read_file · src/a.rs",
                          "\x1e"
                          "review [api] · thinking",
                          "\x1e"
                          "review [api] · 1 finding · reporting finding",
                          "\x1e"
                          "review [api] · 1 finding · thinking",
                      }));
}

TEST_F(ReviewAssemblyTest, AReviewStopsAtItsRoundBudget) {
  (void)home_.write("repo/a.rs", "fn a() {}\n");
  // Each call greps for another pattern, such as fn c1, so no two are alike. Four replies are
  // queued though only three rounds may run.
  for (const std::string_view id : {"c1", "c2", "c3", "c4"}) {
    provider_->push(ScriptedReply::tool_call(
        std::string(id), "grep", R"({"pattern":"fn )" + std::string(id) + R"(","path":"."})"));
  }
  ReviewAgentConfig settings = config();
  settings.max_rounds = 3;
  // Turns the tool loop policy off, so that it can have no part in ending the run.
  settings.tool_loop.reset();
  ReviewAgent review = build(settings);
  const kernel::Outcome outcome =
      std::move(review.agent).run_to_completion("review the diff", kernel::AutoRespond::Deny);

  EXPECT_EQ(outcome.stop_reason, kernel::StopReason::MaxRounds) << outcome.error.value_or("");
  const auto requests = provider_->requests();
  ASSERT_EQ(requests.size(), 3u);
  // Rounds 1 and 2 get nothing (3 x 0.7 is 2.1); round 3 the final reminder.
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(requests[i].messages.back().text.find("[review budget]"), std::string::npos);
  }
  // The reminder comes as the last message of the request, which is why the checks look at back()
  // and not at the system prompt.
  const kernel::Message& last = requests[2].messages.back();
  EXPECT_TRUE(last.synthetic);
  EXPECT_TRUE(last.text.starts_with("[review budget] FINAL round (3 of 3)."));
}

}  // namespace
}  // namespace vintrel::review
