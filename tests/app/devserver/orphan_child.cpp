// A program that starts one dev server through the manager and then waits to be killed, so that
// a test can leave that server behind as a crashed application would.
//
//   orphan_child <pidfile> <project folder>
//
// It prints "pgid <n>" once the server's address is known (the group is in the pidfile by
// then), then blocks on its standard input.
#include <condition_variable>
#include <cstdio>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "app/devserver/dev_server_manager.h"
#include "engine/toolkit/json.h"

namespace {

class Running final : public kelvane::devserver::DevServerEvents {
 public:
  void emit(std::string_view name, const vintrel::json::Json& payload) override {
    if (name != "dev-status" || payload.value("status", "") != "running") return;
    std::lock_guard guard(mutex_);
    running_ = true;
    changed_.notify_all();
  }
  void wait() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return running_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool running_ = false;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  auto events = std::make_shared<Running>();
  kelvane::devserver::DevServerManager dev(events, kelvane::devserver::Pidfile(argv[1]));
  if (auto started = dev.start("orphan", argv[2], false); !started) {
    std::cerr << started.error() << "\n";
    return 1;
  }
  events->wait();
  const auto pidfile = kelvane::devserver::Pidfile(argv[1]).read();
  if (pidfile.empty()) return 1;
  std::cout << "pgid " << pidfile.front() << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  return 0;
}
