#include "app/lib/gui/exit_sequence.h"

#include <chrono>
#include <variant>

#include "app/lib/gui/exit_watchdog.h"
#include "engine/toolkit/blocking_pool.h"
#include "engine/toolkit/cancel.h"

namespace kelvane::gui {
namespace {

std::string_view flag_text(bool flag) {
  return flag ? "true" : "false";
}

}  // namespace

std::string cleanup_line(const ExitOutcome& outcome) {
  std::string line = "清理结束 dev=";
  line += flag_text(outcome.dev);
  line += " agents=";
  line += flag_text(outcome.agents);
  line += " 耗时=" + std::to_string(outcome.elapsed_ms) + "ms";
  return line;
}

ExitOutcome run_exit_sequence(std::atomic<bool>& exit_in_progress, const ExitServices& services) {
  exit_in_progress.store(true);
  services.arm_watchdog(exit_watchdog::kBudget);
  services.append_exit_log(kExitStartLine);
  const vintrel::Clock& clock = *services.clock;
  const vintrel::TimePoint started = clock.now();

  // Both jobs are queued before either is waited for, so that they run side by side and share
  // one deadline. A job that misses it is abandoned: its receiver goes, and its result with it.
  const auto start = [&services](const std::function<void()>& job) {
    if (services.start_job) return services.start_job(job);
    return vintrel::BlockingPool::shared().run([job] { job(); });
  };
  auto dev = start(services.stop_dev_servers);
  auto agents = start(services.shutdown_agents);
  const vintrel::TimePoint deadline = started + kCleanupJobTimeout;
  const auto never = vintrel::CancellationToken::never();
  ExitOutcome outcome;
  outcome.dev = dev.receive_until(clock, deadline, never).has_value();
  outcome.agents = agents.receive_until(clock, deadline, never).has_value();
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(clock.now() - started);
  outcome.elapsed_ms = static_cast<std::uint64_t>(std::max<std::int64_t>(0, elapsed.count()));

  services.append_exit_log(cleanup_line(outcome));
  if (!outcome.dev || !outcome.agents) {
    services.record_exit_stall(outcome.dev, outcome.agents, outcome.elapsed_ms);
    services.end_process(0);
    return outcome;
  }
  services.clear_launch_sentinel();
  return outcome;
}

}  // namespace kelvane::gui
