// install_skill over real marketplaces: git repositories reached through file:// addresses,
// registered and cloned by the marketplace registry and installed by the plugin installer, in the
// case's own HOME; and a scripted model that asks for a missing skill, is approved, and uses it.
#include "app/kernel_host/skills/skill_install_tool.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>

#include "app/kernel_host/assembly/assemble.h"
#include "app/kernel_host/skills/skills_live.h"
#include "app/plugin_install/registry.h"
#include "app/skills_config/skills_config.h"
#include "engine/kernel/tool_context.h"
#include "engine/toolkit/cancel.h"
#include "engine/toolkit/channel.h"
#include "engine/toolkit/json.h"
#include "tests/app/plugin_install/plugin_fixture.h"
#include "tests/support/real_time_limit.h"
#include "tests/support/scoped_env.h"
#include "tests/support/scripted_provider.h"

namespace kelvane::skill_install {
namespace {

namespace stdfs = std::filesystem;
using kelvane::testing::ScriptedProvider;
using kelvane::testing::ScriptedReply;
using vintrel::kernel::AgentCommand;
using vintrel::kernel::AgentEvent;
using vintrel::kernel::ToolResult;

constexpr std::string_view kSkillBody = "---\ndescription: Word documents\n---\nWrite the docx.\n";

class InstallSkillTest : public plugin_install::testing::PluginFixture {
 protected:
  void SetUp() override {
    PluginFixture::SetUp();
    if (HasFatalFailure()) return;
    stdfs::create_directories(project());
    market = make_repo("market", {{".vintrel-plugin/marketplace.json",
                                   R"({"name": "My Tools", "plugins": [
              {"name": "docs", "source": "./plugins/docs/", "version": "1.2.0"},
              {"name": "flat", "source": "./plugins/flat/"}]})"},
                                  {"plugins/docs/skills/zh-docx/SKILL.md", std::string(kSkillBody)},
                                  {"plugins/flat/skills/notes.md", "Take notes.\n"}});
    later = make_repo("later", {{".vintrel-plugin/marketplace.json",
                                 R"({"name": "Zed Tools", "plugins": [
                                     {"name": "other", "source": "./plugins/other/"}]})"},
                                {"plugins/other/skills/zh-docx/SKILL.md", "Another docx.\n"}});
    for (const auto* repo : {&market, &later}) {
      const auto added = plugin_install::marketplace::add_marketplace(repo->url);
      ASSERT_TRUE(added) << added.error().message();
    }
  }

  stdfs::path project() const { return home() / "work"; }
  vintrel::kernel::ToolContext context() const {
    vintrel::kernel::ToolContext context;
    context.working_dir = project();
    context.cancel = vintrel::CancellationToken::never();
    return context;
  }
  ToolResult run(InstallSkillTool& tool, std::string_view arguments) {
    return tool.execute(arguments, context());
  }

  plugin_install::testing::Repo market;
  plugin_install::testing::Repo later;
};

TEST_F(InstallSkillTest, TheFirstMarketplaceThatShipsTheSkillIsInstalledAndItIsUsableAtOnce) {
  // A switched-off skill of that name does not count as installed.
  const stdfs::path disabled = engine_home() / "skills-disabled" / "zh-docx" / "SKILL.md";
  stdfs::create_directories(disabled.parent_path());
  std::ofstream(disabled) << "Parked.\n";
  InstallSkillTool tool;
  EXPECT_TRUE(tool.risk(R"({"skill":"zh-docx"})"));
  EXPECT_EQ(tool.approval_reason(R"({"skill":" zh-docx "})"),
            "Installs plugin docs@My-Tools from " + market.url +
                " to provide the skill `zh-docx`.");

  const ToolResult installed = run(tool, R"({"skill":" zh-docx "})");
  EXPECT_FALSE(installed.is_error) << installed.output;
  EXPECT_EQ(installed.output,
            "Installed docs@My-Tools (v1.2.0). The skill `zh-docx` is now available \xE2\x80\x94 "
            "call use_skill(\"zh-docx\") to continue the task.");
  skills_live::LiveUseSkillTool use(
      std::make_shared<const skills_live::SkillFolders>(skills_live::live_skill_folders));
  const ToolResult used = use.execute(R"({"name":"zh-docx"})", context());
  EXPECT_FALSE(used.is_error) << used.output;
  EXPECT_TRUE(used.output.ends_with("Write the docx.\n")) << used.output;

  // The settings list the plugin's skill as the plugin's, and leave switching it to the plugins.
  bool listed = false;
  for (const skills_config::SkillInfo& row : skills_config::overview_with(project()).skills) {
    if (row.name != "zh-docx" || !row.enabled) continue;
    listed = true;
    EXPECT_EQ(row.scope, skills_config::SkillScope::Plugin);
  }
  EXPECT_TRUE(listed);
  const auto switched = skills_config::set_enabled("zh-docx", false);
  ASSERT_FALSE(switched);
  EXPECT_EQ(switched.error(), "插件技能请通过插件市场管理");

  const ToolResult again = run(tool, R"({"skill":"zh-docx"})");
  EXPECT_FALSE(again.is_error);
  EXPECT_EQ(again.output, "Skill `zh-docx` is already installed \xE2\x80\x94 call "
                          "use_skill(\"zh-docx\") directly.");
  // A plugin that ships the skill as one Markdown file and names no version.
  EXPECT_EQ(run(tool, R"({"skill":"notes","extra":1})").output,
            "Installed flat@My-Tools (vunknown). The skill `notes` is now available \xE2\x80\x94 "
            "call use_skill(\"notes\") to continue the task.");
}

