// The agent assembly over real tools, files and SQLite in a temporary HOME: which middlewares and
// hooks a session gets and in which order, a scripted model's calls refused by the chain's gates
// before anything runs, and the persona a resumed conversation is given.
#include "app/kernel_host/assembly/assemble.h"

#include <cxxabi.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <typeinfo>
#include <vector>

#include "app/devserver/dev_server.h"
#include "app/kernel_host/events/context_stats.h"
#include "app/kernel_host/guards/narration_guard.h"
#include "app/kernel_host/guards/per_command_grant_bash.h"
#include "app/kernel_host/guards/plan_mode.h"
#include "app/kernel_host/guards/product_dirs.h"
#include "app/plugin_install/installer.h"
#include "app/session_display/guard_notice.h"
#include "engine/capabilities/cc_hooks/config.h"
#include "engine/capabilities/tools/codeintel/lsp_manager.h"
#include "engine/capabilities/tools/codeintel/register_codeintel_tools.h"
#include "engine/toolkit/channel.h"
#include "tests/app/kernel_host/plugins/plugin_market.h"
#include "tests/support/child_program.h"
#include "tests/support/real_time_limit.h"
#include "tests/support/scoped_env.h"
#include "tests/support/scripted_provider.h"
#include "tests/support/session_home.h"
#include "tests/support/temp_dir.h"

namespace kelvane::assembly {
namespace {

namespace fs = std::filesystem;
using kelvane::testing::ScopedEnv;
using kelvane::testing::ScriptedProvider;
using kelvane::testing::ScriptedReply;
using vintrel::kernel::AgentCommand;
using vintrel::kernel::AgentEvent;
using vintrel::kernel::Message;
using Names = std::vector<std::string>;

constexpr auto kWaitLimit = kelvane::testing::kRealTimeLimit;
constexpr std::string_view kModel = "deepseek-v3.2";

// The unqualified class name of an object, as the chains are checked by.
template <class T>
std::string class_name(const T& object) {
  int status = 0;
  char* demangled = abi::__cxa_demangle(typeid(object).name(), nullptr, nullptr, &status);
  std::string name = status == 0 ? demangled : typeid(object).name();
  std::free(demangled);
  const auto colon = name.rfind("::");
  return colon == std::string::npos ? name : name.substr(colon + 2);
}

// Records nothing: the sink only has to exist for the context statistics to be assembled.
class QuietSink final : public events::AgentEventSink {
 public:
  void frontend_event(events::FrontendAgentEvent, std::string_view, std::string_view) override {}
  void agent_event(std::string_view, std::string_view, std::string_view,
                   vintrel::json::Json) override {}
};

// The desktop's previews for sessions that only need the dev_server tool to be there.
class IdleDevServer final : public devserver::DevServer {
 public:
  vintrel::Result<void, std::string> start(std::string_view, const fs::path&, bool) override {
    return vintrel::Err(std::string("not in this test"));
  }
  void stop(std::string_view) override {}
  devserver::DevStatePayload status(std::string_view id) override {
    return {.session_id = std::string(id)};
  }
  void stop_all() override {}
  vintrel::Result<void, std::string> spawn_static_server(std::string_view, const fs::path&,
                                                         const fs::path&) override {
    return vintrel::Err(std::string("not in this test"));
  }
  bool resend_dev_process_status(std::string_view) override { return false; }
};

// The application handle of a desktop session.
AppHandle desktop_app() {
  return AppHandle{.dev_server = std::make_shared<IdleDevServer>()};
}

class AssembleTest : public ::testing::Test {
 protected:
  AssembleTest() {
    fs::create_directories(data_dir());
    fs::create_directories(project());
    std::ofstream(project() / "main.cpp") << "int main() {}\n";
    std::ofstream(data_dir() / "auth.json") << R"({"token":"secret"})";
  }

  fs::path data_dir() const { return home_.path() / ".config" / "kelvane"; }
  fs::path project() const { return home_.path() / "project"; }

  HostConfig config() const {
    return HostConfig{
        .session_id = "s1",
        .working_dir = project(),
        .model_id = std::string(kModel),
        .system_prompt = "You are Kelvane, now.",
        .project_scope = workspace::ProjectScope::single(project().string(), std::nullopt),
        .is_project = true,
        .web_tools = true,
        .session_db = home_.path() / "kelvane.db",
    };
  }

