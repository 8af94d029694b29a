// Jobs a command leaves running are joined by their owner, never detached.
#include "app/lib/command_helpers/background_jobs.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>

#include "engine/toolkit/oneshot.h"

namespace kelvane::gui {
namespace {

TEST(BackgroundJobsTest, DroppingTheOwnerWaitsForEveryJob) {
  auto finished = std::make_shared<std::atomic<int>>(0);
  {
    BackgroundJobs jobs;
    for (int i = 0; i < 3; ++i) {
      jobs.spawn("job", [finished] { finished->fetch_add(1); });
    }
  }
  EXPECT_EQ(finished->load(), 3);
}

TEST(BackgroundJobsTest, ALaterJobStartsWhileAnEarlierOneRuns) {
  BackgroundJobs jobs;
  std::atomic<bool> release{false};
  std::atomic<bool> second_ran{false};
  jobs.spawn("first", [&] {
    while (!release.load()) std::this_thread::yield();
  });
  jobs.spawn("second", [&] {
    second_ran.store(true);
    release.store(true);
  });
  jobs.wait_idle();
  EXPECT_TRUE(second_ran.load());
}

}  // namespace
}  // namespace kelvane::gui
