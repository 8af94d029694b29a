#include "tests/app/bot/core/chat_turn_fixture.h"

#include <fstream>
#include <string_view>
#include <utility>

#include "app/agent_runtime/agent_registry.h"
#include "app/agent_runtime/run_predicates.h"
#include "app/bot/config/bot_record.h"
#include "app/bot/config/bot_store.h"
#include "app/bot/core/runtime.h"
#include "app/kernel_host/assembly/assemble.h"
#include "app/kernel_host/driver/agent_session.h"
#include "app/kernel_host/guards/product_dirs.h"
#include "engine/capabilities/tools/sensitive_paths.h"
#include "engine/toolkit/json.h"

namespace kelvane::bot::testing {

namespace fs = std::filesystem;
using agent_runtime::AgentRun;
using agent_runtime::RunFlags;
using session_settings::PermissionMode;
using vintrel::json::Json;

ChatTurnFixture::ChatTurnFixture(Channel channel) : channel_kind_(channel) {
  fs::create_directories(project() / "src");
  std::ofstream(project() / "src" / "main.c") << "int main;\n";
  BotRecord bot = new_default(channel);
  bot_id_ = bot.id;
  owner_code_ = bot.owner_code;
  label_ = channel_label(bot, channel);
  EXPECT_TRUE(store::upsert(channel, bot));
}

BotRuntime ChatTurnFixture::runtime() const {
  return {.default_dir = project().string(),
          .workspaces = {{project().string(), "project"}},
          .reply_granularity = "standard",
          .channel_label = label_,
          .all_workspaces = false};
}

BridgeServices ChatTurnFixture::bridge_services() {
  return BridgeServices{
      .sessions = registry().sessions(),
      .agents = std::make_shared<RegistryChatAgents>(registry(), factory()),
      .models = {},
      .default_choice = {},
      .session_updated =
          [this](std::string_view id, std::string_view folder) {
            std::lock_guard lock(mutex_);
            updates_.push_back(std::string(id) + " " + std::string(folder));
          },
      .clock = std::shared_ptr<const vintrel::Clock>(&reply_clock_, [](const vintrel::Clock*) {}),
  };
}

BridgeRegistry& ChatTurnFixture::bridges() {
  if (!bridges_) bridges_ = std::make_unique<BridgeRegistry>(bridge_services());
  return *bridges_;
}

std::optional<std::string> ChatTurnFixture::chat_session(std::string_view chat) {
  auto bridge = bridges().bridge_for(channel_kind_, bot_id_, runtime());
  std::lock_guard lock(bridge->mutex);
  return bridge->bridge.entry(chat).session_id;
}

AgentFactory ChatTurnFixture::factory() {
  return [this](const AgentBuild& build, std::function<void(std::string_view, Json)> emit)
             -> vintrel::Result<AgentRun, std::string> {
    ++builds_;
    auto history = registry().sessions()->load_kernel_messages_for_resume(build.session_id);
    if (!history) return vintrel::Err(history.error().display());
    const RunFlags flags = RunFlags::fresh();
    AgentRun run = AgentRun::with_flags(flags, nullptr, PermissionMode::AcceptEdits);
    assembly::HostConfig config{
        .session_id = build.session_id,
        .working_dir = build.folder,
        .model_id = "deepseek-v3.2",
        .system_prompt = "You are Kelvane.",
        .project_scope = workspace::ProjectScope::single(build.folder, std::nullopt),
        .plan_mode = plan_mode::PlanModeShared(run.plan_mode),
        .confirm_mode = confirm_gate::ConfirmModeShared(run.confirm_mode),
        .is_project = true,
        .session_db = db_path(),
    };
    auto agent = assembly::assemble({.prepared = assembly::prepare_with_mcp(config),
                                     .provider = provider_,
                                     .resume = std::move(*history)},
                                    config);
    if (!agent) return vintrel::Err(agent.error().message);
    const auto predicates = agent_runtime::run_predicates(run.permission);
    const vintrel::capabilities::ProductDirs dirs = persona::product_dirs();
    driver::SessionInputs inputs{
        .session_id = build.session_id,
        .permission_mode_test = predicates.auto_approve_allows,
        .interactive_user_input = true,
        .emit = std::move(emit),
        .provider_kind = error_class::AccessMode::OwnProvider,
        .tool_origins = {},
        .turn_running = flags.in_flight,
        .turn_ids = flags.turn_ids(build.session_id),
        .journal = turn_journal::TurnJournal(journal_path(), clock_),
        .delivery_timeout = std::nullopt,
        .auto_grant_guard = {vintrel::tools::SensitivePaths(dirs.home, dirs.home_dir_name),
                             build.folder},
        .clock = std::make_shared<const vintrel::RealClock>(),
        .goal = std::nullopt,
        .goal_whitelist_test = {},
    };
    run.session = std::make_unique<agent_runtime::DriverRunSession>(
        driver::spawn_session(std::move(inputs), std::move(*agent)));
    run.working_dir = build.folder;
    return run;
  };
}

}  // namespace kelvane::bot::testing
