// A handoff package generated through the dispatcher: a Claude Code session written into the
// case's own HOME, the hosted model slot whose service is a loopback server (the fixture), and a
// real export folder.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/app_home/app_home.h"
#include "app/lib/commands/sessions/session_commands.h"
#include "app/session_handoff/handoff_inputs.h"
#include "app/session_handoff/package_documents.h"
#include "tests/app/lib/commands/sessions/hosted_model_fixture.h"
#include "tests/support/openai_stream.h"

namespace kelvane::session_commands {
namespace {

namespace stdfs = std::filesystem;
using kelvane::testing::files_below;
using vintrel::json::Json;

using testing::kDraftAnswer;
using testing::kInventedAnswer;

// A package is generated from a small source session with the model's answers queued on a loopback
// server, and the files that result are compared with what the renderers give for the same input.
// The command checks its arguments and the source first, then asks the model, and looks at the
// target folder only after that, so some failures cost model calls and others none. Tests
// therefore count requests as well as compare error texts. Queued answers must match the calls a
// case makes, or a leftover one would be served to the next case.
class HandoffCommandsTest : public testing::HostedModelCommandsTest {
 public:
  void SetUp() override {
    HostedModelCommandsTest::SetUp();
    register_handoff_commands(handlers_);
    dir_.write(
        "home/.claude/projects/p/s1.jsonl",
        R"({"type":"user","cwd":"/work/shop","message":{"role":"user","content":"修复登录"}})"
        "\n"
        R"({"type":"assistant","message":{"role":"assistant","content":"已修好"}})"
        "\n");
    stdfs::create_directories(out_);
  }

  // This is public because the lambdas in the failure cases reach it through a reference to this
  // class, which protected access would not allow from inside a test's derived class.
  Json args(const stdfs::path& out_dir) const {
    return Json{{"sourceRef", source_ref()},
                {"outDir", out_dir.string()},
                {"model", "deepseek-v4-flash"},
                {"provider", nullptr}};
  }

  // This hides the base class's call, so the base version has to be named in full; an unqualified
  // call with two arguments would not compile here.
  ipc::Answer call(Json arguments) {
    return HostedModelCommandsTest::call("session_handoff_generate", std::move(arguments));
  }