  vintrel::kernel::Agent build(const HostConfig& host,
                               std::optional<std::vector<Message>> resume = std::nullopt,
                               bool with_sink = true) {
    auto agent = assemble({.prepared = prepare_with_mcp(host),
                           .provider = provider_,
                           .resume = std::move(resume),
                           .sink = with_sink ? std::make_shared<QuietSink>() : nullptr},
                          host);
    EXPECT_TRUE(agent) << agent.error().message;
    return std::move(*agent);
  }

  // Runs one turn of `prompt` and waits for its end; `shown` gets the text the turn streamed.
  void run_turn(vintrel::kernel::Agent agent, std::string prompt, std::string* shown = nullptr) {
    vintrel::kernel::AgentHandle session = std::move(agent).spawn();
    next_turn(session, std::move(prompt), shown);
  }

  // Runs one more turn of a running session.
  void next_turn(vintrel::kernel::AgentHandle& session, std::string prompt,
                 std::string* shown = nullptr) {
    // The turn's context statistics count with the model's tokenizer, read once a process. It is
    // read before the turn: under ThreadSanitizer it is most of a turn's time, and on a busy
    // machine it would use up the wait for the turn's events.
    (void)context_stats::tokenizer_available(context_stats::tokenizer_kind_for_model(kModel));
    ASSERT_FALSE(session.commands.send(AgentCommand::SendMessage{std::move(prompt), {}}));
    for (;;) {
      auto event = session.events.receive_for(vintrel::Clock::real(), kWaitLimit, {});
      ASSERT_TRUE(event) << "the turn did not end";
      if (event->get_if<AgentEvent::TurnComplete>()) return;
      if (const auto* delta = event->get_if<AgentEvent::TextDelta>(); delta && shown) {
        *shown += delta->text;
      }
      // A request nobody answers here would hold the turn: every gate tested refuses first.
      ASSERT_EQ(event->get_if<AgentEvent::Request>(), nullptr) << "a gate asked the host";
    }
  }

