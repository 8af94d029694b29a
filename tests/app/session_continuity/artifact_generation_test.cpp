/*
 * Runs artifact generation from a recorded session file to a stored artifact, mostly with a
 * scripted model. A call serves a stored artifact if it is fresh and meets the model hint;
 * otherwise it asks the model, reads the labelled lines of the answer into a draft, asks again
 * after a refused answer, and stores the result. Calls for one source queue on a lock, and the
 * number of model requests shows which path was taken. Separate tests check how a draft and an
 * inventory become the receiver's brief and the summary view.
 */
#include "app/session_continuity/artifact_generation.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app/session_continuity/artifact_id.h"
#include "engine/capabilities/provider/openai_compat.h"
#include "engine/toolkit/clock.h"
#include "engine/toolkit/json.h"
#include "engine/toolkit/text.h"
#include "tests/app/session_handoff/fixture_home.h"
#include "tests/support/loopback_http_server.h"
#include "tests/support/openai_stream.h"
#include "tests/support/scripted_provider.h"

namespace kelvane::session_continuity {
namespace {

namespace fs = std::filesystem;
using session_handoff::HandoffDraft;
using session_handoff::SourceInventory;
using session_handoff::fixtures::FixtureHome;
using testing::ScriptedProvider;
using testing::ScriptedReply;
using vintrel::kernel::StreamEvent;

// Relative to the fixture's home. The place matters as well as the content: a source outside the
// known session folders is refused before the model is asked.
constexpr std::string_view kWire = ".claude/projects/-work-shop/s1.jsonl";
// The cwd of the first record is where the artifact's work_dir comes from.
constexpr std::string_view kSession =
    R"({"type":"user","cwd":"/work/shop","message":{"role":"user","content":"修复购物车"}})"
    "\n"
    R"({"type":"assistant","message":{"role":"assistant","content":"已修复"}})"
    "\n";
// One labelled item to a line. OBJECTIVE becomes the view's summary, LOOP its next steps, DRIFT
// its risk notes and UNKNOWN its unresolved items. The part of LOOP before the bar is a priority,
// which the view's next steps leave out.
constexpr std::string_view kAnswer =
    "OBJECTIVE: 修复购物车\nDECISION: 用 sqlite\nLOOP: high|推送分支\nDRIFT: 测试未跑\n"
    "UNKNOWN: 是否合入";

// What the callback heard: a text, or "(retry)".
using Heard = std::vector<std::string>;

// Sources and artifacts live in two separate temporary directories. Tests create their own
// providers, so that replies and request counts are not mixed between the calls being compared.
class Generation : public ::testing::Test {
 protected:
  Generation() {
    home_.write(kWire, kSession);
    ref_ = {"claude", (home_.path() / kWire).string(), "s1", "main", "shop"};
  }

  ContinuityPlaces places() const { return {home_.path(), base_.path()}; }

  static std::shared_ptr<ScriptedProvider> provider(std::string model = "model-a") {
    return std::make_shared<ScriptedProvider>(ScriptedProvider::Options{.model_name = model});
  }
  // Queues one whole reply: each string becomes its own text event, followed by the end event.
  // Calling it twice on one provider scripts the first answer and then the answer to the retry.
  static void answer(ScriptedProvider& provider, std::vector<std::string> chunks) {
    std::vector<StreamEvent> events;
    for (std::string& chunk : chunks) events.emplace_back(StreamEvent::TextDelta{std::move(chunk)});
    events.emplace_back(StreamEvent::Done{});
    provider.push(ScriptedReply::events(std::move(events)));
  }

  vintrel::Result<ContinuityArtifact, std::string>
  get(const std::shared_ptr<ScriptedProvider>& provider,
      std::optional<std::string_view> hint = std::nullopt, Heard* heard = nullptr) {
    // An empty optional is the signal for a retry, which keeps it apart from a chunk of text. With
    // no list given, the callback is still passed but drops what it hears.
    const ContinuityProgress progress = [heard](std::optional<std::string_view> text) {
      if (heard != nullptr) heard->push_back(text ? std::string(*text) : "(retry)");
    };
    return get_or_generate_artifact_at(places(), provider, ref_, &progress, hint, clock_);
  }