TEST_F(InstallSkillTest, ArgumentsWithoutAUsableNameAreRefused) {
  InstallSkillTool tool;
  const std::string expected =
      "install_skill: expected {\"skill\": \"<name>\"} with a non-empty skill name (no path "
      "separators).";
  for (const std::string& arguments :
       {std::string(R"({"skill":"a/b"})"), std::string(R"({"skill":"a\\b"})"),
        std::string(R"({"skill":""})"), std::string(R"({"skill":"   "})"),
        std::string(R"({"skill":7})"), std::string("{}"), std::string("[]"),
        std::string("not json"), R"({"skill":")" + std::string(65, 'a') + R"("})"}) {
    SCOPED_TRACE(arguments);
    const ToolResult refused = run(tool, arguments);
    EXPECT_TRUE(refused.is_error);
    EXPECT_EQ(refused.output, expected);
  }
}

TEST_F(InstallSkillTest, OnlyRegisteredClonesAreSearchedAndFailuresTellTheModelHowToGoOn) {
  // A folder among the clones that no registration names, and a link to a clone.
  const stdfs::path clones = plugin_home() / "marketplaces";
  const stdfs::path stray = clones / "Stray" / "plugins" / "x" / "skills" / "stray" / "SKILL.md";
  stdfs::create_directories(stray.parent_path());
  std::ofstream(stray) << "Stray.\n";
  stdfs::create_directory_symlink(clones / "My-Tools", clones / "Aa-Link");
  InstallSkillTool tool;
  EXPECT_EQ(tool.approval_reason(R"({"skill":"stray"})"), std::nullopt);
  const ToolResult missing = run(tool, R"({"skill":"stray"})");
  EXPECT_TRUE(missing.is_error);
  EXPECT_EQ(missing.output,
            "No registered marketplace provides a skill named `stray`. Tell the user it is not "
            "available and continue with existing capabilities; do not retry.");
  EXPECT_EQ(find_skill_source("zh-docx")->marketplace, "My-Tools");

  InstallSkillTool failing([](std::string_view, std::string_view) {
    return vintrel::Result<InstalledPlugin, std::string>(vintrel::Err(std::string("disk full")));
  });
  const ToolResult failed = run(failing, R"({"skill":"zh-docx"})");
  EXPECT_TRUE(failed.is_error);
  EXPECT_EQ(failed.output,
            "Installing the plugin for `zh-docx` (docs@My-Tools) failed: disk full. Continue "
            "with existing capabilities and tell the user what is missing.");
}

TEST_F(InstallSkillTest, AScriptedModelInstallsTheSkillOnceApprovedAndUsesIt) {
  const kelvane::testing::ScopedEnv no_key("EXA_API_KEY", std::nullopt);
  auto provider = std::make_shared<ScriptedProvider>();
  provider->push(ScriptedReply::tool_call("c1", "install_skill", R"({"skill":"zh-docx"})"));
  provider->push(ScriptedReply::tool_call("c2", "use_skill", R"({"name":"zh-docx"})"));
  provider->push(ScriptedReply::text("done"));
  const assembly::HostConfig host{
      .session_id = "s1",
      .working_dir = project(),
      .model_id = "deepseek-v3.2",
      .system_prompt = "You are Kelvane.",
      .project_scope = workspace::ProjectScope::single(project().string(), std::nullopt),
      .is_project = true,
      .web_tools = false,
      .session_db = home() / "kelvane.db",
  };
  auto agent = assembly::assemble(
      {.prepared = assembly::prepare_with_mcp(host), .provider = provider}, host);
  ASSERT_TRUE(agent) << agent.error().message;
  vintrel::kernel::AgentHandle session = std::move(*agent).spawn();
  ASSERT_FALSE(session.commands.send(AgentCommand::SendMessage{"write a docx", {}}));
  int approvals = 0;
  for (;;) {
    auto event =
        session.events.receive_for(vintrel::Clock::real(), kelvane::testing::kRealTimeLimit, {});
    ASSERT_TRUE(event) << "the turn did not end";
    if (event->get_if<AgentEvent::TurnComplete>()) break;
    const auto* request = event->get_if<AgentEvent::Request>();
    if (request == nullptr) continue;
    ASSERT_EQ(request->kind, "approval");
    ++approvals;
    EXPECT_EQ((*request->payload)["tool"], "install_skill");
    EXPECT_EQ((*request->payload)["reason"], "Installs plugin docs@My-Tools from " + market.url +
                                                 " to provide the skill `zh-docx`.");
    ASSERT_FALSE(session.commands.send(AgentCommand::Respond{
        request->request_id, vintrel::json::Json::parse(R"({"decision":"allow"})")}));
  }
  EXPECT_EQ(approvals, 1);
  const auto requests = provider->requests();
  ASSERT_EQ(requests.size(), 3U);
  const std::string results = provider->last_tool_results();
  EXPECT_NE(results.find("Write the docx."), std::string::npos) << results;
  EXPECT_TRUE(stdfs::exists(engine_home() / "plugins" / "installed_plugins.json"));
}

}  // namespace
}  // namespace kelvane::skill_install
