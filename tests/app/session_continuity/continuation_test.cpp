/*
 * Checks the way from a finished continuity artifact to a new session that carries on its work:
 * the preview, the visible opening message, the choice of folder and project, and the stored
 * context. Most tests start from `sample_artifact` and change just the fields that matter to them.
 * `start_continuation` creates the session and then injects the hidden brief and the message built
 * by `continuation_message`; the tests read the result back through the session service. The last
 * two cover a failure after creation and one during it.
 */
#include "app/session_continuity/continuation.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/general_workspace/general_workspace.h"
#include "app/session_store/body_decode.h"
#include "app/session_store/display_records.h"
#include "app/sessions/goal_state.h"
#include "engine/kernel/message.h"
#include "engine/toolkit/json.h"
#include "tests/app/sessions/service_fixture.h"
#include "tests/support/scoped_locale.h"

namespace kelvane::session_continuity {
namespace {

namespace fs = std::filesystem;
using vintrel::kernel::Role;

// Every call builds a new artifact, so a test may change its copy freely.
ContinuityArtifact sample_artifact() {
  ContinuityArtifact artifact;
  artifact.artifact_id = "claude-0123456789ab";
  artifact.source_hash = "ab";
  artifact.source_ref = {"claude", "/h/.claude/projects/p/s1.jsonl", "s1", "main", "shop"};
  artifact.model = "claude-sonnet-4-6";
  artifact.generated_at = "2026-01-02T03:04:05Z";
  artifact.work_dir = "/work/shop";
  artifact.receiver_brief = "# 接手简报\n\n目标：修复购物车";
  // The last group holds the evidence counts 4, 2 and 1. They are values of their own and not
  // lengths of the lists before them: there is one next step, for example, against 2 items carried
  // forward.
  artifact.view = {"修复购物车结算", {"推送分支"}, {"是否合入"}, {"测试未跑"}, {4, 2, 1}};
  return artifact;
}

TEST(ContinuityPreview, CopiesTheViewAndLabelsTheModel) {
  const json::Json expected = json::Json::parse(R"({
    "candidateId": "claude-0123456789ab",
    "sourceRef": {"tool": "claude", "source_path": "/h/.claude/projects/p/s1.jsonl",
                  "session_id": "s1", "role": "main", "project_hint": "shop"},
    "modelLabel": "平台高级模型",
    "summary": "修复购物车结算",
    "nextSteps": ["推送分支"],
    "unresolvedItems": ["是否合入"],
    "riskNotes": ["测试未跑"],
    "evidenceSummary": {"deterministicFacts": 4, "carryForwardItems": 2, "unknowns": 1}})");
  const json::Json shown = to_json(preview_view(sample_artifact()));
  // Comparing whole objects also catches a field too many, such as the receiver brief or the
  // working folder, which the preview does not show.
  EXPECT_EQ(shown, expected);
  // Gathered in iteration order to fix the order of the fields as well.
  std::vector<std::string> keys;
  for (auto it = shown.begin(); it != shown.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"candidateId", "sourceRef", "modelLabel", "summary",
                                            "nextSteps", "unresolvedItems", "riskNotes",
                                            "evidenceSummary"}));

  struct Case {
    std::string_view model;
    std::string_view label;
  };
  // A label is found by exact match. Different case or a leading blank is enough to miss it, and a
  // name without a label comes back unchanged, blanks included.
  const Case cases[] = {
      {"claude-sonnet-4-6", "平台高级模型"},
      {"deepseek-v4-flash", "Deepseek Flash"},
      {"Claude-Sonnet-4-6", "Claude-Sonnet-4-6"},
      {" deepseek-v4-flash", " deepseek-v4-flash"},
      {"own-model", "own-model"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.model);
    EXPECT_EQ(model_label(c.model), c.label);
  }
}