  FixtureHome home_;
  testing::TempDir base_;
  SessionSourceRef ref_;
  vintrel::ManualClock clock_;
};

TEST_F(Generation, AGeneratedArtifactIsStoredAndReused) {
  auto first = provider();
  answer(*first, {std::string(kAnswer)});
  auto made = get(first);
  ASSERT_TRUE(made) << made.error();
  // The id depends on the tool and the source path and not on the model, so another model's
  // artifact for this session takes the same folder.
  EXPECT_EQ(made->artifact_id, artifact_id_for_parts("claude", ref_.source_path));
  EXPECT_EQ(made->model, "model-a");
  EXPECT_EQ(made->source_ref, ref_);
  EXPECT_EQ(made->work_dir, "/work/shop");
  EXPECT_TRUE(made->source_fingerprint.has_value());
  EXPECT_EQ(made->view.summary, "修复购物车");
  EXPECT_EQ(made->view.next_steps, std::vector<std::string>{"推送分支"});
  EXPECT_EQ(made->view.unresolved_items, std::vector<std::string>{"是否合入"});
  EXPECT_EQ(made->view.risk_notes, std::vector<std::string>{"测试未跑"});
  // The one decision and the one open loop are counted together.
  EXPECT_EQ(made->view.evidence_summary.carry_forward_items, 2U);
  EXPECT_TRUE(made->receiver_brief.starts_with("[接手上下文:继续 Claude Code 会话 s1 的工作]"));
  EXPECT_TRUE(fs::exists(artifacts_root(base_.path()) / made->artifact_id / "audit.json"));

  // Any hint that the stored model meets is served without a model call.
  auto second = provider("model-b");
  for (const std::optional<std::string_view> hint :
       {std::optional<std::string_view>(), std::optional<std::string_view>(" model-a ")}) {
    auto reused = get(second, hint);
    ASSERT_TRUE(reused) << reused.error();
    EXPECT_EQ(*reused, *made);
  }
  // The second provider is called model-b and has no scripted reply, yet it gets model-a's
  // artifact: without a hint the provider's own name does not matter, and a hint is compared with
  // the stored model after trimming.
  EXPECT_EQ(second->request_count(), 0U);
}

TEST_F(Generation, AStaleOrOtherModelArtifactIsRegenerated) {
  struct Case {
    std::string_view name;
    bool change_source;
    std::optional<std::string_view> hint;
  };
  // Each case has a single reason to regenerate. The first gives no hint, so only the source can
  // make the artifact unusable; the second leaves the source alone, so only the hint can.
  const Case cases[] = {
      {"the source changed", true, std::nullopt},
      {"another model asked for", false, "model-b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // In the second round this also makes the artifact left by the first round stale, because that
    // one was made from the longer file. The first provider is therefore asked again and model-a
    // is stored once more.
    home_.write(kWire, kSession);
    auto first = provider();
    answer(*first, {std::string(kAnswer)});
    ASSERT_TRUE(get(first));
    if (c.change_source) {
      // The extra record changes both size and content, so neither the fingerprint nor the hash of
      // the stored artifact matches any longer.
      home_.write(kWire, std::string(kSession) +
                             R"({"type":"user","message":{"role":"user","content":"再改"}})" +
                             "\n");
    }
    auto second = provider("model-b");
    answer(*second, {"OBJECTIVE: 继续修复购物车"});
    auto again = get(second, c.hint);
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(second->request_count(), 1U);
    EXPECT_EQ(again->model, "model-b");
    EXPECT_EQ(again->view.summary, "继续修复购物车");
    // Read back from disk to show that the new artifact took the old one's place and was not
    // merely returned to the caller.
    auto stored = load_fresh_artifact_in(ref_, base_.path());
    ASSERT_TRUE(stored && *stored);
    EXPECT_EQ(**stored, *again);
  }
}

TEST_F(Generation, ProgressReportsEachChunkAndTheRetryInOrder) {
  auto model = provider();
  answer(*model, {"OBJECTIVE: 合入 ", "PR 99"});  // 99 is in no fact: refused, retried
  answer(*model, {"OBJECTIVE: 修复", "购物车"});
  Heard heard;
  auto made = get(model, std::nullopt, &heard);
  ASSERT_TRUE(made) << made.error();
  // Chunks are passed on before the answer as a whole is judged, so text from the refused answer
  // is heard too. The marker falls between the two answers, which tells a listener that what came
  // before it is void.
  EXPECT_EQ(heard, (Heard{"OBJECTIVE: 合入 ", "PR 99", "(retry)", "OBJECTIVE: 修复", "购物车"}));
}

TEST_F(Generation, TwoRequestsForOneSourceAreSerialisedByTheLock) {
  auto model = provider();
  // A live reply stays open until the test feeds and closes it, which lets the first request be
  // held in the middle of its answer.
  auto [feed, reply] = ScriptedReply::live();
  model->push(std::move(reply));
  // Both start as errors, so a thread that never delivers a result fails the checks below.
  vintrel::Result<ContinuityArtifact, std::string> first = vintrel::Err(std::string("unset"));
  vintrel::Result<ContinuityArtifact, std::string> second = vintrel::Err(std::string("unset"));
  // Declared before the guard, so that the guard closes the stream before they are joined
  // whatever assertion ends the test.
  std::jthread one;
  std::jthread two;
  const struct CloseOnExit {
    vintrel::Sender<StreamEvent>& feed;
    // On the normal path the stream has already been closed before the joins, so this closes it a
    // second time.
    ~CloseOnExit() { feed.close(); }
  } closer{feed};
  one = std::jthread([&] { first = get(model); });
  // Without this wait the second thread could reach the lock first, and the roles of the two calls
  // would no longer be fixed.
  ASSERT_TRUE(model->wait_for_requests(1));
  // The first holds the lock while its answer streams; the second queues behind it.
  two = std::jthread([&] { second = get(model); });
  // The answer is held back until the second call is seen waiting. If it were sent earlier, the
  // second call might begin after the artifact was stored and the test would show plain reuse
  // without any contention.
  EXPECT_TRUE(generate_mutex().wait_for_waiters(1));
  EXPECT_FALSE(feed.send(StreamEvent::TextDelta{std::string(kAnswer)}).has_value());
  EXPECT_FALSE(feed.send(StreamEvent::Done{}).has_value());
  feed.close();
  // The results are written by the threads, so they may be read only after both joins.
  one.join();
  two.join();
  ASSERT_TRUE(first) << first.error();
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(*second, *first);
  // One request for two callers means that the second looks in the store after it gets the lock,
  // and finds what the first has just written.
  EXPECT_EQ(model->request_count(), 1U);
}

TEST_F(Generation, FailuresWriteNothingAndCallNoModelWhereTheyCannot) {
  FixtureHome elsewhere;
  // The file exists and holds a valid session, so its location is the sole ground for the refusal.
  const std::string outside = elsewhere.write("x.jsonl", kSession).string();
  auto model = provider();
  // Two bad answers are needed, because the first merely leads to a retry. The error is reported
  // once the second is refused as well.
  answer(*model, {"no objective at all"});
  answer(*model, {"still none"});
  auto failed = get(model);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "判读输出缺少 OBJECTIVE 行");
  // The artifact's folder itself must be absent, so a failed generation leaves no partly filled
  // one. This check has to come before source_path changes, since the id is derived from it.
  EXPECT_FALSE(
      fs::exists(artifacts_root(base_.path()) / artifact_id_for_parts("claude", ref_.source_path)));

  ref_.source_path = outside;
  auto refused = get(model);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("会话来源不在")) << refused.error();
  // Both requests belong to the first call, an answer and its retry; the refused source added
  // none.
  EXPECT_EQ(model->request_count(), 2U);
}

TEST_F(Generation, AStoredArtifactThatDoesNotParseBlocksGeneration) {
  const fs::path folder =
      artifacts_root(base_.path()) / artifact_id_for_parts("claude", ref_.source_path);
  fs::create_directories(folder);
  // A damaged file is reported and not treated as a missing artifact, which would lead to a new
  // one being generated over it.
  std::ofstream(folder / "artifact.json") << "{";
  auto model = provider();
  // The second attempt shows that the first neither removed nor replaced the damaged file.
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto made = get(model);
    ASSERT_FALSE(made);
    EXPECT_TRUE(made.error().starts_with("解析 artifact 失败：")) << made.error();
  }
  EXPECT_EQ(model->request_count(), 0U);
}

