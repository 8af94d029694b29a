// A case of the built command handlers, called through the real dispatcher with front-end JSON,
// in a HOME of its own (no engine home of the machine's): the shared fixture of the command
// modules' tests that need no managed state of their own.
//
//   class MyCommandsTest : public commands::testing::BuiltCommandsTest {};
//   TEST_F(MyCommandsTest, Loads) { EXPECT_TRUE(call("memory_load", Json::object()).ok); }
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string_view>
#include <utility>

#include "app/lib/commands/built_handlers.h"
#include "app/lib/ipc/handler_registry.h"
#include "engine/toolkit/json.h"
#include "tests/support/ipc_calls.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

namespace kelvane::commands::testing {

class BuiltCommandsTest : public ::testing::Test {
 protected:
  BuiltCommandsTest() { register_built_handlers(handlers_); }

  ipc::Answer call(std::string_view command, vintrel::json::Json payload) {
    return ipc::testing::answer_of(context_, runtime_, command, std::move(payload));
  }

  // The application data directory of the case's HOME.
  [[nodiscard]] std::filesystem::path data_dir() const {
    return home_.path() / ".config" / "kelvane";
  }

  kelvane::testing::TempDir home_;
  kelvane::testing::ScopedEnv home_env_{"HOME", home_.path().string()};
  kelvane::testing::ScopedEnv engine_home_env_{"VINTREL_HOME", std::nullopt};
  ipc::HandlerRegistry handlers_;
  ipc::testing::FullManagedState managed_;
  ipc::testing::QueuedRuntime runtime_;
  ipc::DispatchContext context_{handlers_, managed_, runtime_};
};

}  // namespace kelvane::commands::testing