TEST(ContinuationMessage, ListsAtMostThreeStepsAndNamesTheProject) {
  struct Case {
    std::string_view name;
    // Applied to a fresh sample before the message is built; an empty function leaves the sample
    // as it is.
    std::function<void(ContinuityArtifact&)> change;
    std::string message;
  };
  // Ends every expected message. Its leading line break leaves a blank line after the list.
  const std::string tail =
      "\n仓库当前状态我会先用 git 命令自行核实；以上未确认项在核实或你更正前只当作待确认线索。";
  const Case cases[] = {
      {"one step", [](ContinuityArtifact&) {},
       "已从 Claude Code 会话接力。\n\n- 项目：shop\n- 接手摘要：修复购物车结算\n"
       "- 下一步：\n  1. 推送分支\n- 未确认项：1 项\n" +
           tail},
      {"five steps, three shown",
       [](ContinuityArtifact& a) {
         // Steps four and five are dropped without a note. The open items are counted from the
         // list, so two give "2 项" although the evidence summary still says 1 unknown.
         a.view.next_steps = {"一", "二", "三", "四", "五"};
         a.view.unresolved_items = {"甲", "乙"};
       },
       "已从 Claude Code 会话接力。\n\n- 项目：shop\n- 接手摘要：修复购物车结算\n"
       "- 下一步：\n  1. 一\n  2. 二\n  3. 三\n- 未确认项：2 项\n" +
           tail},
      {"no steps, no step line",
       [](ContinuityArtifact& a) {
         // Without steps the heading for them disappears too, while the count of open items is
         // printed even at zero.
         a.view.next_steps.clear();
         a.view.unresolved_items.clear();
       },
       "已从 Claude Code 会话接力。\n\n- 项目：shop\n- 接手摘要：修复购物车结算\n"
       "- 未确认项：0 项\n" +
           tail},
      {"a blank hint shows the working folder as stored",
       [](ContinuityArtifact& a) {
         // Blanks decide whether the hint counts as given, but the folder that replaces it is not
         // trimmed, so its leading blank reaches the message.
         a.source_ref.project_hint = " \t";
         a.work_dir = " /work/shop";
         a.view.next_steps.clear();
       },
       "已从 Claude Code 会话接力。\n\n- 项目： /work/shop\n- 接手摘要：修复购物车结算\n"
       "- 未确认项：1 项\n" +
           tail},
      {"neither hint nor folder",
       [](ContinuityArtifact& a) {
         a.source_ref.project_hint = "  ";
         // With the folder gone as well, the project line stays and says that it is unknown. The
         // changed tool shows that the first line uses the tool's label, "Kimi Code", and not its
         // id.
         a.work_dir.reset();
         a.source_ref.tool = "kimi-code";
         a.view.next_steps.clear();
       },
       "已从 Kimi Code 会话接力。\n\n- 项目：（未知）\n- 接手摘要：修复购物车结算\n"
       "- 未确认项：1 项\n" +
           tail},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ContinuityArtifact artifact = sample_artifact();
    c.change(artifact);
    EXPECT_EQ(continuation_message(artifact), c.message);
  }
}

class ContinuationStart : public sessions::ServiceTest {
 protected:
  // The folder must exist: a missing one would send the session to the general workspace and
  // defeat the project cases.
  ContinuationStart() { fs::create_directories(project_); }

  // Reads the stored messages, which include hidden ones that the display leaves out. A failed
  // read is recorded and gives an empty list, so callers check the size before indexing.
  std::vector<vintrel::kernel::Message> messages_of(std::string_view id) const {
    auto read = service_.read_stored_session(id);
    EXPECT_TRUE(read) << read.error().display();
    return read ? read->session.messages : std::vector<vintrel::kernel::Message>{};
  }

  fs::path project_ = dir_.path() / "shop";
  // The registry as it knows the project folder: "p-shop".
  const ProjectOf project_of_ = [this](std::string_view folder) -> std::optional<std::string> {
    // Any other folder has no project, so an id on a session can only come from a match with this
    // one.
    if (fs::path(folder) == project_) return "p-shop";
    return std::nullopt;
  };
};

