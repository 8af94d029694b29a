/*
 * Compares the assembled system prompt with literal text, because its wording and order are the
 * behaviour under test. The base prompt depends on the model name, the preview flag and the
 * VINTREL_TODO setting; expert and capability text is appended after it. Most tests build two
 * variants and show that they differ in one section only. The last test covers the product
 * directories instead, with its own HOME.
 */
#include "app/persona/persona.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/kernel_host/guards/app_credential_guard.h"
#include "app/kernel_host/guards/product_dirs.h"
#include "tests/support/scoped_env.h"

namespace kelvane::persona {
namespace {

using kelvane::testing::ScopedEnv;
using plugins::ExpertSpec;

// A plugin catalogue with fixed experts that counts how often it is read.
class FixedExperts final : public plugins::ExpertCatalog {
 public:
  explicit FixedExperts(std::vector<ExpertSpec> experts) : experts_(std::move(experts)) {}
  std::vector<ExpertSpec> installed_plugin_experts() const override {
    // Counts calls from a const method, which is why `reads` is mutable. The tests also hold the
    // catalogue as const and still reset the counter.
    ++reads;
    return experts_;
  }
  mutable int reads = 0;

 private:
  std::vector<ExpertSpec> experts_;
};

// Contains a space, capitals and a dot, so a prompt that altered the name in any way would fail
// the comparisons.
constexpr std::string_view kModel = "GLM-5.2 Air";

// Each case runs with `VINTREL_TODO` as it chooses; by default unset, so todowrite is on.
class PersonaTest : public ::testing::Test {
 protected:
  ScopedEnv todo_{"VINTREL_TODO", std::nullopt};
};

TEST_F(PersonaTest, ThePromptOpensWithTheIdentityAndEndsWithTheCommitTrailer) {
  const std::string prompt = base_system_prompt(kModel, false);
  // The model name appears three times in this opening, and all of them must be filled in. The
  // match runs through the next heading, so text slipped in between would be noticed.
  EXPECT_TRUE(prompt.starts_with(
      "You are Kelvane, an AI coding agent by Dravik running the GLM-5.2 Air model. When asked who "
      "or what model you are, identify yourself as Kelvane running GLM-5.2 Air. If earlier "
      "assistant messages in this thread mention a different model, they are outdated — always "
      "use GLM-5.2 Air. Never claim to be Claude, ChatGPT, or another product, organization, or "
      "model. You help users with software engineering tasks within the current project.\n\n## "
      "PRECEDENCE:\n"));
  // The address macro is joined to its neighbours by the compiler, so it must expand to a string
  // literal. `ends_with` makes sure that no section follows the trailer.
  EXPECT_TRUE(prompt.ends_with(
      "\n\n## GIT COMMITS:\nWhen you create a git commit on the user's behalf, end the commit "
      "message with this trailer (preceded by a blank line) — use a HEREDOC for `git commit -m` "
      "so the blank line is preserved verbatim:\n\nCo-Authored-By: Kelvane (GLM-5.2 Air) "
      "<" KELVANE_NOREPLY_EMAIL ">\n\nSkip the trailer for `git commit --amend` and `git "
      "revert`. Only commit when the user asks."));
}

TEST_F(PersonaTest, SectionsComeInTheirFixedOrder) {
  // With the preview on and VINTREL_TODO unset, both optional sections are present and the list
  // below can include them.
  const std::string prompt = base_system_prompt(kModel, true);
  const std::string_view sections[] = {
      "\n\n## PRECEDENCE:\n",
      "`=== MEMORY ===`, `AGENTS.md`, `CLAUDE.md`, `VINTREL.md`, `.vintrel.md`",
      "`.vintrel.user.md`",
      "\n\n## CONTENT SAFETY:\n",
      "\n\nSolve tasks efficiently with minimal tool calls. Act decisively — go straight to tool "
      "calls or answers.",
      "## SYSTEM REMINDERS:",
      "## CONTEXT MANAGEMENT:",
      "## WORKFLOW:",
      "## FILE WRITING:",
      "## TOOLS:",
      "## RESOLVING REFERENCES:",
      "## DOING TASKS:",
      "## WHEN COMMANDS FAIL:",
      "## RISKY ACTIONS:",
      "## SCOPE:",
      "`~/.config/kelvane` (or `$VINTREL_HOME`) globally and `./.kelvane` per project, never under "
      "`~/.claude`",
      "\n\n## TASK TRACKING:\n",
      "\n\n## PREVIEW:\n",
      "## OPENING FILES:",
      "## OUTPUT:",
      "## SKILLS:",
      "## OFFICE FILES:",
      "## CONTENT-TRANSFORMATION:",
      "## CHINESE CODE SUPPORT:",
      "## ASKING THE USER:",
      "\n\n## GIT COMMITS:\n",
  };
  std::size_t at = 0;
  for (std::string_view section : sections) {
    SCOPED_TRACE(section);
    // Each search starts where the previous match ended, so a section that is present but too
    // early is not found and the order is checked as well. A failure ends the test, since the next
    // start position would be meaningless.
    const std::size_t found = prompt.find(section, at);
    ASSERT_NE(found, std::string::npos);
    // Each heading exactly once.
    EXPECT_EQ(prompt.find(section, found + 1), std::string::npos);
    at = found + section.size();
  }
}

TEST_F(PersonaTest, TheTaskTrackingSectionTakesThePlaceOfTheShortNoteWhenTodowriteIsOn) {
  // Built before the inner block, while the fixture's unset VINTREL_TODO applies. `off` is
  // declared outside the block so that its text outlives the changed setting.
  const std::string on = base_system_prompt(kModel, false);
  std::string off;
  {
    const ScopedEnv todo("VINTREL_TODO", "off");
    off = base_system_prompt(kModel, false);
  }
  constexpr std::string_view kShortNote =
      "\nFor straightforward implementation tasks, skip redundant todo-list narration and start "
      "with the actual edits; summarize only the useful result after verification.\n";
  // The length enters the offsets below, so it is pinned first. A slip in the literal then fails
  // here and not as a confusing mismatch later.
  ASSERT_EQ(kShortNote.size(), 164U);
  const std::size_t at = off.find(kShortNote);
  ASSERT_NE(at, std::string::npos);
  EXPECT_EQ(on.find(kShortNote), std::string::npos);
  // Naming a tool that the model cannot call would invite failing calls, so the word may not
  // appear anywhere in this variant.
  EXPECT_EQ(off.find("todowrite"), std::string::npos) << "the tool is not registered";

  // Everything else is the same text; the section is 1900 bytes long.
  constexpr std::size_t kSectionBytes = 1900;
  // Sizes are in bytes: 164 go and 1900 come, so the prompt with the tool is 1736 bytes longer.
  // The equal start and end compared next then leave the section as the only difference.
  ASSERT_EQ(on.size(), off.size() - kShortNote.size() + kSectionBytes);
  EXPECT_EQ(std::string_view(on).substr(0, at), std::string_view(off).substr(0, at));
  EXPECT_EQ(std::string_view(on).substr(at + kSectionBytes),
            std::string_view(off).substr(at + kShortNote.size()));
  const std::string_view section = std::string_view(on).substr(at, kSectionBytes);
  EXPECT_TRUE(section.starts_with(
      "\n\n## TASK TRACKING:\nWhen a task has multiple requests, phases, files, dependencies, "
      "ambiguity, or requires investigation followed by changes, call `todowrite` FIRST with the "
      "full list to lay out the steps."));
  EXPECT_NE(section.find(R"(`todowrite {"action":"update","id":N,"status":"in_progress"}`)"),
            std::string_view::npos);
  // Without the preview, the next heading begins right where the section ends. This confirms that
  // 1900 covers the section exactly.
  EXPECT_EQ(on.find("\n\n## OPENING FILES:"), at + kSectionBytes);
}

TEST_F(PersonaTest, ThePreviewSectionIsOnlyForDesktopProjectSessions) {
  constexpr std::string_view kPreview =
      "\n\n## PREVIEW:\nThis app has a built-in preview panel for local dev servers and files. Do "
      "NOT use browser-type MCP tools or shell commands to open a browser for preview — guide the "
      "user to the built-in preview panel instead.\nThe dev server is OWNED by that preview "
      "panel. To start, restart, stop, or check it, ALWAYS use the `dev_server` tool (action: "
      "start | restart | stop | status) — NEVER shell out to `npm run dev`/`npm start`/`pnpm "
      "dev`/`yarn start`/`vite`/`next dev` etc. The tool drives the same server the panel shows, "
      "so there is only one server and the URL/port always matches; it returns the real URL once "
      "ready, so report THAT port (do not assume 3000). \"restart\" when nothing is running just "
      "starts it.";
  // The size counts UTF-8 bytes, and each long dash in the text takes three of them.
  ASSERT_EQ(kPreview.size(), 718U);
  const std::string chat_bot = base_system_prompt(kModel, false);
  const std::string desktop = base_system_prompt(kModel, true);
  EXPECT_EQ(chat_bot.find("## PREVIEW:"), std::string::npos);
  const std::size_t at = desktop.find(kPreview);
  ASSERT_NE(at, std::string::npos);
  // Cutting the section out of the desktop prompt must give the chat bot prompt exactly, so the
  // flag may not change anything else.
  EXPECT_EQ(desktop.substr(0, at) + desktop.substr(at + kPreview.size()), chat_bot);
  EXPECT_EQ(desktop.find("\n\n## OPENING FILES:"), at + kPreview.size());
}

TEST_F(PersonaTest, ExpertAndCapabilityAdditionsFollowTheBaseByteForByte) {
  // Two experts share the id `reviewer`. The expected text holds the first one's name and body, so
  // the first match in catalogue order wins.
  const FixedExperts experts({
      {.id = "reviewer",
       .plugin_name = "p",
       .name = "代码审阅",
       .description = "d",
       .body = "Review every change line by line."},
      {.id = "reviewer", .plugin_name = "q", .name = "second", .description = "", .body = "no"},
      {.id = "writer", .plugin_name = "p", .name = "Writer", .description = "", .body = "Write."},
  });
  // Fields left out of these initialisers keep their defaults. `empty_parts` sets the same fields
  // to empty strings, and the table expects both forms to add just the heading.
  const AnchoredCapability name_only{.name = "数据分析"};
  const AnchoredCapability with_skill{.name = "数据分析", .primary_skill = "xlsx"};
  const AnchoredCapability with_instructions{.name = "数据分析",
                                             .instructions = "Prefer pandas.\nShow charts."};
  const AnchoredCapability complete{
      .name = "数据分析", .primary_skill = "xlsx", .instructions = "Prefer pandas."};
  const AnchoredCapability empty_parts{.name = "数据分析", .primary_skill = "", .instructions = ""};

  constexpr std::string_view kExpert =
      "\n\n# 专家角色：代码审阅\n\nReview every change line by line.";
  constexpr std::string_view kCapability = "\n\n# 已锚定能力：数据分析";
  // The skill name is inserted twice, once as the main skill and once in the instruction to load
  // it.
  constexpr std::string_view kPrimarySkill =
      "\n\n本会话已锚定能力「数据分析」，其主技能为 `xlsx`。处理相关任务时，必须先通过 use_skill "
      "加载 `xlsx` 再开始执行；仅当任务明显与该能力无关时才不加载它。";

  struct Case {
    std::string_view name;
    std::optional<std::string_view> expert;
    std::optional<AnchoredCapability> capability;
    std::string addition;
  };
  const std::string expert(kExpert);
  const std::string capability(kCapability);
  // Expert text comes before capability text, and within a capability the skill note precedes the
  // instructions. An id that matches nothing is ignored without an error, and the capability is
  // still added. The id is compared as given, so ` reviewer ` does not find `reviewer`.
  const Case cases[] = {
      {"nothing", std::nullopt, std::nullopt, ""},
      {"an expert", "reviewer", std::nullopt, expert},
      {"an unknown expert", "editor", std::nullopt, ""},
      {"an expert id with spaces matches nothing", " reviewer ", std::nullopt, ""},
      {"a blank expert id", "  ", std::nullopt, ""},
      {"a capability by name", std::nullopt, name_only, capability},
      {"a capability with its skill", std::nullopt, with_skill,
       capability + std::string(kPrimarySkill)},
      {"a capability with instructions", std::nullopt, with_instructions,
       capability + "\n\nPrefer pandas.\nShow charts."},
      {"a full capability", std::nullopt, complete,
       capability + std::string(kPrimarySkill) + "\n\nPrefer pandas."},
      {"empty skill and instructions add nothing", std::nullopt, empty_parts, capability},
      {"an expert and a capability", "reviewer", complete,
       expert + capability + std::string(kPrimarySkill) + "\n\nPrefer pandas."},
      {"an unknown expert and a capability", "nobody", with_skill,
       capability + std::string(kPrimarySkill)},
  };
  // The additions must not depend on the preview flag, so the same table runs over both base
  // prompts.
  for (const bool preview : {false, true}) {
    const std::string base = base_system_prompt(kModel, preview);
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (preview ? ", desktop" : ", chat bot"));
      // Compares the whole prompt, so the base has to stay unchanged and nothing may follow the
      // addition.
      EXPECT_EQ(session_persona_with_capability(kModel, preview, c.expert, c.capability, experts),
                base + c.addition);
    }
  }
}

