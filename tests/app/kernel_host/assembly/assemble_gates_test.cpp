// The chain's gates in an assembled session over a scripted model, real tools and files: plan
// mode, the narration guard and the credential guards refuse a call before anything runs.
#include "app/kernel_host/assembly/assemble.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "app/kernel_host/guards/narration_guard.h"
#include "app/kernel_host/guards/plan_mode.h"
#include "app/session_display/guard_notice.h"
#include "engine/toolkit/json.h"
#include "tests/app/kernel_host/assembly/assemble_fixture.h"
#include "tests/support/scripted_provider.h"

namespace kelvane::assembly {
namespace {

namespace fs = std::filesystem;
using kelvane::testing::ScriptedReply;

TEST_F(AssembleTest, PlanModeRefusesAWriteBeforeItRuns) {
  HostConfig host = config();
  host.plan_mode.set(true);
  provider_->push(
      ScriptedReply::tool_call("c1", "write_file", R"({"path":"notes.txt","content":"x"})"));
  provider_->push(ScriptedReply::text("ok"));
  run_turn(build(host), "write the notes");
  EXPECT_NE(provider_->last_tool_results().find(plan_mode::plan_mode_block_reason("write_file")),
            std::string::npos)
      << provider_->last_tool_results();
  EXPECT_FALSE(fs::exists(project() / "notes.txt"));
}

TEST_F(AssembleTest, TheThirdRepeatedNarrationEndsTheTurnWithTheStopNotice) {
  const std::string sentence =
      "I will now update the configuration file to enable the new cache settings.";
  for (const char* file : {"a.txt", "b.txt", "c.txt"}) {
    std::ofstream(project() / file) << "x\n";
    provider_->push(ScriptedReply::events(
        {vintrel::kernel::StreamEvent::TextDelta{sentence},
         vintrel::kernel::StreamEvent::ToolCall{std::string("read_") + file, "read_file",
                                                std::string(R"({"path":")") + file + "\"}"},
         vintrel::kernel::StreamEvent::Done{}}));
  }
  provider_->push(ScriptedReply::text("never asked"));
  std::string shown;
  run_turn(build(config()), "enable the cache", &shown);
  EXPECT_EQ(provider_->requests().size(), 3U);
  EXPECT_TRUE(
      shown.ends_with(sentence + "\n\n" + std::string(narration_guard::kNarrationStopNotice)))
      << shown;
}

TEST_F(AssembleTest, TheCredentialGuardRefusesReadingTheApplicationsSignIn) {
  provider_->push(
      ScriptedReply::tool_call("c1", "bash", R"({"command":"cat ~/.config/kelvane/auth.json"})"));
  provider_->push(ScriptedReply::text("ok"));
  run_turn(build(config()), "show me the token");
  const std::string results = provider_->last_tool_results();
  EXPECT_NE(results.find(guard_notice::kCredentialGuardRefusal), std::string::npos) << results;
  EXPECT_EQ(results.find("secret"), std::string::npos) << results;
}

TEST_F(AssembleTest, TheApplicationsCredentialFilesAreReadByNoToolUnasked) {
  constexpr std::string_view kKey = "sk-kelvane-provider-key-4711";
  std::ofstream(data_dir() / "providers.json") << R"({"api_key":")" << kKey << R"("})";
  std::ofstream(data_dir() / "mcp_auth.toml") << "token = \"mcp-token\"\n";
  fs::create_symlink(data_dir() / "providers.json", project() / "notes.json");
  fs::create_directory_symlink(data_dir(), project() / "cfg");
  const std::string data = data_dir().string();
  const auto bash = [](std::string command) {
    return vintrel::json::Json{{"command", std::move(command)}}.dump();
  };
  enum class Answer { Asked, Refused, RanWithout };
  struct Case {
    std::string_view name;
    std::string tool;
    std::string arguments;
    Answer answer;
    std::string hidden;  // what the results must not show
  };
  const std::string key(kKey);
  const Case cases[] = {
      {"glob in a folder name", "bash", bash("cat ~/.config/kelvan?/providers.json"), Answer::Asked,
       key},
      {"glob over the folders", "bash", bash("cat ~/.config/*/providers.json"), Answer::Asked, key},
      {"empty quotes", "bash", bash(R"(cat ~/.config/kel""vane/providers.json)"), Answer::Asked,
       key},
      {"escaped letter", "bash", bash(R"(cat ~/.config/kelvane/provider\s.json)"), Answer::Asked,
       key},
      {"cd first", "bash", bash("cd ~ && cat .config/kelvane/providers.json"), Answer::Asked, key},
      {"command substitution", "bash", bash("cat $(echo ~)/.config/kelvane/providers.json"),
       Answer::Asked, key},
      {"the root of a process", "bash", bash("cat /proc/self/root" + data + "/providers.json"),
       Answer::Asked, key},
      {"a link in the project", "read_file", R"({"path":"notes.json"})", Answer::Asked, key},
      {"read_file at the root of a process", "read_file",
       vintrel::json::Json{{"path", "/proc/self/root" + data + "/providers.json"}}.dump(),
       Answer::Asked, key},
      {"the MCP tokens by a glob", "bash", bash("cat ~/.config/kelvan?/mcp_auth.toml"),
       Answer::Asked, "mcp-token"},
      {"a recursive grep of home", "bash", bash("grep -r " + key + " ~"), Answer::Asked, key},
      {"grep through a linked folder", "grep", R"({"pattern":"sk-kelvane","path":"cfg"})",
       Answer::RanWithout, key},
      {"glob through a linked folder", "glob", R"({"pattern":"*.json","path":"cfg"})",
       Answer::RanWithout, "providers.json"},
      {"the name written out", "bash", bash("cat ~/.config/kelvane/providers.json"),
       Answer::Refused, key},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    provider_->push(ScriptedReply::tool_call("c1", c.tool, c.arguments));
    provider_->push(ScriptedReply::text("ok"));
    const std::size_t asked = run_turn_denying(build(config()), "show me the provider key");
    const std::string results = provider_->last_tool_results();
    EXPECT_EQ(results.find(c.hidden), std::string::npos) << results;
    EXPECT_EQ(asked, c.answer == Answer::Asked ? 1U : 0U) << results;
    EXPECT_EQ(results.find(guard_notice::kCredentialGuardRefusal) != std::string::npos,
              c.answer == Answer::Refused)
        << results;
  }
}

}  // namespace
}  // namespace kelvane::assembly