  // Only the path is formed here. SetUp creates the folder, since generation refuses an export
  // folder that does not exist.
  const stdfs::path out_ = dir_.path() / "exports";
};

TEST_F(HandoffCommandsTest, GeneratesAPackageOnceAndNeverOverwritesIt) {
  model_.push(kelvane::testing::says(kDraftAnswer));
  const ipc::Answer answer = call(args(out_));
  ASSERT_TRUE(answer.ok) << vintrel::json::dump(answer.value);
  const stdfs::path folder = out_ / "handoff-s1";
  EXPECT_EQ(answer.value,
            (Json{{"path", folder.string()}, {"model", "deepseek-v4-flash"}, {"note", nullptr}}));
  ASSERT_EQ(state_->sorbel.resolutions.size(), 1U);
  EXPECT_EQ(state_->sorbel.resolutions[0].model, "deepseek-v4-flash");

  // Each document is what its renderer gives for the session as read now and the model's draft,
  // at the generation time the package itself records.
  auto collected = session_handoff::collect_handoff_inputs_in(
      dir_.path() / "home", *session_handoff::source_ref_from_json(source_ref()), false);
  ASSERT_TRUE(collected) << collected.error();
  session_handoff::SourceInventory inventory = collected->inventory;
  const auto written = files_below(folder);
  // The reference points into written, which must stay alive and unchanged while readme is used. A
  // missing README.md makes at() throw.
  const std::string& readme = written.at("README.md");
  const std::string marker = "- Generated at: ";
  const std::size_t at = readme.find(marker);
  ASSERT_NE(at, std::string::npos);
  // The value runs from the end of the marker to the end of its line. The marker has 16
  // characters, so if it starts at 40 and the newline is at 76, the text is the 20 characters from
  // 56 on. Copying it into the inventory keeps the comparison independent of the clock.
  inventory.generated_at =
      readme.substr(at + marker.size(), readme.find('\n', at) - at - marker.size());
  // The draft is written out by hand as the parsed form of kDraftAnswer, so the two have to be
  // changed together.
  const session_handoff::HandoffDraft draft{
      "修复登录", {"用 sqlite"}, {{"high", "推送分支"}}, {"测试未跑"}, {}};
  const std::map<std::string, std::string> expected = {
      {"README.md", session_handoff::render_package_readme(inventory)},
      {"s1/START-HERE.md", session_handoff::render_pickup_prompt(inventory, folder / "s1")},
      {"s1/handoff-draft.md",
       session_handoff::render_handoff_draft(inventory, draft, "deepseek-v4-flash")},
      {"s1/manifest/source-inventory.md", session_handoff::render_source_inventory(inventory)},
      {"s1/review/drift-audit.md", session_handoff::render_drift_audit(inventory, draft)},
  };
  // Comparing whole maps catches an extra file as well as a missing or different one.
  EXPECT_EQ(written, expected);
  EXPECT_NE(readme.find("- Project: /work/shop\n"), std::string::npos);

  // A second generation asks the model again, then finds the package and leaves it as it was.
  model_.push(kelvane::testing::says("OBJECTIVE: 另一个目标"));
  const ipc::Answer again = call(args(out_));
  EXPECT_FALSE(again.ok);
  EXPECT_EQ(again.value, "目标目录已存在，为避免覆盖已中止：" + folder.string());
  // The second request shows that the existing folder is noticed only after the model has
  // answered.
  EXPECT_EQ(model_.requests().size(), 2U);
  EXPECT_EQ(files_below(folder), written);
}

TEST_F(HandoffCommandsTest, FailuresEndTheGenerationWithTheirTextAndWriteNothing) {
  struct Case {
    std::string_view name;
    // Arguments and error texts are built by functions because the paths in them belong to the
    // running test's own folder.
    std::function<Json(const HandoffCommandsTest&)> arguments;
    std::vector<std::string_view> answers;  // pushed model answers
    std::function<std::string(const HandoffCommandsTest&)> error;
    std::size_t model_calls;
  };
  const Case cases[] = {
      {"no model chosen",
       [](const HandoffCommandsTest& t) {
         Json a = t.args(t.out_);
         a.erase("model");
         return a;
       },
       {},
       [](const HandoffCommandsTest&) { return std::string("请先选择用于整理接手状态的模型"); },
       0},
      {"a source outside the tool's folder",
       [](const HandoffCommandsTest& t) {
         Json a = t.args(t.out_);
         // The file does exist, so the refusal is about where it lies and not about a failed read.
         a["sourceRef"]["source_path"] = t.dir_.write("stray/s1.jsonl", "{}\n").string();
         return a;
       },
       {},
       [](const HandoffCommandsTest& t) {
         return "会话来源不在 claude 的数据目录内：" + (t.dir_.path() / "stray/s1.jsonl").string();
       },
       0},
      {"an export folder that is missing, found only after the model call",
       [](const HandoffCommandsTest& t) { return t.args(t.dir_.path() / "missing"); },
       {kDraftAnswer},
       [](const HandoffCommandsTest& t) {
         return "导出目录不存在：" + (t.dir_.path() / "missing").string();
       },
       1},
      {"a draft refused twice by the local check",
       [](const HandoffCommandsTest& t) { return t.args(t.out_); },
       {kInventedAnswer, kInventedAnswer},
       [](const HandoffCommandsTest&) {
         return std::string("判读输出两次未通过本地校验（OBJECTIVE 含事实清单之外的数字：987654）");
       },
       2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Requests add up over the cases of this one test, so each case counts from its own starting
    // point.
    const std::size_t before = model_.requests().size();
    for (const std::string_view text : c.answers) model_.push(kelvane::testing::says(text));
    const ipc::Answer answer = call(c.arguments(*this));
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.value, c.error(*this));
    EXPECT_EQ(model_.requests().size() - before, c.model_calls);
    // This holds for every case, including the one that names another export folder.
    EXPECT_TRUE(stdfs::is_empty(out_));
  }
}

TEST_F(HandoffCommandsTest, ASourceReferenceWithoutItsFieldsIsAnArgumentError) {
  Json arguments = args(out_);
  arguments["sourceRef"].erase("session_id");
  const ipc::Answer answer = call(arguments);
  EXPECT_FALSE(answer.ok);
  // The missing nested field is reported under its top-level argument, with the field itself named
  // in the reason.
  EXPECT_EQ(answer.value, ipc::invalid_args_text("session_handoff_generate", "sourceRef",
                                                 "missing field `session_id`"));
  EXPECT_TRUE(model_.requests().empty());
  // Neither a request nor a resolution: the command stops before it even looks up the model.
  EXPECT_TRUE(state_->sorbel.resolutions.empty());
}

}  // namespace
}  // namespace kelvane::session_commands
