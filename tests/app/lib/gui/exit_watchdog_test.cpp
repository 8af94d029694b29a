#include "app/lib/gui/exit_watchdog.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <string>

#include "tests/support/child_program.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_paths.h"

namespace kelvane::gui::exit_watchdog {
namespace {

using std::chrono::milliseconds;

TEST(ExitWatchdogTest, ArmedOnceItLogsThenEndsTheProcess300MsLaterEvenWhenTheLogHangs) {
  // The watchdog's threads are detached and may outlive the test's body by a moment: what they
  // touch is shared with them, never a local of the test.
  auto clock = std::make_shared<vintrel::ManualClock>();
  auto log_started = std::make_shared<std::promise<void>>();
  auto log_released = std::make_shared<std::promise<void>>();
  auto ended = std::make_shared<std::promise<int>>();
  auto started = log_started->get_future();
  auto end = ended->get_future();
  ExitWatchdog watchdog(Firing{
      .clock = clock,
      .write_log_line =
          [log_started, release = log_released->get_future().share()] {
            log_started->set_value();
            release.wait();  // the log hangs: the watchdog must not wait for it
          },
      .end_process = [ended](int status) { ended->set_value(status); },
  });

  EXPECT_TRUE(watchdog.arm(std::chrono::seconds(6)));
  EXPECT_TRUE(watchdog.armed());
  clock->wait_for_sleepers(1);
  clock->advance(std::chrono::seconds(2));
  EXPECT_FALSE(watchdog.arm(std::chrono::seconds(1))) << "armed once; the first budget counts";
  clock->advance(milliseconds(3999));
  EXPECT_EQ(end.wait_for(milliseconds(0)), std::future_status::timeout);
  clock->advance(milliseconds(1));

  started.wait();
  clock->wait_for_sleepers(1);  // the 300 ms after the log thread was started
  clock->advance(milliseconds(299));
  EXPECT_EQ(end.wait_for(milliseconds(0)), std::future_status::timeout);
  clock->advance(milliseconds(1));
  EXPECT_EQ(end.get(), 0);
  log_released->set_value();
}

// The helper arms the process's own watchdog and blocks its main thread for good: the watchdog
// ends it with status 0 once the budget and the 300 ms have passed, after the log line.
TEST(ExitWatchdogTest, AProcessWhoseMainThreadIsStuckEndsWithStatusZero) {
  kelvane::testing::TempDir dir;
  const std::filesystem::path home = dir.path() / "home";
  std::filesystem::create_directories(home);
  constexpr int kBudgetMs = 200;
  const auto started = std::chrono::steady_clock::now();
  const auto ran =
      kelvane::testing::run_program({test_paths::kWatchdogChild, std::to_string(kBudgetMs)},
                                    {"HOME=" + home.string()}, "", dir.path());
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(ran.exit_code, 0) << ran.err;
  EXPECT_GE(took, milliseconds(kBudgetMs) + kLogWait);
  // Only a bound against a watchdog that never fires; a loaded machine may take its time.
  EXPECT_LT(took, milliseconds(kBudgetMs) + kLogWait + std::chrono::seconds(20));
  const std::string log =
      kelvane::testing::read_file(home / ".config" / "kelvane" / "logs" / "exit.log");
  EXPECT_TRUE(log.ends_with(" 清理未在预算内完成，看门狗强制退出\n")) << log;
  EXPECT_EQ(log.find('\n'), log.size() - 1) << "one line";
}

}  // namespace
}  // namespace kelvane::gui::exit_watchdog
