// The orderly exit: what the shell does on the run event Exit, on the main thread.
//
// It sets the exit flag, arms the watchdog (a no-op when an exit request armed it already), writes
// "退出开始" to "exit.log", and then blocks the main thread on two clean-up jobs that run side by
// side, each given 3 s: stopping every dev server and shutting every agent down. The outcome goes
// to "exit.log" as "清理结束 dev=<flag> agents=<flag> 耗时=<N>ms". When both jobs finished, the
// launch sentinel is removed and the shell ends the process as it was asked to; when one ran out
// of time it is abandoned, "exit_stall" is recorded, and the process ends at once with status 0,
// leaving the sentinel for the next start to find.
//
//   const ExitOutcome outcome = run_exit_sequence(EXIT_IN_PROGRESS, services);
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include "app/kernel_host/app_telemetry/app_events.h"
#include "engine/toolkit/clock.h"
#include "engine/toolkit/oneshot.h"

namespace kelvane::gui {

inline constexpr vintrel::Duration kCleanupJobTimeout = std::chrono::seconds(3);
inline constexpr std::string_view kExitStartLine = "退出开始";

// Starts a clean-up job and answers with the receiver of its end.
using StartCleanupJob =
    std::function<vintrel::OneShotReceiver<std::monostate>(std::function<void()> job)>;

// What the exit sequence calls; every function is required but `start_job`.
struct ExitServices {
  std::shared_ptr<const vintrel::Clock> clock;
  std::function<void(vintrel::Duration)> arm_watchdog;
  std::function<void(std::string_view)> append_exit_log;
  // The two clean-up jobs, each run on a worker of the shared blocking pool.
  std::function<void()> stop_dev_servers;  // `DevServer::stop_all`
  std::function<void()> shutdown_agents;   // `AgentRegistry::shutdown_all`
  // Where the two jobs run; empty means a worker of the shared blocking pool each.
  StartCleanupJob start_job;
  // The application event "exit_stall" (`record_exit_stall`); never fails.
  std::function<void(bool dev, bool agents, std::uint64_t elapsed_ms)> record_exit_stall;
  std::function<void()> clear_launch_sentinel;
  // Ends the process at once with the status; only a stalled clean-up calls it.
  std::function<void(int)> end_process;
};

struct ExitOutcome {
  bool dev = false;
  bool agents = false;
  std::uint64_t elapsed_ms = 0;
};

// "清理结束 dev=true agents=false 耗时=3001ms".
[[nodiscard]] std::string cleanup_line(const ExitOutcome& outcome);

// The whole sequence; returns (unless `end_process` did not) with what the jobs did.
ExitOutcome run_exit_sequence(std::atomic<bool>& exit_in_progress, const ExitServices& services);

// `clear_launch_sentinel`: removes "launch.sentinel" beside the application database (in
// `VINTREL_HOME`, else the application data directory); a missing file is no failure.
using app_telemetry::clear_launch_sentinel;

}  // namespace kelvane::gui
