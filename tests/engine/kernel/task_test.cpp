/*
 * Checks that a Task owns its thread: destroying or stopping it cancels its token and joins, while
 * join() alone only waits.
 */
#include "engine/kernel/task.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <string>

#include "engine/kernel/channel.h"

namespace vintrel {
namespace {

TEST(TaskTest, DroppingTheTaskCancelsAndJoinsIt) {
  std::atomic<bool> saw_cancel = false;
  {
    Task task = Task::spawn("waiter", [&](const CancellationToken& cancel) {
      cancel.wait();
      saw_cancel = true;
    });
    EXPECT_TRUE(task.joinable());
  }
  EXPECT_TRUE(saw_cancel) << "the destructor must have joined after cancelling";
}

TEST(TaskTest, JoinWaitsWithoutCancelling) {
  auto [sender, receiver] = Channel<int>::open();
  // Reports what the task saw of its token: 1 if it was not cancelled, -1 if it was.
  Task task = Task::spawn("producer", [tx = sender](const CancellationToken& cancel) {
    (void)tx.send(cancel.is_cancelled() ? -1 : 1);
  });
  task.join();
  EXPECT_EQ(*receiver.try_receive(), 1);
}

TEST(TaskTest, ParentCancellationReachesTheTask) {
  CancellationToken session;
  // The task runs with a token linked to session, so task.token() reports the parent's
  // cancellation too.
  Task task = Task::spawn("child", session, [](const CancellationToken& cancel) { cancel.wait(); });
  session.cancel();
  task.join();
  EXPECT_TRUE(task.token().is_cancelled());
}

TEST(TaskTest, NamesItsThread) {
  std::string name;
  Task task = Task::spawn("a-rather-long-thread-name", [&](const CancellationToken&) {
    char buffer[32] = {};
    pthread_getname_np(pthread_self(), buffer, sizeof buffer);
    name = buffer;
  });
  task.join();
  // A Linux thread name holds 16 bytes with its terminating null, so the first 15 characters
  // remain.
  EXPECT_EQ(name, "a-rather-long-t");
}

TEST(TaskTest, MovingATaskKeepsOneOwner) {
  std::atomic<int> runs = 0;
  Task first = Task::spawn("mover", [&](const CancellationToken& cancel) {
    cancel.wait();
    ++runs;
  });
  Task second = std::move(first);
  second.stop();
  // Stopping again finds no running thread, so it returns and runs stays at 1.
  second.stop();
  EXPECT_EQ(runs, 1);
}

}  // namespace
}  // namespace vintrel
