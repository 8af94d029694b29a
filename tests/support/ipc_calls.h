// IPC calls in tests, shared by the tests of the dispatcher and of the command modules:
// invocations whose answers are recorded, a managed state that has every injected value, and a run
// time whose tasks run only when the test says so.
//
//   auto answers = std::make_shared<Answers>();
//   command_dispatcher(context, invocation("session_list", Json::object(), answers));
//   EXPECT_EQ(answers->received.size(), 1U);
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/lib/ipc/command_dispatcher.h"
#include "app/lib/ipc/injected.h"
#include "app/lib/ipc/invocation.h"
#include "engine/toolkit/json.h"
#include "engine/toolkit/unique_function.h"

namespace kelvane::ipc::testing {

// Every answer a call received, in order; more than one would be a fault.
struct Answers {
  std::vector<Answer> received;
};

inline Invocation invocation(std::string_view command, Payload payload,
                             const std::shared_ptr<Answers>& answers,
                             std::shared_ptr<CallingWindow> window = nullptr) {
  Invocation call;
  call.command = std::string(command);
  call.payload = std::move(payload);
  call.window = std::move(window);
  call.resolver =
      Resolver([answers](Answer answer) { answers->received.push_back(std::move(answer)); });
  return call;
}

class FakeWindow final : public CallingWindow {
 public:
  explicit FakeWindow(std::string label) : label_(std::move(label)) {}
  std::string_view label() const override { return label_; }

 private:
  std::string label_;
};

class FakeAppState final : public AppState {};
class FakeDevServer final : public DevServer {};
class FakeTerminalManager final : public TerminalManager {};
class FakeAppHandle final : public AppHandle {};

// Has every managed value.
class FullManagedState final : public ManagedState {
 public:
  AppState* app_state() override { return &state; }
  DevServer* dev_server() override { return &dev; }
  TerminalManager* terminal_manager() override { return &term; }
  AppHandle* app_handle() override { return &app; }

  FakeAppState state;
  FakeDevServer dev;
  FakeTerminalManager term;
  FakeAppHandle app;
};

// Has the application state, handle and dev-server manager given to it (none when null) and no
// other managed value.
class GivenManagedState final : public ManagedState {
 public:
  explicit GivenManagedState(AppState* state, AppHandle* app = nullptr, DevServer* dev = nullptr)
      : state_(state), app_(app), dev_(dev) {}
  AppState* app_state() override { return state_; }
  DevServer* dev_server() override { return dev_; }
  TerminalManager* terminal_manager() override { return nullptr; }
  AppHandle* app_handle() override { return app_; }

 private:
  AppState* state_;
  AppHandle* app_;
  DevServer* dev_;
};

// Holds spawned tasks until `run_all`, so a test can see what happened before the task ran.
class QueuedRuntime final : public AsyncRuntime {
 public:
  void spawn(vintrel::UniqueFunction<void()> task) override { tasks_.push_back(std::move(task)); }
  std::size_t queued() const { return tasks_.size(); }
  void run_all() {
    auto tasks = std::move(tasks_);
    tasks_.clear();
    for (auto& task : tasks) task();
  }

 private:
  std::vector<vintrel::UniqueFunction<void()>> tasks_;
};

// Dispatches one call, runs what it spawned and answers the one answer it received (an empty
// answer, after a test failure, when it received none or more than one).
inline Answer answer_of(const DispatchContext& context, QueuedRuntime& runtime,
                        std::string_view command, Payload payload) {
  auto answers = std::make_shared<Answers>();
  EXPECT_TRUE(command_dispatcher(context, invocation(command, std::move(payload), answers)));
  runtime.run_all();
  EXPECT_EQ(answers->received.size(), 1U) << command;
  return answers->received.size() == 1 ? answers->received[0] : Answer{};
}

// `answer_of` of a call expected to succeed (or, `succeeds` false, to fail): the answer's value,
// after a test failure that shows it when the call went the other way.
inline vintrel::json::Json value_of(const DispatchContext& context, QueuedRuntime& runtime,
                                    std::string_view command, Payload payload,
                                    bool succeeds = true) {
  const Answer answer = answer_of(context, runtime, command, std::move(payload));
  EXPECT_EQ(answer.ok, succeeds) << command << ": " << vintrel::json::dump(answer.value);
  return answer.value;
}

}  // namespace kelvane::ipc::testing