TEST_F(Generation, AnOpenAiCompatibleServiceJudgesTheSession) {
  testing::LoopbackHttpServer service;
  // The answer's line feeds travel escaped inside the event's JSON text.
  std::string escaped(kAnswer);
  vintrel::text::replace_all(escaped, "\n", "\\n");
  service.push(testing::says(escaped));
  vintrel::provider::OpenAiCompatConfig config("sk-test", service.url("/v1"), "own-model");
  config.clock = std::make_shared<const vintrel::ManualClock>();
  auto model = vintrel::provider::OpenAiCompatProvider::create(std::move(config));
  ASSERT_TRUE(model) << model.error().message;
  // The progress callback may be null, in which case nothing is reported while the answer streams.
  auto made = get_or_generate_artifact_at(places(), *model, ref_, nullptr, std::nullopt, clock_);
  ASSERT_TRUE(made) << made.error();
  EXPECT_EQ(made->model, "own-model");
  EXPECT_EQ(made->view.next_steps, std::vector<std::string>{"推送分支"});
  const auto requests = service.requests();
  ASSERT_EQ(requests.size(), 1U);
  // The configured address ends in /v1, and the provider appends the rest of the path.
  EXPECT_EQ(requests[0].target, "/v1/chat/completions");
  const json::Json body = json::Json::parse(requests[0].body);
  EXPECT_EQ(body["model"], "own-model");
  // The session's own text has to reach the model, here in the second message of the request.
  EXPECT_NE(body["messages"][1]["content"].get<std::string>().find("修复购物车"),
            std::string::npos);
}

