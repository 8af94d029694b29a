// The agent assembly over real tools, files and SQLite in a temporary HOME: which middlewares,
// hooks and tools a session gets and in which order, the builder's limits, and the persona a
// resumed conversation is given.
#include "app/kernel_host/assembly/assemble.h"

#include <cxxabi.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <typeinfo>
#include <vector>

#include "app/devserver/dev_server.h"
#include "app/kernel_host/guards/per_command_grant_bash.h"
#include "app/kernel_host/guards/product_dirs.h"
#include "engine/capabilities/tools/codeintel/register_codeintel_tools.h"
#include "engine/kernel/compaction.h"
#include "tests/app/kernel_host/assembly/assemble_fixture.h"
#include "tests/support/scoped_env.h"
#include "tests/support/scripted_provider.h"

namespace kelvane::assembly {
namespace {

namespace fs = std::filesystem;
using kelvane::testing::ScopedEnv;
using kelvane::testing::ScriptedReply;
using vintrel::kernel::Message;
using Names = std::vector<std::string>;

// The unqualified class name of an object, as the chains are checked by.
template <class T>
std::string class_name(const T& object) {
  // typeid on a reference to a polymorphic object names its dynamic type, so a middleware or hook
  // passed through its base pointer yields the concrete class and not the interface.
  int status = 0;
  // With a null output buffer the function allocates one with malloc, which makes the caller its
  // owner; on failure it returns null and sets a non-zero status, and the mangled name is used
  // instead.
  char* demangled = abi::__cxa_demangle(typeid(object).name(), nullptr, nullptr, &status);
  std::string name = status == 0 ? demangled : typeid(object).name();
  // The text has been copied into `name` by now, so the buffer can go; free accepts the null of a
  // failed call.
  std::free(demangled);
  // Cuts after the last "::", so "kelvane::guards::PlanModeGate" would give "PlanModeGate"; a name
  // with no qualifier is returned whole.
  const auto colon = name.rfind("::");
  return colon == std::string::npos ? name : name.substr(colon + 2);
}

// The desktop's previews for sessions that only need the dev_server tool to be there.
class IdleDevServer final : public devserver::DevServer {
 public:
  // Reports a failure rather than pretending to have started something, so a test that reaches it
  // by mistake sees an error.
  vintrel::Result<void, std::string> start(std::string_view, const fs::path&, bool) override {
    return vintrel::Err(std::string("not in this test"));
  }
  void stop(std::string_view) override {}
  devserver::DevStatePayload status(std::string_view id) override {
    // Only the id is filled in; the other fields keep their defaults.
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
  // Each call makes its own server object, so hosts built in different cases share none.
  return AppHandle{.dev_server = std::make_shared<IdleDevServer>()};
}

TEST_F(AssembleTest, TheChainsHoldTheirPartsInOrderUnderEachCondition) {
  // The longest chain, in the order the agent must hold it. A case names just the parts it lacks,
  // so a new middleware is entered here once, at its place in the chain, and then in
  // `missing_middleware` of the cases that go without it.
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
      "CCExternalHooks",        "HookAuditTurnGuard", "SqliteSnapshotHook",   "TrajectoryHook",
      "ContextStatsHook"};
  // clang-format on
  const auto without = [](Names names, const Names& gone) {
    // `names` was taken by value, so erasing here leaves the full list intact for the next case;
    // the names that stay keep their order.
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
    // The three cases that differ here expect the same chains: CCExternalHooks is present with no
    // file, with an active hook and with a disabled one.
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
    // Set before build runs, so that the switch is already in place when the hooks are chosen.
    ScopedEnv todo("VINTREL_TODO", c.todo ? std::nullopt : std::optional<std::string>("off"));
    HostConfig host = config();
    host.is_project = c.is_project;
    if (c.app) host.app = desktop_app();
    const fs::path hooks_file = persona::product_dirs().home / "hooks.json";
    // The cases run in one test body over the same home, so a file left by an earlier case would
    // reach the next one. Removing a file that does not exist is no error.
    fs::remove(hooks_file);
    if (!c.hooks_file.empty()) {
      fs::create_directories(hooks_file.parent_path());
      // The temporary stream is destroyed at the end of this statement, which flushes and closes
      // the file before build can read it.
      std::ofstream(hooks_file) << c.hooks_file;
    }
    const Names& missing_middleware = c.missing_middleware;
    const Names& missing_hooks = c.missing_hooks;
    // nullopt stands for a session without a stored conversation; the resume test below passes
    // messages in its place.
    const vintrel::kernel::Agent agent = build(host, std::nullopt, c.sink);
    Names middleware;
    for (const auto& m : agent.middleware) middleware.push_back(class_name(*m));
    Names hooks;
    for (const auto& h : agent.hooks->hooks()) hooks.push_back(class_name(*h));
    // Comparing whole vectors checks order and count as well as presence, so a part added twice or
    // moved by one place fails.
    EXPECT_EQ(middleware, without(all_middleware, missing_middleware));
    EXPECT_EQ(hooks, without(all_hooks, missing_hooks));
    // The snapshot hook is also where a requested compaction is stored before it commits.
    const auto snapshot = std::find(hooks.begin(), hooks.end(), "SqliteSnapshotHook");
    // Must stop the test here when the hook is missing, since the next check uses the iterator as
    // an index into the hook list.
    ASSERT_NE(snapshot, hooks.end());
    // Compares addresses after casting the hook to the checkpoint interface, so another instance
    // of the same class would not do.
    EXPECT_EQ(agent.compaction_checkpoint.get(),
              dynamic_cast<vintrel::kernel::CompactionCheckpoint*>(
                  agent.hooks->hooks()[snapshot - hooks.begin()].get()));
  }
}

TEST_F(AssembleTest, TheBuilderGetsTheHostsLimits) {
  HostConfig host = config();
  // Zero does not reach the agent as a cap of zero bytes: 65536 is expected below.
  host.tool_result_cap = 0;
  host.request_time_limit = std::chrono::seconds(42);
  const vintrel::kernel::Agent agent = build(host);
  EXPECT_EQ(agent.tool_result_cap, 65536u);
  // The comparison is exact, and 0.7 as a double is a different value from 0.7f, so the suffix
  // matters.
  EXPECT_EQ(agent.compact_threshold, 0.7f);
  EXPECT_EQ(agent.max_continuations, 80u);
  EXPECT_EQ(agent.idle_timeout, vintrel::Duration(std::chrono::seconds(300)));
  EXPECT_EQ(agent.first_event_timeout, vintrel::Duration(std::chrono::seconds(180)));
  EXPECT_EQ(agent.retry_budget, vintrel::Duration(std::chrono::seconds(600)));
  EXPECT_EQ(agent.retry_idle_cap, vintrel::Duration(std::chrono::seconds(120)));
  // The 42 seconds set above arrive unchanged, apart from the four other time limits.
  EXPECT_EQ(agent.request_timeout, vintrel::Duration(std::chrono::seconds(42)));
  EXPECT_FALSE(agent.max_rounds.has_value());
  EXPECT_TRUE(agent.keep_partial_on_cancel);
  EXPECT_EQ(agent.system_prompt, "You are Kelvane, now.");
  // An assertion, because the next line dereferences the optional.
  ASSERT_TRUE(agent.session_id);
  EXPECT_EQ(*agent.session_id, "s1");
  const Names offered = [&] {
    Names names;
    for (const auto& def : *agent.tools.snapshot()->defs()) names.push_back(def.name);
    return names;
  }();
  EXPECT_NE(std::find(offered.begin(), offered.end(), "parallel_edit_files"), offered.end());
}

TEST_F(AssembleTest, AResumedConversationGetsTheCurrentPersona) {
  Message answered = Message::assistant("done", {});
  answered.meta = vintrel::kernel::MessageMeta{};
  answered.meta->turn_id = 7;
  answered.meta->request_id = 12;
  // The old persona stands second, behind the project rules, so it has to be found by its text and
  // not by its position. The third message opens with the same words and must survive.
  std::vector<Message> stored = {
      Message::system("Project rules"), Message::system("You are Kelvane, as it was."),
      Message::system("You are Kelvane, a later note."), Message::user("fix it"), answered};
  // The reply has to be queued before the turn runs, because the provider answers from its script.
  // A plain text reply ends the turn, hence the single request expected below.
  provider_->push(ScriptedReply::text("again"));
  run_turn(build(config(), stored), "and again");
  const auto requests = provider_->requests();
  ASSERT_EQ(requests.size(), 1u);
  Names systems;
  for (const Message& m : requests[0].messages) {
    // Only presence is checked from here on; where the new persona sits among the system messages
    // is left open.
    if (m.role == vintrel::kernel::Role::System) systems.push_back(m.text);
  }
  EXPECT_NE(std::find(systems.begin(), systems.end(), "Project rules"), systems.end());
  EXPECT_NE(std::find(systems.begin(), systems.end(), "You are Kelvane, now."), systems.end());
  EXPECT_EQ(std::find(systems.begin(), systems.end(), "You are Kelvane, as it was."),
            systems.end());
  EXPECT_NE(std::find(systems.begin(), systems.end(), "You are Kelvane, a later note."),
            systems.end());
}

// Matching looks at the role too: in the second case a user message opens like a persona and
// stays, and "P" is not inserted when there is nothing to replace.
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
    // The function edits the list in place and the cases are const, so it works on a copy.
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
  // "newest" has 6 bytes and `big` has N - 3, where N is the budget, so together they make N + 3.
  // The message that crosses the limit is kept whole and the walk back through the history stops
  // after it. The assistant's reply is skipped.
  const std::vector<Message> history = {Message::user("oldest"), Message::user(big),
                                        Message::assistant("reply", {}), Message::user("newest")};
  // Comparing inside EXPECT_TRUE keeps a failure from printing texts as long as the whole budget.
  EXPECT_TRUE(skill_ranking_text("  focus  ", "INSTR", history) == "focus\nINSTR\nnewest\n" + big);
  // Just below the budget the next message is still taken whole.
  const std::string under(kSkillRankingBytes - 7, 'b');
  // Here the two newest messages add up to 6 + (N - 7) = N - 1 bytes, so "oldest" still gets in
  // although it passes the limit.
  const std::vector<Message> fits = {Message::user("oldest"), Message::user(under),
                                     Message::user("newest")};
  // The leading line break comes from the empty instructions, which still take a line; a missing
  // focus takes none.
  EXPECT_TRUE(skill_ranking_text(std::nullopt, "", fits) == "\nnewest\n" + under + "\noldest");
  // A focus of blanks counts as no focus, and an empty history adds no trailing line break.
  EXPECT_EQ(skill_ranking_text("   ", "INSTR", {}), "INSTR");
}

TEST_F(AssembleTest, EveryRegisteredToolIsClassifiedAndUnknownNamesAreReported) {
  HostConfig host = config();
  host.app = desktop_app();
  Prepared prepared = prepare_with_mcp(host);
  // Added by hand so that this name is checked too: the built agent offers it to the model.
  prepared.tool_names.emplace_back("parallel_edit_files");
  EXPECT_EQ(unclassified_tool_warnings(prepared.tool_names), Names{});
  // One unknown name yields two lines, one from each classification. Both trim it, but the first
  // keeps its case and the second folds it to lower case. The MCP name and `read_file` yield none.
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
    // A handle whose `dev_server` is null: being a desktop project is not enough, the tool also
    // needs a manager to drive.
    host.app = AppHandle{};
    const Names names = prepare_with_mcp(host).tool_names;
    EXPECT_EQ(std::find(names.begin(), names.end(), "dev_server"), names.end());
  }
  // A key of blanks must not take the web tools away: the cases with `web` set still expect
  // web_search.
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
    // The listed names and the mountable tools differ here: with the switch off the name is taken,
    // yet mounting it gives no tool.
    EXPECT_FALSE(prepared.registry.mount({"todowrite"}).get("todowrite"));
    EXPECT_TRUE(has("present_files"));
    EXPECT_TRUE(has("use_skill"));
    for (std::string_view name : vintrel::tools::kCodeintelToolNames) {
      EXPECT_TRUE(has(name)) << name;
      EXPECT_TRUE(prepared.registry.mount({std::string(name)}).get(name)) << name;
    }
    auto bash = prepared.registry.mount({"bash"}).get("bash");
    ASSERT_TRUE(bash);
    // The cast gives null for any other bash tool, so this proves that the registry hands out the
    // one with per-command grants.
    EXPECT_NE(dynamic_cast<bash_grant_scope::PerCommandGrantBash*>(bash.get()), nullptr);
  }
}

}  // namespace
}  // namespace kelvane::assembly