TEST_F(ContinuationStart, APlaceIsAProjectFolderOrElseTheGeneralWorkspace) {
  auto general = general_workspace::general_workspace_base();
  ASSERT_TRUE(general) << general.error().display();
  // Created for real, so that this case falls back because of where the folder lies and not
  // because it is missing.
  fs::create_directories(*general / "old-task");
  const std::string file = dir_.write("notes.txt", "x").string();
  struct Case {
    std::string_view name;
    std::optional<std::string> work_dir;
    bool general;
  };
  // Anything that is not an existing folder outside the general workspace falls back to that
  // workspace instead of failing. Blanks around a path are removed first, which is why the last
  // case still finds the project.
  const Case cases[] = {
      {"no folder", std::nullopt, true},
      {"a blank folder", "  ", true},
      {"a file", file, true},
      {"a missing folder", (dir_.path() / "gone").string(), true},
      {"inside the general workspace", (*general / "old-task").string(), true},
      {"a project folder", project_.string(), false},
      {"a project folder with blanks around it", " " + project_.string() + "\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ContinuityArtifact artifact = sample_artifact();
    artifact.work_dir = c.work_dir;
    auto started = start_continuation(service_, artifact, std::nullopt, std::nullopt, project_of_);
    ASSERT_TRUE(started) << started.error();
    EXPECT_EQ(started->is_general, c.general);
    EXPECT_TRUE(started->opened);
    EXPECT_EQ(started->artifact_id, "claude-0123456789ab");
    auto meta = service_.load("", started->session_id);
    ASSERT_TRUE(meta) << meta.error().display();
    // The answer must agree with what was stored, since a caller uses it without loading the
    // session again.
    EXPECT_EQ(started->working_dir, meta->working_dir);
    EXPECT_EQ(meta->permission_mode, session_settings::PermissionMode::AcceptEdits);
    // A project session belongs to the folder's project, so that project lists it.
    EXPECT_EQ(meta->project_id, c.general ? std::nullopt : std::optional<std::string>("p-shop"));
    if (!c.general) {
      // The stored folder has its symbolic links resolved, so the expected path is resolved too;
      // the test's own folder may lie behind a link.
      EXPECT_EQ(fs::path(meta->working_dir), fs::canonical(project_));
    }
  }
}

TEST_F(ContinuationStart, TheHintsSetModelAndProviderAndTheContextIsInjected) {
  struct Case {
    std::string_view name;
    std::optional<std::string_view> model;
    std::optional<std::string_view> provider;
    std::optional<std::string> stored_model;
    std::optional<std::string> stored_provider;
  };
  // A hint of blanks stores nothing, exactly like a missing one, while " own-model " is stored
  // without its blanks.
  const Case cases[] = {
      {"no hints", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {"blank hints", " ", "\t", std::nullopt, std::nullopt},
      {"trimmed hints", " own-model ", " mine\n", "own-model", "mine"},
  };
  // One message serves all cases even though they change the working folder, because the hint
  // "shop" takes precedence over the folder.
  const std::string message = continuation_message(sample_artifact());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ContinuityArtifact artifact = sample_artifact();
    artifact.work_dir = project_.string();
    auto started = start_continuation(service_, artifact, c.model, c.provider, project_of_);
    ASSERT_TRUE(started) << started.error();
    auto meta = service_.load("", started->session_id);
    ASSERT_TRUE(meta) << meta.error().display();
    EXPECT_EQ(meta->model, c.stored_model);
    EXPECT_EQ(meta->provider, c.stored_provider);

    const std::vector<vintrel::kernel::Message> messages = messages_of(started->session_id);
    // Needed before the next line: with fewer than two messages, `size() - 2` would wrap around to
    // a huge index.
    ASSERT_GE(messages.size(), 2U);
    // The brief comes before the visible message, so the conversation ends with the assistant and
    // the next turn is the user's.
    const vintrel::kernel::Message& brief = messages[messages.size() - 2];
    const vintrel::kernel::Message& shown = messages.back();
    EXPECT_EQ(brief.role, Role::User);
    EXPECT_TRUE(brief.synthetic);
    EXPECT_EQ(brief.text, artifact.receiver_brief);
    EXPECT_EQ(shown.role, Role::Assistant);
    EXPECT_TRUE(shown.synthetic);
    EXPECT_EQ(shown.text, message);

    // The page shows the visible message; the brief stays hidden context.
    auto display = service_.load_kernel_display(started->session_id);
    ASSERT_TRUE(display) << display.error().display();
    // Two messages were injected and one is displayed, so the brief has been filtered out.
    ASSERT_EQ(display->size(), 1U);
    const auto* said = display->front().get_if<session_store::DisplayMessage::Assistant>();
    ASSERT_NE(said, nullptr);
    EXPECT_EQ(said->content, message);
  }
}

TEST_F(ContinuationStart, AFailedInjectionLeavesNoSessionBehind) {
  ContinuityArtifact artifact = sample_artifact();
  artifact.work_dir = project_.string();
  std::string made;
  // The stored body is damaged before the real injection runs, so the store refuses it.
  const InjectHandoff inject = [&](std::string_view id, std::string_view acknowledgement,
                                   std::string_view brief) {
    // Keeps the id to show later that the session already existed when the injection ran.
    made = std::string(id);
    put_raw_body(id, "{not json");
    // The real service call is made, so the error checked below is the store's own and not one
    // invented by the test.
    return service_.inject_handoff_context(id, acknowledgement, brief);
  };
  auto started =
      start_continuation_with(service_, artifact, std::nullopt, std::nullopt, project_of_, inject);
  ASSERT_FALSE(started);
  // The caller sees a localized prefix followed by the store's text unchanged.
  EXPECT_EQ(started.error(),
            "注入接手上下文失败：" + std::string(sessions::kSeedOnUnreadableBody.view()));
  // Without this check, the count of zero below would also hold if no session had ever been
  // created.
  ASSERT_FALSE(made.empty());
  EXPECT_EQ(number_of_sessions(), 0);
}

TEST_F(ContinuationStart, ACreationFailureNamesTheStoresError) {
  // A database path under a file cannot be opened, so nothing can be created.
  const fs::path blocked = dir_.write("blocked", "x") / "kelvane.db";
  // Constructing the service reports nothing; the unusable path shows up when `start_continuation`
  // tries to create the session.
  const sessions::SessionService broken(blocked, clock_);
  ContinuityArtifact artifact = sample_artifact();
  artifact.work_dir = project_.string();
  auto started = start_continuation(broken, artifact, std::nullopt, std::nullopt, project_of_);
  ASSERT_FALSE(started);
  EXPECT_TRUE(started.error().starts_with("创建会话失败：")) << started.error();
  // Something must follow the prefix. Its wording belongs to the store, so the test leaves it
  // open.
  EXPECT_GT(started.error().size(), std::string_view("创建会话失败：").size());
  // The same failure is repeated in English, which shows that the prefix is chosen when the error
  // arises.
  testing::ScopedLocale english(vintrel::i18n::Locale::English);
  started = start_continuation(broken, artifact, std::nullopt, std::nullopt, project_of_);
  ASSERT_FALSE(started);
  EXPECT_TRUE(started.error().starts_with("Could not create the session: ")) << started.error();
}

}  // namespace
}  // namespace kelvane::session_continuity
