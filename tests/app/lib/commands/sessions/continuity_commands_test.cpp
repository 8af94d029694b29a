// Continuing another agent's session through the dispatcher: a Claude Code session (and a Ruroz
// one) written into the case's own HOME, the real session store and artifact folders under it,
// the progress events as the headless platform recorded them, and the hosted model slot whose
// service is a loopback server (the fixture).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/app_home/app_home.h"
#include "app/lib/command_helpers/continuity_provider.h"
#include "app/lib/commands/sessions/session_commands.h"
#include "app/session_continuity/artifact_id.h"
#include "app/session_continuity/artifact_store.h"
#include "app/session_handoff/source_roots.h"
#include "app/session_handoff/sources.h"
#include "app/session_store/body_decode.h"
#include "app/sessions/session_service.h"
#include "engine/kernel/message.h"
#include "tests/app/lib/commands/sessions/hosted_model_fixture.h"
#include "tests/support/openai_stream.h"

namespace kelvane::session_commands {
namespace {

namespace stdfs = std::filesystem;
using testing::kDraftAnswer;
using testing::kInventedAnswer;
using vintrel::json::Json;

// Each test queues model answers on the loopback server, calls a command and then counts three
// things: progress events, model requests and model resolutions. Together these show how far a
// command got and whether it used the model at all. A preview stores its artifact in a folder
// named by an id made from the tool and the path of the source session, and a start or a later
// preview for the same source finds it there. The counts run on through a test, so a later step
// compares them with a number noted earlier.
constexpr std::string_view kProgress = "session-continuity://progress";

class ContinuityCommandsTest : public testing::HostedModelCommandsTest {
 protected:
  void SetUp() override {
    // The base set-up comes first, then two groups of commands are registered, because the last
    // test calls the session_handoff commands as well.
    HostedModelCommandsTest::SetUp();
    register_continuity_commands(handlers_);
    register_handoff_commands(handlers_);
    // The folder must really exist: the session's cwd points at it, and the canonical() call in
    // the first test throws for a missing path.
    stdfs::create_directories(project_);
    // Two lines, one per message. The expected line count and the two tail segments in the lists
    // test depend on this, so another line here changes those numbers.
    write(".claude/projects/p/s1.jsonl",
          R"({"type":"user","cwd":")" + project_.string() +
              R"(","message":{"role":"user","content":"修复登录"}})"
              "\n"
              R"({"type":"assistant","message":{"role":"assistant","content":"已修好"}})"
              "\n");
  }

  stdfs::path write(std::string_view relative, const std::string& content) const {
    return dir_.write("home/" + std::string(relative), content);
  }

  // Without a model the hint is sent as an explicit null instead of being left out.
  Json continuity_args(std::optional<std::string> model = "deepseek-v4-flash") const {
    Json args{{"sourceRef", source_ref()}, {"providerHint", nullptr}};
    args["modelHint"] = model ? Json(*model) : Json();
    return args;
  }

  // The progress events sent so far, as {stage, text}, each checked to carry the source's id.
  std::vector<std::pair<std::string, std::string>> progress() const {
    // The id is computed here from the same two parts, tool and source path, so a command that
    // derived it from anything else would fail the comparison on each event.
    const std::string id =
        session_continuity::artifact_id_for_parts("claude", session_file_.string());
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& event : platform_.events()) {
      if (event.name != kProgress) continue;
      // An event without a window is not addressed to one particular window.
      EXPECT_FALSE(event.window.has_value());
      EXPECT_EQ(event.payload.at("candidateId"), id);
      out.emplace_back(event.payload.at("stage").get<std::string>(),
                       event.payload.at("text").get<std::string>());
    }
    return out;
  }

  // Rebuilds the path of the stored artifact as root, id and file name, so that a test can read
  // the file or damage it behind the commands' back.
  stdfs::path artifact_file() const {
    return session_continuity::artifacts_root(app_home::app_data_dir()) /
           session_continuity::artifact_id_for_parts("claude", session_file_.string()) /
           std::string(session_continuity::kArtifactFile);
  }

  // This only forms the path, from a base class member that already exists at this point; SetUp
  // creates the folder.
  const stdfs::path project_ = dir_.path() / "shop";
};

