// The registry over the real session driver: the test plays the kernel's side of the channels,
// so the flags the run shares with the driver (the turn counter and the in-flight lease) are seen
// working across both.
#include "app/agent_runtime/run_session.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "app/agent_runtime/agent_registry.h"
#include "engine/toolkit/channel.h"
#include "engine/kernel/event.h"
#include "tests/app/agent_runtime/registry_fixture.h"
#include "tests/support/real_time_limit.h"

namespace kelvane::agent_runtime::testing {
namespace {

using vintrel::kernel::AgentCommand;
using vintrel::kernel::AgentEvent;

constexpr auto kWaitLimit = kelvane::testing::kRealTimeLimit;

using DriverRunSessionTest = RegistryTest;

TEST_F(DriverRunSessionTest, ADriverSessionSharesTheTurnCounterAndReleasesTheLeaseAtTurnEnd) {
  const auto dir = folder("app");
  auto [events, events_in] = vintrel::Channel<AgentEvent>::open();
  auto [commands, commands_in] = vintrel::Channel<AgentCommand>::open();
  const RunFlags flags = RunFlags::fresh();
  driver::SessionInputs inputs{
      .session_id = "s",
      .permission_mode_test = [](std::string_view, std::string_view) { return false; },
      .interactive_user_input = true,
      .emit = [](std::string_view, vintrel::json::Json) {},
      .provider_kind = error_class::AccessMode::OwnProvider,
      .turn_running = flags.in_flight,
      .turn_ids = flags.turn_ids("s"),
      .journal = turn_journal::TurnJournal(journal_path(), clock_),
      .delivery_timeout = std::nullopt,
      .auto_grant_guard = {vintrel::tools::SensitivePaths(home_.path() / ".vintrel", ".vintrel"),
                           dir},
      .clock = std::shared_ptr<const vintrel::Clock>(&clock_, [](const vintrel::Clock*) {}),
      .goal = std::nullopt,
      .goal_whitelist_test = {},
  };
  auto session = std::make_unique<DriverRunSession>(driver::spawn_session(
      std::move(inputs), driver::KernelChannels{std::move(events_in), commands}));
  AgentRun run = AgentRun::with_flags(flags, std::move(session),
                                      session_settings::PermissionMode::AcceptEdits);
  run.working_dir = dir;
  registry().install_run("s", std::move(run));

  auto started =
      registry().start_turn({"s", dir.string(), "fix it", {}},
                            [](TurnStart&) -> vintrel::Result<void, AppError> { return {}; });
  ASSERT_TRUE(started) << started.error().display();
  auto command = commands_in.receive_for(vintrel::Clock::real(), kWaitLimit);
  ASSERT_TRUE(command);
  const AgentCommand sent = std::move(*command).untagged();
  ASSERT_NE(sent.get_if<AgentCommand::SendMessage>(), nullptr);
  EXPECT_EQ(sent.get_if<AgentCommand::SendMessage>()->text, "fix it");

  // Marked once by the registry, numbered once more by the driver's send.
  const std::string turn = *flags.runtime_id + ":2";
  EXPECT_EQ(*registry().turn_id_for("s"), turn);
  const auto started_records = journal("turn_started");
  ASSERT_EQ(started_records.size(), 1u);
  EXPECT_EQ(started_records[0]["turn"], turn);
  EXPECT_TRUE(registry().is_session_busy("s"));

  ASSERT_FALSE(events.send(AgentEvent::TurnComplete{}));
  // Dropping the run joins the driver's loop; by then the driver has given the lease back.
  registry().teardown_session("s", TeardownActor::UserStop);
  EXPECT_FALSE(flags.in_flight->load());
  EXPECT_EQ(journal("turn_teardown").size(), 1u);
}

}  // namespace
}  // namespace kelvane::agent_runtime::testing
