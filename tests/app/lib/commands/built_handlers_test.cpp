#include "app/lib/commands/built_handlers.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "app/lib/gui/open_workspace.h"
#include "app/lib/ipc/command_dispatcher.h"
#include "app/lib/ipc/handler_registry.h"
#include "engine/capabilities/world/env_overlay.h"
#include "engine/toolkit/json.h"
#include "tests/support/ipc_calls.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

namespace kelvane::commands {
namespace {

using ipc::testing::Answers;
using ipc::testing::FullManagedState;
using ipc::testing::QueuedRuntime;
using kelvane::testing::read_file;
using kelvane::testing::ScopedEnv;
using kelvane::testing::TempDir;
using vintrel::json::Json;

// The program's registry (the built handlers and the shell's own): every catalogue command has
// exactly one of a handler and a place on the pending list, and no handler was offered for a name
// outside the catalogue.
TEST(BuiltHandlersTest, EveryCommandIsHandledOrPendingNeverBoth) {
  ipc::HandlerRegistry handlers;
  register_built_handlers(handlers);
  gui::register_shell_commands(handlers);
  for (const std::string& problem : ipc::audit(handlers)) ADD_FAILURE() << problem;
}

// Each case runs in its own HOME and leaves the children's environment as it found it.
class BuiltHandlersCallTest : public ::testing::Test {
 protected:
  BuiltHandlersCallTest() { register_built_handlers(handlers_); }
  ~BuiltHandlersCallTest() override {
    vintrel::world::EnvOverlay::process().reset("KELVANE_REVISION_AUTHOR");
  }

  ipc::Answer call(std::string_view command, Json payload) {
    auto answers = std::make_shared<Answers>();
    EXPECT_TRUE(ipc::command_dispatcher(
        context_, ipc::testing::invocation(command, std::move(payload), answers)));
    runtime_.run_all();
    EXPECT_EQ(answers->received.size(), 1U);
    return answers->received.empty() ? ipc::Answer{} : answers->received[0];
  }

  TempDir home_;
  ScopedEnv home_env_{"HOME", home_.path().string()};
  ipc::HandlerRegistry handlers_;
  FullManagedState managed_;
  QueuedRuntime runtime_;
  ipc::DispatchContext context_{handlers_, managed_, runtime_};
};

TEST_F(BuiltHandlersCallTest, AppDataPathAnswersTheFolderWithoutCreatingIt) {
  const ipc::Answer answer = call("app_data_path", Json::object());
  EXPECT_TRUE(answer.ok);
  const std::filesystem::path expected = home_.path() / ".config" / "kelvane";
  EXPECT_EQ(answer.value, Json(expected.string()));
  EXPECT_FALSE(std::filesystem::exists(expected));
}

TEST_F(BuiltHandlersCallTest, RevisionAuthorIsStoredTrimmedAndReadBack) {
  struct Case {
    std::string_view name;
    Json payload;
    bool ok;
    Json answer;
    std::optional<std::string> file;
  };
  const Case cases[] = {
      {"set", Json{{"author", "  Ada Lovelace \n"}}, true, Json("Ada Lovelace"), "Ada Lovelace\n"},
      {"blanks clear it", Json{{"author", "   "}}, true, Json(""), std::nullopt},
      {"a number is refused", Json{{"author", 7}}, false,
       Json("invalid args `author` for command `revision_author_set`: invalid type at author: "
            "expected a string, found integer"),
       std::nullopt},
  };
  const std::filesystem::path file = home_.path() / ".config/kelvane/revision-author.txt";
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    const ipc::Answer set = call("revision_author_set", c.payload);
    EXPECT_EQ(set.ok, c.ok);
    EXPECT_EQ(set.value, c.answer);
    EXPECT_EQ(std::filesystem::exists(file), c.file.has_value());
    if (c.file) {
      EXPECT_EQ(read_file(file), *c.file);
    }
    const ipc::Answer get = call("revision_author_get", Json::object());
    EXPECT_TRUE(get.ok);
    EXPECT_EQ(get.value, Json(c.file ? "Ada Lovelace" : ""));
    // Children see the stored author; once it is cleared they see none, inherited or not. A
    // refused call leaves the overlay as the call before it did.
    const auto overlay = vintrel::world::EnvOverlay::process().snapshot();
    const auto author = overlay.find("KELVANE_REVISION_AUTHOR");
    ASSERT_NE(author, overlay.end());
    EXPECT_EQ(author->second, c.file ? std::optional<std::string>("Ada Lovelace") : std::nullopt);
  }
}

}  // namespace
}  // namespace kelvane::commands