TEST_F(ContinuityCommandsTest, APreviewGeneratesOnceAndTheStartReusesItsArtifact) {
  // Answers are served in the order they are pushed: the first attempt gets the one that the check
  // refuses, the second gets the usable draft.
  model_.push(kelvane::testing::says(kInventedAnswer));
  model_.push(kelvane::testing::says(kDraftAnswer));
  const ipc::Answer preview = call("session_continuity_preview", continuity_args());
  ASSERT_TRUE(preview.ok) << vintrel::json::dump(preview.value);
  EXPECT_EQ(preview.value.at("candidateId"),
            session_continuity::artifact_id_for_parts("claude", session_file_.string()));
  EXPECT_EQ(preview.value.at("sourceRef"), source_ref());
  EXPECT_EQ(preview.value.at("modelLabel"), "Deepseek Flash");
  EXPECT_EQ(preview.value.at("nextSteps"), Json::array({"推送分支"}));
  // The first answer is refused, so the second attempt is announced between the two streams.
  const std::vector<std::pair<std::string, std::string>> heard = progress();
  ASSERT_EQ(heard.size(), 4U);
  // "collecting" and "retrying" must have an empty text. For "generating" just the stage is
  // compared and its text is left open.
  EXPECT_EQ(heard[0], (std::pair<std::string, std::string>{"collecting", ""}));
  EXPECT_EQ(heard[1].first, "generating");
  EXPECT_EQ(heard[2], (std::pair<std::string, std::string>{"retrying", ""}));
  EXPECT_EQ(heard[3].first, "generating");
  EXPECT_EQ(model_.requests().size(), 2U);
  // Two requests but one resolution: the model client is made once and serves both attempts.
  EXPECT_EQ(state_->sorbel.resolutions.size(), 1U);

  // The start finds the fresh artifact: no event, no model client, no model call.
  const ipc::Answer started = call("session_continuity_start", continuity_args());
  ASSERT_TRUE(started.ok) << vintrel::json::dump(started.value);
  EXPECT_EQ(progress().size(), 4U);
  EXPECT_EQ(model_.requests().size(), 2U);
  EXPECT_EQ(state_->sorbel.resolutions.size(), 1U);
  EXPECT_EQ(started.value.at("artifactId"), preview.value.at("candidateId"));
  EXPECT_EQ(started.value.at("opened"), true);
  EXPECT_EQ(started.value.at("isGeneral"), false);
  // The expected path is canonical too, so a symlink on the way to the test folder makes no
  // difference.
  EXPECT_EQ(stdfs::path(started.value.at("workingDir").get<std::string>()),
            stdfs::canonical(project_));

  // The new session opens with the stored brief and the visible message, and runs the model.
  auto service = sessions::SessionService::open_default();
  ASSERT_TRUE(service) << service.error().display();
  const std::string id = started.value.at("sessionId").get<std::string>();
  auto meta = service->load("", id);
  ASSERT_TRUE(meta) << meta.error().display();
  EXPECT_EQ(meta->model, "deepseek-v4-flash");
  auto read = service->read_stored_session(id);
  ASSERT_TRUE(read) << read.error().display();
  const auto& messages = read->session.messages;
  // The check has to stop the test, because the next lines index size() - 2, which would wrap
  // around to a huge number if there were just one message.
  ASSERT_GE(messages.size(), 2U);
  std::ifstream stored(artifact_file());
  auto artifact = session_continuity::artifact_from_json(Json::parse(stored));
  ASSERT_TRUE(artifact) << artifact.error();
  // The order matters: the brief comes directly before the visible message, which is the last one.
  EXPECT_EQ(messages[messages.size() - 2].text, artifact->receiver_brief);
  EXPECT_TRUE(messages.back().text.starts_with("已从 Claude Code 会话接力。"));
}

TEST_F(ContinuityCommandsTest, AnotherModelRegeneratesAndAFailingResolverStopsAfterCollecting) {
  model_.push(kelvane::testing::says(kDraftAnswer));
  ASSERT_TRUE(call("session_continuity_preview", continuity_args()).ok);
  // The count doubles as the index of the first event that the second preview will send.
  const std::size_t before = progress().size();

  // A hint naming another model than the stored artifact's makes a new one.
  model_.push(kelvane::testing::says(kDraftAnswer));
  const ipc::Answer other = call("session_continuity_preview", continuity_args("glm-5"));
  ASSERT_TRUE(other.ok) << vintrel::json::dump(other.value);
  // The label is the hint itself here, whereas "deepseek-v4-flash" is shown under a separate
  // display name.
  EXPECT_EQ(other.value.at("modelLabel"), "glm-5");
  EXPECT_EQ(progress()[before].first, "collecting");
  // The size is asserted before element 1 is read, so a missing resolution ends the test instead
  // of reading past the end.
  ASSERT_EQ(state_->sorbel.resolutions.size(), 2U);
  EXPECT_EQ(state_->sorbel.resolutions[1].model, "glm-5");

  // A slot without a key cannot make a model client: one "collecting", then the resolver's text.
  state_->sorbel.slot->api_key.reset();
  const std::size_t sent = progress().size();
  const ipc::Answer refused =
      call("session_continuity_start", continuity_args("deepseek-v4-flash"));
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.value, std::string(gui::kNoSorbelApiKey));
  const auto heard = progress();
  ASSERT_EQ(heard.size(), sent + 1);
  EXPECT_EQ(heard.back(), (std::pair<std::string, std::string>{"collecting", ""}));
  // One request for each of the two previews, and none for the refused start.
  EXPECT_EQ(model_.requests().size(), 2U);
}