// Leaves the title and the working directory unset, so the brief must print its placeholder for an
// unknown directory.
SourceInventory inventory_for_brief() {
  SourceInventory inventory;
  inventory.session_id = "s1";
  inventory.tool = "kimi-code";
  inventory.main_wire.lines = 17;
  inventory.main_wire.bytes = 2048;
  inventory.subagent_total = 3;
  return inventory;
}

TEST(ReceiverBrief, EmptySectionsSayWhatIsMissing) {
  // The fields are, in order, the objective, decisions, open loops, drift notes and unknowns. Only
  // the decisions list is filled, so the other three sections must show their placeholder lines.
  const HandoffDraft draft{"继续修复", {"用 sqlite"}, {}, {}, {}};
  SourceInventory inventory = inventory_for_brief();
  // The whole text is compared, so any change of wording, punctuation or blank lines in the brief
  // has to be repeated here.
  EXPECT_EQ(
      render_receiver_brief(inventory, draft),
      "[接手上下文:继续 Kimi Code 会话 s1 的工作]\n\n以下来自对历史会话的确定性采集与一次性 LLM "
      "判读(未经用户确认),属于 carried-forward state:\n在本地核实或用户更正前必须保留,"
      "不得静默丢弃;候选未闭环事项未经确认前不得直接当作断点开工。\n\n来源工具:Kimi "
      "Code(kimi-code)\n项目/工作目录:（未知）\n主会话记录:17 行,2048 字节;从属 agent:3 "
      "个。\n\n## 接手目标\n\n继续修复\n\n## Carry-Forward Decisions\n\n- 用 sqlite\n\n## "
      "Carry-Forward Open Loops（未经确认）\n\n- "
      "（未提取到未闭环事项；接手目标请与用户确认）\n\n## Drift Guardrails（容易误信的点）\n\n- "
      "（未标注漂移点；仍须执行下面的核实步骤）\n\n## 未确认项\n\n- "
      "（未标注未知项；仍应独立核实）\n\n## 接手后先做\n\n1. 用简短接手条向用户回报:"
      "已本地核实的事实 / 仍属 carry-forward 的主张 / 计划先处理的事项。\n2. 自行运行 `git "
      "status --short --branch` 与 `git log --oneline -n 8` 等命令核实仓库状态;\n不要假定分支、"
      "测试、PR/MR、运行进程与用户验收状态。\n3. 与用户确认接手目标后再动代码。\n");

  inventory.state.work_dir = "/work/shop";
  // The reverse of the first draft: decisions are empty and the other lists are filled. Between
  // them the two drafts show each list section both with and without entries.
  const HandoffDraft full{"o", {}, {{"high", "推送"}}, {"漂移"}, {"未知"}};
  const std::string brief = render_receiver_brief(inventory, full);
  for (const std::string_view line : {"项目/工作目录:/work/shop\n", "- [high] 推送\n", "- 漂移\n",
                                      "- 未知\n", "- （未提取到已拍板决策）\n"}) {
    EXPECT_NE(brief.find(line), std::string::npos) << line;
  }
}

TEST(ContinuityViewOfDraft, CountsAndLists) {
  const HandoffDraft draft{"o", {"d1", "d2"}, {}, {"r"}, {"u1", "u2", "u3"}};
  SourceInventory inventory = inventory_for_brief();
  const ContinuityView view = view_from_draft(inventory, draft);
  EXPECT_EQ(view.summary, "o");
  EXPECT_TRUE(view.next_steps.empty());
  EXPECT_EQ(view.risk_notes, std::vector<std::string>{"r"});
  // Two decisions and no loops give 2. Decisions count as carried forward but do not become next
  // steps, which is why that list is empty above.
  EXPECT_EQ(view.evidence_summary.carry_forward_items, 2U);
  EXPECT_EQ(view.evidence_summary.unknowns, 3U);
  // A fact value holding blank lines adds only its non-blank line.
  inventory.state.title = "x\n\n  \ny";
  // The earlier view was built before the title was set, so the difference isolates the title's
  // effect and the total number of facts need not be known here.
  EXPECT_EQ(view_from_draft(inventory, draft).evidence_summary.deterministic_facts,
            view.evidence_summary.deterministic_facts + 1);
}

}  // namespace
}  // namespace kelvane::session_continuity