  kelvane::testing::TempDir home_;
  kelvane::testing::SessionHome environment_{home_.path()};
  std::shared_ptr<ScriptedProvider> provider_ = std::make_shared<ScriptedProvider>();
};

TEST_F(AssembleTest, TheChainsHoldTheirPartsInOrderUnderEachCondition) {
  const Names all_middleware = {
      "TruncatedArgsGuard",    "RepairToolArgsMiddleware", "RequestUserInputArgsFix",
      "SpillMiddleware",       "OutputTruncator",          "TelemetryMiddleware",
      "LoopGuardMiddleware",   "NarrationLoopMiddleware",  "PlanModeGate",
      "AppCredentialGuard",    "ExternalBrowserGuard",     "DevServerBashGuard",
      "HookAuditPre",          "CCExternalHooks",          "HookAuditPost",
      "OpenFileWorkspaceGate", "SensitivePathGate",        "AiWriteMetadataMiddleware",
      "ConfirmEditsGate",      "WriteApprovalGate",        "DeleteApprovalGuard",
      "ApprovalMiddleware"};
  // clang-format off
  const Names all_hooks = {
      "LoopGuardClearHook",     "NarrationLoopHook",  "PlanModeReminderHook", "SessionDateHook",
      "SessionMemoryHook",      "SessionContextHook", "ProjectFoldersHook",   "SkillCatalogHook",
      "SessionProjectScanHook", "ModelIdentityHook",  "TodoHook",             "TodoEagerHook",
      "SqliteSnapshotHook",     "CCExternalHooks",    "HookAuditTurnGuard",   "TrajectoryHook",
      "ContextStatsHook"};
  // clang-format on
  const auto without = [](Names names, const Names& gone) {
    std::erase_if(names, [&](const std::string& n) {
      return std::find(gone.begin(), gone.end(), n) != gone.end();
    });
    return names;
  };

  struct Case {
    std::string_view name;
    bool app;
    bool is_project;
    bool todo;
    bool sink;
    Names missing_middleware;
    Names missing_hooks;
    std::string_view hooks_file = "";  // the user's hooks.json; empty: none
  };
  // clang-format off
  const Case cases[] = {
      {"desktop project session", true, true, true, true, {}, {}},
      {"desktop session outside a project", true, false, true, true, {"DevServerBashGuard"}, {}},
      {"chat-bot session", false, false, true, false,
       {"ExternalBrowserGuard", "DevServerBashGuard"}, {"ContextStatsHook"}},
      {"project without an application handle", false, true, true, true,
       {"ExternalBrowserGuard", "DevServerBashGuard"}, {}},
      {"todowrite switched off", true, true, false, true, {}, {"TodoHook", "TodoEagerHook"}},
      {"a user hooks file", true, true, true, true, {}, {},
       R"({"hooks": {"a": {"event": "Stop", "command": "true"}}})"},
      {"a hooks file whose only hook is disabled", true, true, true, true, {}, {},
       R"({"hooks": {"a": {"event": "Stop", "command": "true", "disabled": true}}})"},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv todo("VINTREL_TODO", c.todo ? std::nullopt : std::optional<std::string>("off"));
    HostConfig host = config();
    host.is_project = c.is_project;
    if (c.app) host.app = desktop_app();
    const fs::path hooks_file = persona::product_dirs().home / "hooks.json";
    fs::remove(hooks_file);
    if (!c.hooks_file.empty()) {
      fs::create_directories(hooks_file.parent_path());
      std::ofstream(hooks_file) << c.hooks_file;
    }
    const Names& missing_middleware = c.missing_middleware;
    const Names& missing_hooks = c.missing_hooks;
    const vintrel::kernel::Agent agent = build(host, std::nullopt, c.sink);
    Names middleware;
    for (const auto& m : agent.middleware) middleware.push_back(class_name(*m));
    Names hooks;
    for (const auto& h : agent.hooks->hooks()) hooks.push_back(class_name(*h));
    EXPECT_EQ(middleware, without(all_middleware, missing_middleware));
    EXPECT_EQ(hooks, without(all_hooks, missing_hooks));
    // The snapshot hook is also where a requested compaction is stored before it commits.
    const auto snapshot = std::find(hooks.begin(), hooks.end(), "SqliteSnapshotHook");
    ASSERT_NE(snapshot, hooks.end());
    EXPECT_EQ(agent.compaction_checkpoint.get(),
              dynamic_cast<vintrel::kernel::CompactionCheckpoint*>(
                  agent.hooks->hooks()[snapshot - hooks.begin()].get()));
  }
}

TEST_F(AssembleTest, TheBuilderGetsTheHostsLimits) {
  HostConfig host = config();
  host.tool_result_cap = 0;
  host.request_time_limit = std::chrono::seconds(42);
  const vintrel::kernel::Agent agent = build(host);
  EXPECT_EQ(agent.tool_result_cap, 65536u);
  EXPECT_EQ(agent.compact_threshold, 0.7f);
  EXPECT_EQ(agent.max_continuations, 80u);
  EXPECT_EQ(agent.idle_timeout, vintrel::Duration(std::chrono::seconds(300)));
  EXPECT_EQ(agent.first_event_timeout, vintrel::Duration(std::chrono::seconds(180)));
  EXPECT_EQ(agent.retry_budget, vintrel::Duration(std::chrono::seconds(600)));
  EXPECT_EQ(agent.retry_idle_cap, vintrel::Duration(std::chrono::seconds(120)));
  EXPECT_EQ(agent.request_timeout, vintrel::Duration(std::chrono::seconds(42)));
  EXPECT_FALSE(agent.max_rounds.has_value());
  EXPECT_TRUE(agent.keep_partial_on_cancel);
  EXPECT_EQ(agent.system_prompt, "You are Kelvane, now.");
  ASSERT_TRUE(agent.session_id);
  EXPECT_EQ(*agent.session_id, "s1");
  const Names offered = [&] {
    Names names;
    for (const auto& def : *agent.tools.snapshot()->defs()) names.push_back(def.name);
    return names;
  }();
  EXPECT_NE(std::find(offered.begin(), offered.end(), "parallel_edit_files"), offered.end());
}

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

TEST_F(AssembleTest, TheModelIsOfferedTheCodeIntelligenceToolsAndACallIsAnswered) {
  std::ofstream(project() / "app.py") << "def helper():\n    pass\n\ndef main():\n    helper()\n";
  provider_->push(ScriptedReply::tool_call("c1", "trace_callers", R"({"symbol":"helper"})"));
  provider_->push(ScriptedReply::text("ok"));
  run_turn(build(config()), "who calls helper?");

  const auto requests = provider_->requests();
  ASSERT_EQ(requests.size(), 2U);
  Names offered;
  for (const auto& def : requests[0].tools) offered.push_back(def.name);
  for (std::string_view name : vintrel::tools::kCodeintelToolNames) {
    EXPECT_NE(std::find(offered.begin(), offered.end(), name), offered.end()) << name;
  }
  EXPECT_EQ(provider_->last_tool_results(),
            "Callers of helper (Function) in app.py:\n  [depth 1] main (Function) \xE2\x80\x94 "
            "app.py\n\n");
}

// A `pylsp` first on PATH that counts its starts in `starts` and then runs `body`.
ScopedEnv counting_pylsp(const fs::path& bin, const fs::path& starts, const std::string& body) {
  fs::create_directories(bin);
  std::ofstream(bin / "pylsp") << "#!/bin/sh\necho started >> '" << starts.string() << "'\n"
                               << body << "\n";
  fs::permissions(bin / "pylsp", fs::perms::owner_all);
  return ScopedEnv("PATH", bin.string() + ":" + std::getenv("PATH"));
}

std::string read_all(const fs::path& path) {
  std::ifstream in(path);
  return {std::istreambuf_iterator<char>(in), {}};
}

std::size_t occurrences(std::string_view text, std::string_view part) {
  std::size_t count = 0;
  for (auto at = text.find(part); at != std::string_view::npos; at = text.find(part, at + 1)) {
    ++count;
  }
  return count;
}

TEST_F(AssembleTest, TheModelAsksForAFilesDiagnosticsAndTheServerIsKeptForTheNextCall) {
  const auto pylsp = kelvane::testing::find_program("pylsp");
  if (!pylsp) GTEST_SKIP() << "pylsp is not installed (scripts/setup installs it)";
  const fs::path starts = home_.path() / "starts";
  const ScopedEnv path =
      counting_pylsp(home_.path() / "bin", starts, "exec '" + pylsp->string() + "' \"$@\"");
  std::ofstream(project() / "bad.py") << "def f():\n    return undefined_name\n";
  for (const char* id : {"c1", "c2"}) {
    provider_->push(ScriptedReply::tool_call(id, "diagnostics", R"({"file_path":"bad.py"})"));
  }
  provider_->push(ScriptedReply::text("ok"));
  HostConfig host = config();
  // The wait ends as soon as the server has reported on the file.
  host.diagnostics_delay = std::chrono::duration_cast<std::chrono::milliseconds>(kWaitLimit);
  run_turn(build(host), "what is wrong in bad.py?");

  const auto requests = provider_->requests();
  ASSERT_EQ(requests.size(), 3U);
  Names offered;
  for (const auto& def : requests[0].tools) offered.push_back(def.name);
  EXPECT_NE(std::find(offered.begin(), offered.end(), "diagnostics"), offered.end());
  const std::string results = provider_->last_tool_results();
  EXPECT_EQ(occurrences(results, "Found 1 diagnostics:\nbad.py:2:12 [ERROR]"), 2U) << results;
  EXPECT_EQ(occurrences(results, "undefined name 'undefined_name'"), 2U) << results;
  EXPECT_EQ(read_all(starts), "started\n");
}

TEST_F(AssembleTest, ALanguageServerThatFailedToStartIsNotTriedAgainUntilTheMemoRunsOut) {
  const fs::path starts = home_.path() / "starts";
  const ScopedEnv path = counting_pylsp(home_.path() / "bin", starts, "exit 1");
  std::ofstream(project() / "a.py") << "x = 1\n";
  for (const char* id : {"c1", "c2"}) {
    provider_->push(ScriptedReply::tool_call(id, "diagnostics", R"({"file_path":"a.py"})"));
  }
  provider_->push(ScriptedReply::text("ok"));
  provider_->push(ScriptedReply::tool_call("c3", "diagnostics", R"({"file_path":"a.py"})"));
  provider_->push(ScriptedReply::text("ok"));
  vintrel::ManualClock clock;
  HostConfig host = config();
  host.lsp_clock = &clock;
  vintrel::kernel::AgentHandle session = build(host).spawn();

  next_turn(session, "check a.py twice");
  std::string results = provider_->last_tool_results();
  EXPECT_EQ(occurrences(results, "LSP unavailable: "), 2U) << results;
  EXPECT_EQ(read_all(starts), "started\n");

  clock.advance(vintrel::tools::kFailureMemo);
  next_turn(session, "and once more");
  results = provider_->last_tool_results();
  EXPECT_EQ(occurrences(results, "LSP unavailable: "), 3U) << results;
  EXPECT_EQ(read_all(starts), "started\nstarted\n");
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

// Runs one turn of `prompt`, denying every approval the chain asks for; the number of approval
// cards the turn showed.
std::size_t run_turn_denying(vintrel::kernel::Agent agent, std::string prompt) {
  vintrel::kernel::AgentHandle session = std::move(agent).spawn();
  EXPECT_FALSE(session.commands.send(AgentCommand::SendMessage{std::move(prompt), {}}));
  std::size_t asked = 0;
  for (;;) {
    auto event = session.events.receive_for(vintrel::Clock::real(), kWaitLimit, {});
    EXPECT_TRUE(event) << "the turn did not end";
    if (!event || event->get_if<AgentEvent::TurnComplete>()) return asked;
    if (const auto* request = event->get_if<AgentEvent::Request>()) {
      EXPECT_EQ(request->kind, "approval");
      ++asked;
      EXPECT_FALSE(session.commands.send(AgentCommand::Respond{
          request->request_id, vintrel::json::Json::parse(R"({"decision":"deny"})")}));
    }
  }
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
            {"command", "echo '{\"decision\":\"block\",\"reason\":\"" + who +
                            " says no\"}'"}}}}}}.dump();
  };
  const auto write = [](const fs::path& file, const std::string& text) {
    std::ofstream(file) << text;
  };
  const auto trust = [&] { ASSERT_TRUE(vintrel::cc_hooks::trust_project_hooks(project_file, engine_home)); };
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

