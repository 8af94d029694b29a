#include "engine/toolkit/task.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "engine/toolkit/channel.h"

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
  Task task = Task::spawn("producer", [tx = sender](const CancellationToken& cancel) {
    (void)tx.send(cancel.is_cancelled() ? -1 : 1);
  });
  task.join();
  EXPECT_EQ(*receiver.try_receive(), 1);
}

TEST(TaskTest, ATaskDroppedOnItsOwnThreadEndsWithoutTerminating) {
  // As a host that drops an agent's handle inside one of the agent's hooks: the last owner of
  // the task goes away on the task's thread, which cannot join itself.
  struct Holder {
    std::mutex mutex;
    std::optional<Task> task;
  };
  auto holder = std::make_shared<Holder>();
  auto [go_tx, go_rx] = Channel<int>::open();
  auto [done_tx, done_rx] = Channel<bool>::open();
  {
    const std::lock_guard assigned(holder->mutex);
    // Shared, since a task body must be copyable.
    auto go = std::make_shared<Receiver<int>>(std::move(go_rx));
    holder->task = Task::spawn("self-drop", [holder, go, done = done_tx](const CancellationToken&) {
      (void)go->receive();
      std::optional<Task> mine;
      {
        const std::lock_guard lock(holder->mutex);
        mine = std::move(holder->task);
      }
      mine.reset();  // the last owner goes away here, on the task's own thread
      (void)done.send(true);
    });
  }
  (void)go_tx.send(1);
  const auto done = done_rx.receive();
  ASSERT_TRUE(done);
  EXPECT_TRUE(*done);
}

TEST(TaskTest, ParentCancellationReachesTheTask) {
  CancellationToken session;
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
  second.stop();
  EXPECT_EQ(runs, 1);
}

}  // namespace
}  // namespace vintrel
