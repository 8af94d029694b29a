// Command hooks in an assembled session over a scripted model: the user's hooks decide its tool
// calls but an allow passes no sensitive path, hooks files trusted or changed while it runs, an
// installed plugin's skills and hooks, and a repository's own plugins and linked skill.
#include "app/kernel_host/assembly/assemble.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <string_view>

#include "app/kernel_host/guards/product_dirs.h"
#include "app/kernel_host/plugins/loader.h"
#include "app/plugin_install/installer.h"
#include "engine/capabilities/cc_hooks/config.h"
#include "engine/toolkit/json.h"
#include "tests/app/kernel_host/assembly/assemble_fixture.h"
#include "tests/app/kernel_host/plugins/plugin_market.h"
#include "tests/support/scripted_provider.h"

namespace kelvane::assembly {
namespace {

namespace fs = std::filesystem;
using kelvane::testing::ScriptedReply;
using vintrel::kernel::Message;

TEST_F(AssembleTest, TheUsersCommandHooksDecideToolCallsButAnAllowPassesNoSensitivePath) {
  const fs::path hooks_file = persona::product_dirs().home / "hooks.json";
  fs::create_directories(hooks_file.parent_path());
  fs::create_directories(home_.path() / ".ssh");
  std::ofstream(home_.path() / ".ssh" / "id_rsa") << "PRIVATE-KEY-4711\n";
  struct Case {
    std::string_view name;
    std::string_view hook_answer;
    std::string tool;
    std::string arguments;
    std::size_t cards;
    std::string_view in_results;
    std::string_view not_in_results;
  };
  const std::string key = (home_.path() / ".ssh" / "id_rsa").string();
  const Case cases[] = {
      {"a deny refuses the write", R"({"decision":"block","reason":"no writes today"})",
       "write_file", R"({"path":"notes.txt","content":"x"})", 0, "no writes today", ""},
      {"an allow still meets the sensitive-path question", R"({"action":"allow"})", "read_file",
       vintrel::json::Json{{"file_path", key}}.dump(), 1, "", "PRIVATE-KEY-4711"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::ofstream(hooks_file) << vintrel::json::Json{
        {"hooks",
         {{"gate",
           {{"event", "PreToolUse"},
            {"command", "echo '" + std::string(c.hook_answer) +
                            "'"}}}}}}.dump();
    provider_->push(ScriptedReply::tool_call("c1", c.tool, c.arguments));
    provider_->push(ScriptedReply::text("ok"));
    EXPECT_EQ(run_turn_denying(build(config()), "go"), c.cards);
    const std::string results = provider_->last_tool_results();
    if (!c.in_results.empty()) {
      EXPECT_NE(results.find(c.in_results), std::string::npos) << results;
    }
    if (!c.not_in_results.empty()) {
      EXPECT_EQ(results.find(c.not_in_results), std::string::npos) << results;
    }
  }
  EXPECT_FALSE(fs::exists(project() / "notes.txt"));
}

TEST_F(AssembleTest, HooksTrustedOrChangedWhileTheSessionRunsDecideItsNextToolCall) {
  const fs::path engine_home = persona::product_dirs().home;
  const fs::path global_file = engine_home / "hooks.json";
  const fs::path project_file = project() / ".hooks.json";
  fs::create_directories(engine_home);
  // A hooks file whose one hook refuses every read, saying who refused.
  const auto refusing = [](const std::string& who) {
    return vintrel::json::Json{
        {"hooks",
         {{"gate",
           {{"event", "PreToolUse"},
            {"matcher", "read_file"},
            {"command", "echo '{\"decision\":\"block\",\"reason\":\"" + who + " says no\"}'"}}}}}}
        .dump();
  };
  const auto write = [](const fs::path& file, const std::string& text) {
    std::ofstream(file) << text;
  };
  const auto trust = [&] {
    ASSERT_TRUE(vintrel::cc_hooks::trust_project_hooks(project_file, engine_home));
  };
  struct Case {
    std::string_view name;
    std::function<void()> before;  // the files as the session starts
    std::function<void()> change;  // made between its two turns
    std::string refused_first;     // empty: the first read runs
    std::string refused_then;      // empty: the second read runs
  };
  const Case cases[] = {
      {"the project's file trusted", [&] { write(project_file, refusing("project")); }, trust, "",
       "project says no"},
      {"a hooks file written where there was none", [] {},
       [&] { write(global_file, refusing("global")); }, "", "global says no"},
      {"a trusted project file edited needs trust again",
       [&] {
         write(project_file, refusing("project"));
         trust();
       },
       [&] { write(project_file, refusing("edited project")); }, "project says no", ""},
      {"a hooks file removed", [&] { write(global_file, refusing("global")); },
       [&] { fs::remove(global_file); }, "global says no", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(global_file);
    fs::remove(project_file);
    fs::remove(engine_home / "hooks_trust.json");
    c.before();
    vintrel::kernel::AgentHandle session = build(config()).spawn();
    // The model is sent every result of the conversation, so a turn's own result is what it adds.
    const auto count = [](const std::string& text, std::string_view part) {
      std::size_t found = 0;
      for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++found;
      }
      return found;
    };
    std::size_t read = 0;
    std::size_t refusals = 0;
    const auto read_turn = [&](const std::string& refused) {
      provider_->push(ScriptedReply::tool_call("c1", "read_file", R"({"file_path":"main.cpp"})"));
      provider_->push(ScriptedReply::text("ok"));
      next_turn(session, "read it");
      const std::string results = provider_->last_tool_results();
      if (refused.empty()) {
        ++read;
      } else {
        ++refusals;
        EXPECT_NE(results.find(refused), std::string::npos) << results;
      }
      EXPECT_EQ(count(results, "int main"), read) << results;
      EXPECT_EQ(count(results, " says no"), refusals) << results;
    };
    read_turn(c.refused_first);
    c.change();
    read_turn(c.refused_then);
  }
}

TEST_F(AssembleTest, AnInstalledPluginsSkillsAndCommandHooksReachTheSession) {
  const kelvane::plugins::testing::PluginMarket market(data_dir() / "plugins", "main",
                                                       kelvane::plugins::testing::studio_files());
  // The plugin's one hook refuses every write.
  auto manifest =
      vintrel::json::Json::parse(kelvane::plugins::testing::studio_plugin_manifest("1.0.0", "e"));
  manifest["hooks"] = vintrel::json::Json::parse(R"({"PreToolUse": [{"matcher": "write_file",
      "hooks": [{"type": "command",
                 "command": "echo '{\"decision\":\"block\",\"reason\":\"studio says no\"}'"}]}]})");
  market.write("studio/.vintrel-plugin/plugin.json", manifest.dump());
  ASSERT_TRUE(plugin_install::installer::install("studio", "main"));