TEST_F(AssembleTest, AResumedConversationGetsTheCurrentPersona) {
  Message answered = Message::assistant("done", {});
  answered.meta = vintrel::kernel::MessageMeta{};
  answered.meta->turn_id = 7;
  answered.meta->request_id = 12;
  std::vector<Message> stored = {
      Message::system("Project rules"), Message::system("You are Kelvane, as it was."),
      Message::system("You are Kelvane, a later note."), Message::user("fix it"), answered};
  provider_->push(ScriptedReply::text("again"));
  run_turn(build(config(), stored), "and again");
  const auto requests = provider_->requests();
  ASSERT_EQ(requests.size(), 1u);
  Names systems;
  for (const Message& m : requests[0].messages) {
    if (m.role == vintrel::kernel::Role::System) systems.push_back(m.text);
  }
  EXPECT_NE(std::find(systems.begin(), systems.end(), "Project rules"), systems.end());
  EXPECT_NE(std::find(systems.begin(), systems.end(), "You are Kelvane, now."), systems.end());
  EXPECT_EQ(std::find(systems.begin(), systems.end(), "You are Kelvane, as it was."),
            systems.end());
  EXPECT_NE(std::find(systems.begin(), systems.end(), "You are Kelvane, a later note."),
            systems.end());
}

