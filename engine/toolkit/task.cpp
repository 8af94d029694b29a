#include "engine/toolkit/task.h"

#include <pthread.h>

#include <condition_variable>
#include <deque>
#include <mutex>

namespace vintrel {
namespace {

// Joins threads whose last owner dropped them on the thread itself: a thread cannot join
// itself, and destroying a joinable `std::thread` terminates the process. A host that drops an
// agent's handle inside one of the agent's own hooks does exactly that. The reaper owns such a
// thread from then on and joins it once its body has returned; at exit it joins what is left.
class Reaper {
 public:
  static Reaper& shared() {
    static Reaper reaper;
    return reaper;
  }

  void adopt(std::thread thread) {
    {
      const std::lock_guard lock(mutex_);
      threads_.push_back(std::move(thread));
      if (!worker_.joinable()) worker_ = std::thread([this] { work(); });
    }
    cv_.notify_one();
  }

  Reaper(const Reaper&) = delete;
  Reaper& operator=(const Reaper&) = delete;
  ~Reaper() {
    {
      const std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    cv_.notify_one();
    if (worker_.joinable()) worker_.join();
  }

 private:
  Reaper() = default;

  void work() {
    set_current_thread_name("task-reaper");
    std::unique_lock lock(mutex_);
    for (;;) {
      cv_.wait(lock, [this] { return stopping_ || !threads_.empty(); });
      if (threads_.empty()) return;
      std::thread next = std::move(threads_.front());
      threads_.pop_front();
      lock.unlock();
      next.join();
      lock.lock();
    }
  }

  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::thread> threads_;
  bool stopping_ = false;
  std::thread worker_;
};

}  // namespace

void set_current_thread_name(std::string_view name) {
  // Linux keeps 15 bytes plus the terminator.
  const std::string cut(name.substr(0, 15));
  pthread_setname_np(pthread_self(), cut.c_str());
}

Task& Task::operator=(Task&& other) noexcept {
  if (this != &other) {
    stop();
    cancel_ = std::move(other.cancel_);
    thread_ = std::move(other.thread_);
  }
  return *this;
}

Task Task::spawn(std::string_view name, std::function<void(const CancellationToken&)> body) {
  return spawn(name, CancellationToken::never(), std::move(body));
}

Task Task::spawn(std::string_view name, const CancellationToken& parent,
                 std::function<void(const CancellationToken&)> body) {
  CancellationToken cancel = parent.child();
  std::thread thread([name = std::string(name), cancel, body = std::move(body)] {
    set_current_thread_name(name);
    body(cancel);
  });
  return Task(std::move(cancel), std::move(thread));
}

void Task::stop() {
  if (!thread_.joinable()) return;
  cancel_.cancel();
  join();
}

void Task::join() {
  if (!thread_.joinable()) return;
  if (thread_.get_id() == std::this_thread::get_id()) {
    Reaper::shared().adopt(std::move(thread_));
    return;
  }
  thread_.join();
}

}  // namespace vintrel
