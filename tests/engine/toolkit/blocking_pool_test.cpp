/*
 * Runs jobs on a pool and checks how results come back through one-shot receivers, and what
 * happens to work when the pool or a receiver goes away.
 */
#include "engine/toolkit/blocking_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

namespace vintrel {
namespace {

TEST(BlockingPoolTest, ReturnsEachJobsResult) {
  BlockingPool pool(2);
  std::vector<OneShotReceiver<int>> results;
  for (int i = 0; i < 50; ++i) results.push_back(pool.run([i] { return i * i; }));
  for (int i = 0; i < 50; ++i) EXPECT_EQ(*results[i].receive(), i * i);
}

TEST(BlockingPoolTest, VoidJobsAndMoveOnlyResults) {
  BlockingPool pool(1);
  std::atomic<bool> ran = false;
  auto done = pool.run([&] { ran = true; });
  // A void job still signals completion, so the flag is read only after the job has run.
  EXPECT_TRUE(done.receive());
  EXPECT_TRUE(ran);
  auto owned = pool.run([] { return std::make_unique<std::string>("x"); });
  EXPECT_EQ(**owned.receive(), "x");
}

TEST(BlockingPoolTest, DroppingThePoolFinishesQueuedWork) {
  std::atomic<int> finished = 0;
  {
    BlockingPool pool(1);
    // One worker and twenty jobs leave most queued when the pool's destructor starts; it must run
    // them before returning.
    for (int i = 0; i < 20; ++i) pool.post([&] { ++finished; });
  }
  EXPECT_EQ(finished, 20);
}

TEST(BlockingPoolTest, AnAbandonedResultIsDiscarded) {
  BlockingPool pool(1);
  {
    auto ignored = pool.run([] { return 1; });
  }
  // With a single worker, this result arrives only if the abandoned job did not block it.
  EXPECT_EQ(*pool.run([] { return 2; }).receive(), 2);
}

TEST(BlockingPoolTest, TheSharedPoolRunsJobs) {
  EXPECT_EQ(*BlockingPool::shared().run([] { return 3; }).receive(), 3);
}

}  // namespace
}  // namespace vintrel
