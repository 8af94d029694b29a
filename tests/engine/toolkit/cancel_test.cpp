/*
 * Checks the cancellation token: cancelling spreads down from a token to its descendants, never up
 * or sideways, and copies act as one token. Callbacks stay registered as long as the object
 * returned by on_cancel lives, and the last tests cancel from a second thread.
 */
#include "engine/toolkit/cancel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace vintrel {
namespace {

TEST(CancellationTokenTest, CancellingReachesChildrenButNotParents) {
  CancellationToken root;
  CancellationToken child = root.child();
  CancellationToken grandchild = child.child();
  CancellationToken sibling = root.child();

  child.cancel();
  EXPECT_TRUE(child.is_cancelled());
  EXPECT_TRUE(grandchild.is_cancelled());
  EXPECT_FALSE(root.is_cancelled());
  EXPECT_FALSE(sibling.is_cancelled());

  root.cancel();
  EXPECT_TRUE(sibling.is_cancelled());
  EXPECT_TRUE(root.child().is_cancelled()) << "a child of a cancelled token starts cancelled";
}

TEST(CancellationTokenTest, CopiesShareOneState) {
  CancellationToken token;
  const CancellationToken copy = token;
  // Cancelling works through a const copy because the state is shared, not held in the copy.
  copy.cancel();
  EXPECT_TRUE(token.is_cancelled());
  EXPECT_EQ(token, copy);
  EXPECT_NE(token, CancellationToken());
}

TEST(CancellationTokenTest, CallbacksRunOnceAndOnlyWhileRegistered) {
  CancellationToken token;
  int kept = 0;
  int dropped = 0;
  auto registration = token.on_cancel([&] { ++kept; });
  {
    // The registration ends with this block, before the cancel, so its callback must not run.
    auto gone = token.on_cancel([&] { ++dropped; });
  }
  token.cancel();
  // The second cancel has no effect; kept stays at 1.
  token.cancel();
  EXPECT_EQ(kept, 1);
  EXPECT_EQ(dropped, 0);

  int late = 0;
  auto after = token.on_cancel([&] { ++late; });
  EXPECT_EQ(late, 1) << "registering on a cancelled token runs the callback at once";
}

TEST(CancellationTokenTest, ChildCallbacksFireWhenTheParentIsCancelled) {
  CancellationToken parent;
  CancellationToken child = parent.child();
  std::atomic<int> fired = 0;
  auto registration = child.on_cancel([&] { ++fired; });
  parent.cancel();
  EXPECT_EQ(fired, 1);
}

TEST(CancellationTokenTest, WaitReturnsWhenAnotherThreadCancels) {
  CancellationToken token;
  std::thread canceller([token] { token.cancel(); });
  token.wait();
  EXPECT_TRUE(token.is_cancelled());
  canceller.join();
}

// Repeats the race between running a callback and removing it. The callback refers to calls, so
// dropping the registration must leave no later run behind.
TEST(CancellationTokenTest, DroppingARegistrationWhileCancellingIsSafe) {
  for (int round = 0; round < 200; ++round) {
    CancellationToken token;
    std::atomic<int> calls = 0;
    std::thread canceller([token] { token.cancel(); });
    {
      auto registration = token.on_cancel([&] { ++calls; });
    }  // dropped while the other thread may be running it
    canceller.join();
    // Zero when the drop came first, one when the cancel did; both are correct.
    EXPECT_LE(calls, 1);
  }
}

}  // namespace
}  // namespace vintrel
