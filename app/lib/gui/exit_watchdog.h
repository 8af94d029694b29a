// The exit watchdog: ends the process when the orderly exit does not finish in time.
//
// Arming starts a thread "exit-watchdog" that sleeps for the budget, then has the line
// "清理未在预算内完成，看门狗强制退出" appended to "exit.log" from a second thread (the log may be
// what hangs), waits 300 ms whether or not the line was written, and ends the process with status
// 0. It is armed at most once per process and cannot be disarmed: a clean exit simply ends the
// process before the budget runs out.
//
//   exit_watchdog::arm(exit_watchdog::kBudget);  // the first exit request; later calls do nothing
//
// Its two threads are the process's only detached ones. Their work is to end the process while
// every other thread, the main one included, may be stuck; whoever joined them would wait for the
// very stall they are there to break, and a clean exit must not wait out the budget.
#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "engine/toolkit/clock.h"

namespace kelvane::gui::exit_watchdog {

inline constexpr vintrel::Duration kBudget = std::chrono::seconds(6);
// How long the watchdog gives its log line before it ends the process.
inline constexpr vintrel::Duration kLogWait = std::chrono::milliseconds(300);
inline constexpr std::string_view kExitLog = "exit.log";
inline constexpr std::string_view kForcedExitLine = "清理未在预算内完成，看门狗强制退出";
inline constexpr std::string_view kThreadName = "exit-watchdog";
inline constexpr std::string_view kLogThreadName = "exit-watchdog-log";

// What a watchdog does when its budget has passed.
struct Firing {
  std::shared_ptr<const vintrel::Clock> clock;
  std::function<void()> write_log_line;  // on the log thread
  std::function<void(int)> end_process;  // with status 0
};

// One watchdog; the process has one (`arm`), tests make their own over a manual clock.
class ExitWatchdog {
 public:
  explicit ExitWatchdog(Firing firing);

  // Sets the armed flag in one atomic step and, when it was clear, starts the watchdog thread.
  // True for the call that armed it. A thread that cannot be started leaves the flag set and no
  // watchdog running.
  bool arm(vintrel::Duration budget);
  [[nodiscard]] bool armed() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// The process's watchdog (`WATCHDOG_ARMED`): the real clock, "exit.log" and `_exit(0)`.
void arm(vintrel::Duration budget);

}  // namespace kelvane::gui::exit_watchdog
