#include "engine/kernel/agent/batch_gate.h"
#include "tests/support/real_time_limit.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace vintrel::kernel {
namespace {

constexpr auto kWaitLimit = kelvane::testing::kRealTimeLimit;

// One thread per ticket: it enters the gate, writes down that it is in, waits until the test lets
// it go, writes down that it leaves and leaves. What the log says held the gate at once really
// did: an entry is written only once the gate let the call in, a leave before it lets go.
class GateRun {
 public:
  GateRun(std::size_t permits, const std::vector<bool>& shared)
      : gate_(permits, shared.size()), shared_(shared), cancels_(shared.size()) {
    for (std::size_t ticket = 0; ticket < shared.size(); ++ticket) {
      threads_.emplace_back([this, ticket] { run(ticket); });
    }
  }
  ~GateRun() {
    for (std::size_t ticket = 0; ticket < shared_.size(); ++ticket) {
      release(ticket);
      cancels_[ticket].cancel();
    }
  }

  // Blocks until `ticket` is in the gate (false after ten seconds).
  bool wait_entered(std::size_t ticket) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kWaitLimit, [&] { return entered_.contains(ticket); });
  }
  // Blocks until `ticket` has given up waiting (false after ten seconds).
  bool wait_refused(std::size_t ticket) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kWaitLimit, [&] { return refused_.contains(ticket); });
  }
  void release(std::size_t ticket) {
    std::lock_guard guard(mutex_);
    released_.insert(ticket);
    changed_.notify_all();
  }
  // Lets `ticket` go and blocks until it has left (false after ten seconds).
  bool release_and_wait(std::size_t ticket) {
    release(ticket);
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kWaitLimit, [&] { return left_.contains(ticket); });
  }
  void cancel(std::size_t ticket) { cancels_[ticket].cancel(); }
  void join() {
    for (std::jthread& thread : threads_) thread.join();
  }

  // "+N" when ticket N entered, "-N" when it left. Calls that got in together write their
  // entries in whichever order their threads run, so each run of entries is given in ticket order.
  std::vector<std::string> log() {
    std::lock_guard guard(mutex_);
    std::vector<std::string> log = log_;
    for (auto run = log.begin(); run != log.end();) {
      auto end = std::find_if(run, log.end(), [](const std::string& e) { return e[0] != '+'; });
      std::sort(run, end);
      run = end == log.end() ? end : end + 1;
    }
    return log;
  }

 private:
  void run(std::size_t ticket) {
    std::optional<BatchGate::Hold> hold = gate_.enter(ticket, shared_[ticket], cancels_[ticket]);
    std::unique_lock lock(mutex_);
    if (!hold) {
      refused_.insert(ticket);
      changed_.notify_all();
      return;
    }
    entered_.insert(ticket);
    log_.push_back("+" + std::to_string(ticket));
    changed_.notify_all();
    changed_.wait(lock, [&] { return released_.contains(ticket); });
    log_.push_back("-" + std::to_string(ticket));
    lock.unlock();
    hold.reset();
    lock.lock();
    left_.insert(ticket);
    changed_.notify_all();
  }

  BatchGate gate_;
  const std::vector<bool> shared_;
  std::vector<CancellationToken> cancels_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::set<std::size_t> entered_;
  std::set<std::size_t> refused_;
  std::set<std::size_t> released_;
  std::set<std::size_t> left_;
  std::vector<std::string> log_;
  std::vector<std::jthread> threads_;  // last: joined before the rest goes
};

TEST(BatchGateTest, CallsEnterInOrderWithinTheLimitAndExclusiveCallsAlone) {
  struct Step {
    bool enter;  // else release
    std::size_t ticket;
  };
  struct Case {
    std::string_view name;
    std::size_t permits;
    std::vector<bool> shared;
    std::vector<Step> steps;  // the next call only gets in once the ones before it left
    std::vector<std::string> expected_log;
  };
  const Case cases[] = {
      {"parallel-safe calls share up to the limit",
       2,
       {true, true, true, true},
       {{true, 0}, {true, 1}, {false, 1}, {true, 2}, {false, 0}, {true, 3}, {false, 2}, {false, 3}},
       {"+0", "+1", "-1", "+2", "-0", "+3", "-2", "-3"}},
      {"a limit of one runs parallel-safe calls one after another",
       1,
       {true, true, true},
       {{true, 0}, {false, 0}, {true, 1}, {false, 1}, {true, 2}, {false, 2}},
       {"+0", "-0", "+1", "-1", "+2", "-2"}},
      {"an exclusive call waits for the readers before it and holds the ones after it",
       4,
       {true, true, false, true},
       {{true, 0}, {true, 1}, {false, 0}, {false, 1}, {true, 2}, {false, 2}, {true, 3}, {false, 3}},
       {"+0", "+1", "-0", "-1", "+2", "-2", "+3", "-3"}},
      {"an exclusive call first keeps every other call out",
       4,
       {false, true, true},
       {{true, 0}, {false, 0}, {true, 1}, {true, 2}, {false, 2}, {false, 1}},
       {"+0", "-0", "+1", "+2", "-2", "-1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GateRun run(c.permits, c.shared);
    for (const Step& step : c.steps) {
      if (step.enter) {
        ASSERT_TRUE(run.wait_entered(step.ticket)) << step.ticket;
      } else {
        ASSERT_TRUE(run.release_and_wait(step.ticket)) << step.ticket;
      }
    }
    run.join();
    // Each call got in only after the releases before it: the log is the steps, exactly.
    EXPECT_EQ(run.log(), c.expected_log);
  }
}

TEST(BatchGateTest, ACallCancelledWhileWaitingHoldsNothingAndLetsTheNextOneIn) {
  GateRun run(1, {true, true, true});
  ASSERT_TRUE(run.wait_entered(0));
  run.cancel(1);  // waiting for the only permit
  ASSERT_TRUE(run.wait_refused(1));
  ASSERT_TRUE(run.release_and_wait(0));
  ASSERT_TRUE(run.wait_entered(2));
  ASSERT_TRUE(run.release_and_wait(2));
  run.join();
  EXPECT_EQ(run.log(), (std::vector<std::string>{"+0", "-0", "+2", "-2"}));
}

TEST(BatchGateTest, ACallCancelledWhileWaitingForTheLockGivesItsPermitBack) {
  // Ticket 1 has a permit but waits for the exclusive call to finish; once it gives up, ticket 2
  // gets the permit it left.
  GateRun run(2, {false, true, true});
  ASSERT_TRUE(run.wait_entered(0));
  run.cancel(1);
  ASSERT_TRUE(run.wait_refused(1));
  ASSERT_TRUE(run.release_and_wait(0));
  ASSERT_TRUE(run.wait_entered(2));
  ASSERT_TRUE(run.release_and_wait(2));
  run.join();
  EXPECT_EQ(run.log(), (std::vector<std::string>{"+0", "-0", "+2", "-2"}));
}

}  // namespace
}  // namespace vintrel::kernel