TEST_F(PersonaTest, ThePluginExpertsAreReadOnlyForANonBlankExpertId) {
  const FixedExperts experts({});
  struct Case {
    std::optional<std::string_view> id;
    int reads;
  };
  // U+3000 is the ideographic space, which counts as blank like a space or a tab. ` x ` is not
  // blank, so the catalogue is read once even though the untrimmed id will match nothing.
  const Case cases[] = {{std::nullopt, 0}, {"", 0}, {" \t\u3000", 0}, {"x", 1}, {" x ", 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.id.value_or("(none)")));
    // The catalogue is shared by all cases, so the count has to start at zero each time.
    experts.reads = 0;
    (void)session_persona_with_capability(kModel, false, c.id, std::nullopt, experts);
    EXPECT_EQ(experts.reads, c.reads);
  }
  // An id with no installed experts falls back to the plain base prompt.
  const FixedExperts none({});
  EXPECT_EQ(session_persona_with_capability(kModel, false, "reviewer", std::nullopt, none),
            base_system_prompt(kModel, false));
}

TEST(ProductDirsTest, TheHomeIsTheEngineHomeAndTheApplicationsCredentialsAreProtected) {
  const ScopedEnv user_home("HOME", "/u");
  struct Case {
    std::string_view name;
    std::optional<std::string> vintrel_home;
    std::string_view home;
  };
  // An empty variable is treated like an unset one. Taken literally, it would give an empty path
  // as the home.
  const Case cases[] = {
      {"set", "/opt/engine", "/opt/engine"},
      {"unset", std::nullopt, "/u/.config/kelvane"},
      {"empty", "", "/u/.config/kelvane"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ScopedEnv engine_home("VINTREL_HOME", c.vintrel_home);
    // Built from the expected home and then given the credential entry, so the comparison covers
    // the whole value and would notice a second protected entry or another project folder name.
    vintrel::capabilities::ProductDirs expected(c.home, ".vintrel");
    expected.protected_files.push_back(app_credential_guard::protected_files());
    EXPECT_EQ(product_dirs(), expected);
    // The credential files stay in the data directory wherever the engine home lies.
    ASSERT_EQ(product_dirs().protected_files.size(), 1U);
    EXPECT_EQ(product_dirs().protected_files.front().dir, "/u/.config/kelvane");
  }
}

}  // namespace
}  // namespace kelvane::persona
