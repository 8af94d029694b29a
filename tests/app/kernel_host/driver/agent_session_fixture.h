// The driver over a scripted kernel, the fixture of its tests: the test plays the kernel's side of
// the two channels (it sends the events a kernel would and reads the commands the driver sends
// back) and records every front-end event, so each road through the driver is seen end to end.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "app/kernel_host/driver/agent_session.h"
#include "app/kernel_host/driver/response_values.h"
#include "engine/capabilities/tools/approval/approval.h"
#include "engine/toolkit/json.h"
#include "tests/app/kernel_host/telemetry/telemetry_fixture.h"
#include "tests/support/real_time_limit.h"

namespace kelvane::driver {

// One call of a table of approval cases: whether it asks the user or is granted without a card.
struct ApprovalCase {
  std::string_view name;
  std::string tool;
  std::string args;
  bool asks;
};

class DriverTest : public telemetry::TelemetryTest {
 protected:
  using Json = vintrel::json::Json;
  using AgentCommand = vintrel::kernel::AgentCommand;
  using AgentEvent = vintrel::kernel::AgentEvent;
  using Names = std::vector<std::string>;

  static constexpr auto kWaitLimit = kelvane::testing::kRealTimeLimit;

  struct Emitted {
    std::string name;
    Json payload;
  };

  AgentSession start(bool interactive = true,
                     std::optional<vintrel::Duration> timeout = std::nullopt) {
    auto [events, events_in] = vintrel::Channel<AgentEvent>::open();
    auto [commands, commands_in] = vintrel::Channel<AgentCommand>::open();
    events_.emplace(std::move(events));
    commands_.emplace(std::move(commands_in));
    SessionInputs inputs{
        .session_id = "s1",
        .permission_mode_test = [this](std::string_view tool,
                                       std::string_view) { return auto_tools_.contains(tool); },
        .interactive_user_input = interactive,
        .emit =
            [this](std::string_view name, Json payload) {
              {
                std::lock_guard guard(mutex_);
                emitted_.push_back({std::string(name), std::move(payload)});
              }
              changed_.notify_all();
            },
        .turn_running = turn_running_,
        .turn_ids = turn_journal::TurnIdSource("s1", "rt-test"),
        .journal = turn_journal::TurnJournal(dir_.path() / "journal.log", clock_),
        .delivery_timeout = timeout,
        .auto_grant_guard = {vintrel::tools::SensitivePaths(
                                 dir_.path() / ".vintrel", ".vintrel",
                                 {{dir_.path() / ".config" / "kelvane", {"providers.json*"}}}),
                             dir_.path()},
        .clock = shared_clock_,
        .goal = std::exchange(goal_, std::nullopt),
        .goal_whitelist_test = goal_whitelist_,
    };
    return spawn_session(std::move(inputs), KernelChannels{std::move(events_in), commands});
  }

  void kernel_sends(AgentEvent event) { ASSERT_FALSE(events_->send(std::move(event))); }

  AgentCommand next_command() {
    auto command = commands_->receive_for(vintrel::Clock::real(), kWaitLimit, {});
    EXPECT_TRUE(command) << "no command from the driver";
    if (!command) return AgentCommand::SyncMessages{};
    return std::move(*command).untagged();
  }
  Json next_answer(std::uint64_t request_id) {
    AgentCommand command = next_command();
    const auto* respond = command.get_if<AgentCommand::Respond>();
    EXPECT_NE(respond, nullptr);
    if (!respond) return Json("not a respond");
    EXPECT_EQ(respond->request_id, request_id);
    return *respond->answer;
  }

  // Waits (with a real-time limit, so a fault fails instead of hanging) for `count` events.
  std::vector<Emitted> wait_emitted(std::size_t count) {
    std::unique_lock lock(mutex_);
    EXPECT_TRUE(changed_.wait_for(lock, kWaitLimit, [&] { return emitted_.size() >= count; }))
        << "only " << emitted_.size() << " events";
    return emitted_;
  }
  Names names() {
    std::lock_guard guard(mutex_);
    Names out;
    for (const Emitted& e : emitted_) out.push_back(e.name);
    return out;
  }

  static AgentEvent approval(std::string call_id, std::string tool, std::string args,
                             std::uint64_t request_id) {
    vintrel::tools::ApprovalRequest request{
        .call_id = std::move(call_id), .tool = std::move(tool), .args = std::move(args)};
    return AgentEvent::Request{"approval", to_json(request), request_id};
  }
  static AgentEvent questions(std::uint64_t request_id, std::size_t count) {
    Json list = Json::array();
    for (std::size_t i = 0; i < count; ++i) {
      list.push_back(
          Json{{"header", "H"}, {"question", "Q" + std::to_string(i)}, {"mode", "text"}});
    }
    return AgentEvent::Request{"request_user_input", Json{{"questions", list}}, request_id};
  }

  // Sends approval request `request` for a fresh call of the case and follows its road: shown and
  // then denied by the user when it asks, else granted at once by `granted_by` without a card.
  void expect_approval_road(AgentSession& session, std::uint64_t request, const ApprovalCase& c,
                            std::string_view granted_by) {
    SCOPED_TRACE(std::string(c.name));
    const std::string call = "call-" + std::to_string(request);
    const std::size_t before = names().size();
    kernel_sends(approval(call, c.tool, c.args, request));
    if (c.asks) {
      const auto shown = wait_emitted(before + 2);
      EXPECT_EQ(shown[before + 1].name, "agent-approval-needed");
      EXPECT_TRUE(session.respond_approval(call, "deny"));
      EXPECT_EQ(next_answer(request), approval_response_value("deny"));
      (void)wait_emitted(before + 3);
      return;
    }
    EXPECT_EQ(next_answer(request), approval_response_value("allow"));
    const auto shown = wait_emitted(before + 1);
    EXPECT_EQ(shown[before].name, "agent-approval-resolved");
    EXPECT_EQ(shown[before].payload["resolved_by"], granted_by);
  }

  Names journal_lines() const {
    std::ifstream in(dir_.path() / "journal.log");
    Names lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  std::shared_ptr<vintrel::ManualClock> shared_clock_ = std::make_shared<vintrel::ManualClock>();
  std::shared_ptr<std::atomic<bool>> turn_running_ = std::make_shared<std::atomic<bool>>(false);
  std::set<std::string, std::less<>> auto_tools_;
  // Set before `start` to run the session with a goal controller.
  std::optional<goal::GoalControllerInit> goal_;
  GoalWhitelistTest goal_whitelist_;
  std::optional<vintrel::Sender<AgentEvent>> events_;
  std::optional<vintrel::Receiver<AgentCommand>> commands_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Emitted> emitted_;
};

}  // namespace kelvane::driver