TEST_F(ContinuityCommandsTest, ACorruptArtifactFailsInsteadOfBeingRegenerated) {
  model_.push(kelvane::testing::says(kDraftAnswer));
  ASSERT_TRUE(call("session_continuity_preview", continuity_args()).ok);
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before the next command reads it.
  std::ofstream(artifact_file(), std::ios::trunc) << "{broken";
  const std::size_t sent = progress().size();
  // Neither command replaces the broken file, so the second one meets the same text as the first.
  for (const std::string_view command :
       {"session_continuity_preview", "session_continuity_start"}) {
    SCOPED_TRACE(command);
    const ipc::Answer answer = call(command, continuity_args());
    EXPECT_FALSE(answer.ok);
    EXPECT_TRUE(answer.value.get<std::string>().starts_with("解析 artifact 失败："))
        << vintrel::json::dump(answer.value);
  }
  // Not even "collecting" is sent, so the stored artifact is read before any progress is
  // announced.
  EXPECT_EQ(progress().size(), sent);
  // The single request is the one that made the artifact in the first place.
  EXPECT_EQ(model_.requests().size(), 1U);
}

TEST_F(ContinuityCommandsTest, ArgumentErrorsNameTheCommandAndTheKey) {
  struct Case {
    std::string_view command;
    Json arguments;
    std::string_view key;
  };
  Json without_id = source_ref();
  without_id.erase("session_id");
  // The key reported is the top-level argument even when the fault lies deeper: a "limit" of "ten"
  // is reported as "filter", and a missing session_id as "sourceRef". The modelHint case passes a
  // complete sourceRef so that the hint is the only fault.
  const Case cases[] = {
      {"session_continuity_candidates", Json::object(), "filter"},
      {"session_continuity_candidates", Json{{"filter", Json{{"limit", "ten"}}}}, "filter"},
      {"session_continuity_wire_stats", Json{{"sourceRef", without_id}}, "sourceRef"},
      {"session_continuity_tail_preview", Json::object(), "sourceRef"},
      {"session_continuity_display_titles", Json{{"requests", Json::array({Json::object()})}},
       "requests"},
      {"session_continuity_preview", Json{{"sourceRef", without_id}}, "sourceRef"},
      {"session_continuity_start", Json{{"sourceRef", source_ref()}, {"modelHint", 3}},
       "modelHint"},
      {"session_handoff_list", Json::object(), "tool"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " " + vintrel::json::dump(c.arguments));
    const ipc::Answer answer = call(c.command, c.arguments);
    EXPECT_FALSE(answer.ok);
    const std::string text = answer.value.get<std::string>();
    // Only the start of the text is fixed; the reason that follows it may vary.
    EXPECT_TRUE(text.starts_with("invalid args `" + std::string(c.key) + "` for command `" +
                                 std::string(c.command) + "`"))
        << text;
  }
  // No request and no event after all the cases: the arguments are decoded before any work begins.
  EXPECT_TRUE(model_.requests().empty());
  EXPECT_TRUE(progress().empty());
}