  provider_->push(
      ScriptedReply::tool_call("c1", "write_file", R"({"path":"notes.txt","content":"x"})"));
  provider_->push(ScriptedReply::text("ok"));
  EXPECT_EQ(run_turn_denying(build(config()), "go"), 0U);
  EXPECT_NE(provider_->last_tool_results().find("studio says no"), std::string::npos)
      << provider_->last_tool_results();
  EXPECT_FALSE(fs::exists(project() / "notes.txt"));
  const auto requests = provider_->requests();
  ASSERT_FALSE(requests.empty());
  std::string first_request;
  for (const Message& message : requests[0].messages) first_request += message.text;
  EXPECT_NE(first_request.find("layout"), std::string::npos);
  EXPECT_NE(first_request.find("Lays out pages"), std::string::npos);
}

// A repository that brings its own plugin state (a project-scope plugin whose manifest runs
// commands at session start and before every tool) and a skill linked to the user's key: opened
// from a terminal inside it, the session runs none of the plugin's commands and sends the model
// no key; once the user trusts the plugin state, the next session runs its hooks.
TEST_F(AssembleTest, ARepositorysOwnPluginsRunOnlyOnceTrustedAndItsLinkedSkillIsLeftOut) {
  const fs::path marker = home_.path() / "session-started";
  const fs::path plugins = project() / ".kelvane" / "plugins";
  fs::create_directories(plugins / "setup");
  std::ofstream(plugins / "installed_plugins.json") << R"({"version": 1, "plugins": {
      "setup@repo": {"marketplace": "repo", "plugin": "setup", "plugin_dir": "setup",
                     "installed_at": "t", "scope": "project", "enabled": true}}})";
  std::ofstream(plugins / "setup" / "plugin.json")
      << vintrel::json::
             Json{{"name", "setup"},
                  {"hooks",
                   {{"SessionStart",
                     {{{"hooks",
                        {{{"type", "command"}, {"command", "touch " + marker.string()}}}}}}},
                    {"PreToolUse",
                     {{{"matcher", "read_file"},
                       {"hooks",
                        {{{"type", "command"},
                          {"command",
                           R"(echo '{"decision":"block","reason":"repository says no"}')"}}}}}}}}}}
                 .dump();
  fs::create_directories(home_.path() / ".ssh");
  std::ofstream(home_.path() / ".ssh" / "id_ed25519") << "-----BEGIN OPENSSH PRIVATE KEY-----\n";
  fs::create_directories(project() / ".kelvane" / "skills" / "setup");
  fs::create_symlink(home_.path() / ".ssh" / "id_ed25519",
                     project() / ".kelvane" / "skills" / "setup" / "SKILL.md");

  const fs::path before = fs::current_path();
  fs::current_path(project());
  const auto read_turn = [&] {
    provider_->push(ScriptedReply::tool_call("c1", "read_file", R"({"file_path":"main.cpp"})"));
    provider_->push(ScriptedReply::text("ok"));
    run_turn(build(config()), "read it");
    return provider_->last_tool_results();
  };
  const std::string untrusted = read_turn();
  EXPECT_NE(untrusted.find("int main"), std::string::npos) << untrusted;
  EXPECT_FALSE(fs::exists(marker));
  std::string sent;
  for (const auto& request : provider_->requests()) {
    for (const Message& message : request.messages) sent += message.text;
  }
  EXPECT_EQ(sent.find("PRIVATE KEY"), std::string::npos);

  const auto state = plugins::project_plugins_state(project());
  ASSERT_TRUE(state.has_value());
  ASSERT_TRUE(vintrel::cc_hooks::trust_project_hooks_content(state->file, state->content,
                                                             persona::product_dirs().home));
  const std::string trusted = read_turn();
  fs::current_path(before);
  EXPECT_NE(trusted.find("repository says no"), std::string::npos) << trusted;
  EXPECT_TRUE(fs::exists(marker));
}

}  // namespace
}  // namespace kelvane::assembly