TEST(ReplaceStalePersonaTest, OnlyTheFirstPersonaMessageIsReplacedAndAnEmptyOneReplacesNothing) {
  struct Case {
    std::string_view name;
    std::vector<Message> messages;
    std::string persona;
    Names expected;
  };
  const Case cases[] = {
      {"first of two",
       {Message::system("You are Kelvane 1"), Message::system("You are Kelvane 2")},
       "P",
       {"P", "You are Kelvane 2"}},
      {"another system text",
       {Message::system("Rules"), Message::user("You are Kelvane")},
       "P",
       {"Rules", "You are Kelvane"}},
      {"empty persona", {Message::system("You are Kelvane 1")}, "", {"You are Kelvane 1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Message> messages = c.messages;
    replace_stale_persona(messages, c.persona);
    Names texts;
    for (const Message& m : messages) texts.push_back(m.text);
    EXPECT_EQ(texts, c.expected);
  }
}

TEST(SkillRankingTextTest, FocusFirstThenInstructionsThenNewestUserMessagesWithinTheBudget) {
  // "newest" and the big message take the budget past its end, so "oldest" starts beyond it.
  const std::string big(kSkillRankingBytes - 3, 'a');
  const std::vector<Message> history = {Message::user("oldest"), Message::user(big),
                                        Message::assistant("reply", {}), Message::user("newest")};
  EXPECT_TRUE(skill_ranking_text("  focus  ", "INSTR", history) == "focus\nINSTR\nnewest\n" + big);
  // Just below the budget the next message is still taken whole.
  const std::string under(kSkillRankingBytes - 7, 'b');
  const std::vector<Message> fits = {Message::user("oldest"), Message::user(under),
                                     Message::user("newest")};
  EXPECT_TRUE(skill_ranking_text(std::nullopt, "", fits) == "\nnewest\n" + under + "\noldest");
  EXPECT_EQ(skill_ranking_text("   ", "INSTR", {}), "INSTR");
}

TEST_F(AssembleTest, EveryRegisteredToolIsClassifiedAndUnknownNamesAreReported) {
  HostConfig host = config();
  host.app = desktop_app();
  Prepared prepared = prepare_with_mcp(host);
  prepared.tool_names.emplace_back("parallel_edit_files");
  EXPECT_EQ(unclassified_tool_warnings(prepared.tool_names), Names{});
  const Names lines = unclassified_tool_warnings({" Frobnicate ", "mcp__srv__x", "read_file"});
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(lines[0].starts_with("[plan_policy] 工具 `Frobnicate` 未在计划模式名单中："))
      << lines[0];
  EXPECT_TRUE(lines[1].starts_with("[tool_descriptor] 工具 `frobnicate` 未在 describe_tool 中归类"))
      << lines[1];
}

TEST_F(AssembleTest, TheToolSetFollowsTheSessionsKind) {
  struct Case {
    std::string_view name;
    bool app;
    bool is_project;
    bool web;
    bool dev_server;
  };
  const Case cases[] = {
      {"desktop project", true, true, true, true},
      {"chat-bot", false, false, true, false},
      {"project without application handle", false, true, true, false},
      {"no web tools", true, true, false, true},
  };
  {
    SCOPED_TRACE("desktop project without a dev-server manager");
    HostConfig host = config();
    host.is_project = true;
    host.app = AppHandle{};
    const Names names = prepare_with_mcp(host).tool_names;
    EXPECT_EQ(std::find(names.begin(), names.end(), "dev_server"), names.end());
  }
  ScopedEnv blank_key("EXA_API_KEY", "   ");
  ScopedEnv todo("VINTREL_TODO", "off");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HostConfig host = config();
    host.is_project = c.is_project;
    host.web_tools = c.web;
    if (c.app) host.app = desktop_app();
    const Prepared prepared = prepare_with_mcp(host);
    const Names& names = prepared.tool_names;
    const auto has = [&](std::string_view n) {
      return std::find(names.begin(), names.end(), n) != names.end();
    };
    EXPECT_EQ(has("dev_server"), c.dev_server);
    EXPECT_EQ(has("web_search"), c.web);
    EXPECT_EQ(has("web_fetch"), c.web);
    // Listed even while switched off, so no MCP tool can take the name.
    EXPECT_TRUE(has("todowrite"));
    EXPECT_TRUE(has("memory"));
    EXPECT_TRUE(has("request_user_input"));
    EXPECT_FALSE(prepared.registry.mount({"todowrite"}).get("todowrite"));
    EXPECT_TRUE(has("present_files"));
    EXPECT_TRUE(has("use_skill"));
    for (std::string_view name : vintrel::tools::kCodeintelToolNames) {
      EXPECT_TRUE(has(name)) << name;
      EXPECT_TRUE(prepared.registry.mount({std::string(name)}).get(name)) << name;
    }
    auto bash = prepared.registry.mount({"bash"}).get("bash");
    ASSERT_TRUE(bash);
    EXPECT_NE(dynamic_cast<bash_grant_scope::PerCommandGrantBash*>(bash.get()), nullptr);
  }
}

}  // namespace
}  // namespace kelvane::assembly