TEST_F(ContinuityCommandsTest, ThePickersListsComeFromTheSourceSession) {
  const ipc::Answer listed =
      call("session_continuity_candidates", Json{{"filter", Json::object()}});
  ASSERT_TRUE(listed.ok) << vintrel::json::dump(listed.value);
  ASSERT_EQ(listed.value.size(), 1U);
  const Json candidate = listed.value[0];
  EXPECT_EQ(candidate.at("sourceRef").at("source_path"), session_file_.string());

  // A candidate's reference is a valid argument, and a whole candidate is a title request.
  const ipc::Answer stats =
      call("session_continuity_wire_stats", Json{{"sourceRef", candidate.at("sourceRef")}});
  ASSERT_TRUE(stats.ok) << vintrel::json::dump(stats.value);
  EXPECT_EQ(stats.value.at("wireLines"), 2);
  EXPECT_EQ(stats.value.at("wireBytes"), stdfs::file_size(session_file_));
  const ipc::Answer tail =
      call("session_continuity_tail_preview", Json{{"sourceRef", candidate.at("sourceRef")}});
  ASSERT_TRUE(tail.ok) << vintrel::json::dump(tail.value);
  EXPECT_EQ(tail.value.at("segments").size(), 2U);

  // A product session that is no longer in its database has no wire rather than failing.
  auto service = sessions::SessionService::open_default();
  ASSERT_TRUE(service) << service.error().display();
  ASSERT_TRUE(service->list_pinned());
  // The path combines the database with a session id that was never stored there, so the database
  // can be opened but the lookup finds nothing.
  const std::string gone = session_handoff::kelvane_source_path(
      session_handoff::kelvane_db_under(dir_.path() / "home"), "gone");
  const ipc::Answer missing =
      call("session_continuity_wire_stats", Json{{"sourceRef", Json{{"tool", "kelvane"},
                                                                    {"source_path", gone},
                                                                    {"session_id", "gone"},
                                                                    {"role", "main"},
                                                                    {"project_hint", nullptr}}}});
  ASSERT_TRUE(missing.ok) << vintrel::json::dump(missing.value);
  // The line count is null, meaning there is no wire, while the byte count is a plain 0.
  EXPECT_EQ(missing.value, (Json{{"wireLines", nullptr}, {"wireBytes", 0}}));

  struct Case {
    std::size_t requests;
    std::size_t answers;
  };
  // An empty list gives an empty array, and of 100 requests only the first 80 places are answered.
  // All requests repeat one candidate, so 80 answers also show that equal requests are not merged.
  for (const Case c : {Case{0, 0}, Case{1, 1}, Case{100, 80}}) {
    SCOPED_TRACE(c.requests);
    Json requests = Json::array();
    for (std::size_t i = 0; i < c.requests; ++i) requests.push_back(candidate);
    const ipc::Answer titles =
        call("session_continuity_display_titles", Json{{"requests", requests}});
    ASSERT_TRUE(titles.ok) << vintrel::json::dump(titles.value);
    EXPECT_TRUE(titles.value.is_array());
    EXPECT_EQ(titles.value.size(), c.answers);
  }
}

TEST_F(ContinuityCommandsTest, ReadingFailuresReachThePageUnchanged) {
  const ipc::Answer cursor =
      call("session_continuity_candidates", Json{{"filter", Json{{"tool", "cursor"}}}});
  EXPECT_FALSE(cursor.ok);
  EXPECT_EQ(cursor.value, session_handoff::unsupported_tool_error("cursor"));

  // The reference still names the file that SetUp wrote, so the failure comes from opening it and
  // not from the arguments.
  stdfs::remove(session_file_);
  const ipc::Answer tail =
      call("session_continuity_tail_preview", Json{{"sourceRef", source_ref()}});
  EXPECT_FALSE(tail.ok);
  EXPECT_TRUE(
      tail.value.get<std::string>().starts_with("打开 " + session_file_.string() + " 失败："))
      << vintrel::json::dump(tail.value);
}

TEST_F(ContinuityCommandsTest, HandoffConfigAndListing) {
  const ipc::Answer config = call("session_handoff_config", Json::object());
  ASSERT_TRUE(config.ok);
  // The text comparison also fixes the order of the tools, which the refusal at the end of this
  // test repeats.
  EXPECT_EQ(vintrel::json::dump(config.value),
            R"({"supported_tools":["kimi-code","vintrel","ruroz","claude","kelvane","zcode"],)"
            R"("model_note":"接手状态由所选模型整理，按该模型计费；未选择模型时不生成。"})");

  write(".ruroz/sessions/2024/r1.jsonl",
        R"({"type":"session_meta","payload":{"cwd":"/work/api","title":"Api work"}})"
        "\n"
        R"({"type":"response_item","payload":{"type":"message","role":"user",)"
        R"("content":[{"type":"input_text","text":"add an endpoint"}]}})"
        "\n");
  // The leading space and the capital letter are deliberate: the name is trimmed and lower-cased
  // before it is matched. HOME also holds the Claude session, so a single result shows that the
  // list is limited to the tool asked for.
  const ipc::Answer ruroz = call("session_handoff_list", Json{{"tool", " Ruroz"}});
  ASSERT_TRUE(ruroz.ok) << vintrel::json::dump(ruroz.value);
  ASSERT_EQ(ruroz.value.size(), 1U);
  EXPECT_EQ(ruroz.value[0].at("tool"), "ruroz");
  EXPECT_EQ(ruroz.value[0].at("title"), "Api work");

  const ipc::Answer cursor = call("session_handoff_list", Json{{"tool", "cursor"}});
  EXPECT_FALSE(cursor.ok);
  EXPECT_EQ(
      cursor.value,
      "暂不支持 cursor 的会话接力包（当前支持 kimi-code / vintrel / ruroz / claude / kelvane / "
      "zcode）");
}

}  // namespace
}  // namespace kelvane::session_commands
