// The rewinds and the turn deletion through the real dispatcher, against the real session
// database and agent registry of the case's own HOME: their lock, admission, teardown and failures.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/lib/ipc/command_dispatcher.h"
#include "app/session_store/database.h"
#include "app/session_store/rows.h"
#include "tests/app/lib/commands/sessions/session_commands_fixture.h"
#include "tests/app/lib/commands/workspace/workspace_command_fixture.h"
#include "tests/app/session_store/goal_texts.h"

#include <openssl/crypto.h>

namespace kelvane::session_commands {
namespace {

namespace fs = std::filesystem;
using testing::SessionCommandHandlersTest;
using vintrel::json::Json;
using vintrel::kernel::Message;

TEST_F(SessionCommandHandlersTest, ARewindIsRefusedWhileATurnRunsAndTheAgentStays) {
  const fs::path dir = folder("app");
  const std::string id = two_turn_session(dir);
  install_agent(id, dir);
  (void)agents_->mark_turn_in_flight(id);
  for (const std::string_view scope : {"conversation", "code", "conversation_and_code"}) {
    SCOPED_TRACE(scope);
    EXPECT_EQ(failed("session_rewind", rewind_args(dir, id, scope)),
              "当前任务正在运行，请先停止后再回退");
  }
  EXPECT_EQ(failed("session_rewind_files", Json{{"workingDir", dir.string()},
                                                {"sessionId", id},
                                                {"promptNumber", 2},
                                                {"paths", Json::array({"a.txt"})},
                                                {"conflictConfirmed", false}}),
            "当前任务正在运行，请先停止后再回退");
  EXPECT_TRUE(agents_->has_running_session(id));
  EXPECT_EQ(ok("session_rewind_points", Json{{"sessionId", id}})["points"].size(), 2U);
}

TEST_F(SessionCommandHandlersTest, OnlyARewindOfTheConversationTakesTheAgentDown) {
  const fs::path dir = folder("app");
  const std::string id = two_turn_session(dir);
  install_agent(id, dir);

  // Code only: the point has no code snapshot; the agent is left alone.
  EXPECT_EQ(failed("session_rewind", rewind_args(dir, id, "code")),
            "该回退点没有代码快照，无法恢复文件");
  EXPECT_TRUE(agents_->has_running_session(id));
  // Files: the failure is the front end's object, and the agent stays too.
  EXPECT_EQ(failed("session_rewind_files", Json{{"workingDir", dir.string()},
                                                {"sessionId", id},
                                                {"promptNumber", 7},
                                                {"paths", Json::array({"a.txt"})},
                                                {"conflictConfirmed", false}}),
            (Json{{"code", "unavailable"}, {"message", "未找到第 7 轮的回退点"}}));
  EXPECT_TRUE(agents_->has_running_session(id));

  EXPECT_EQ(ok("session_rewind", rewind_args(dir, id, "conversation")),
            (Json{{"restored_prompt", "two"}, {"restored_files", Json::array()}}));
  EXPECT_FALSE(agents_->has_running_session(id));
  EXPECT_EQ(teardown_lines(), std::vector<std::string>{id + " session_rewind free"});
  EXPECT_EQ(store_->load_kernel_messages(id).value().size(), 2U);
}

// The deletion passes the registry's admission, takes the agent down and then asks the registry
// itself whether a turn runs, so a start still being prepared (which the admission does not count)
// refuses it too; a refusal leaves the conversation as stored.
TEST_F(SessionCommandHandlersTest, ATurnDeletionIsRefusedWhileATurnRunsOrStarts) {
  // OpenSSL loads its configuration once per process, on the first thread that asks; loaded on a
  // pool thread (the rewind store's key hash of the deletion), it leaves that thread's error state
  // behind, which the leak checker reports. Load it on the test's own thread first.
  ASSERT_EQ(OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CONFIG, nullptr), 1);
  enum class Activity { None, TurnInFlight, StartPending };
  struct Case {
    std::string_view name;
    Activity activity;
    std::optional<std::string> refusal;
    bool agent_stays;
  };
  const Case cases[] = {
      {"no turn", Activity::None, std::nullopt, false},
      {"a turn in flight", Activity::TurnInFlight, "当前任务正在运行，请先停止后再回退", true},
      {"a start being prepared", Activity::StartPending,
       "这个会话正在运行一轮对话，请等它结束或先停止，再删除", false},
  };
  const fs::path dir = folder("app");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = two_turn_session(dir);
    install_agent(id, dir);
    if (c.activity == Activity::TurnInFlight) (void)agents_->mark_turn_in_flight(id);
    std::optional<agent_runtime::PendingStartGuard> pending;
    if (c.activity == Activity::StartPending) pending.emplace(agents_->begin_pending_start(id));
    const Json args{
        {"workingDir", dir.string()}, {"sessionId", id}, {"messageIndex", 0}, {"userOrdinal", 1}};
    if (c.refusal) {
      EXPECT_EQ(failed("session_delete_turn", args), *c.refusal);
      EXPECT_EQ(store_->load_kernel_messages(id).value().size(), 4U);
    } else {
      const Json deleted = ok("session_delete_turn", args);
      EXPECT_EQ(deleted["messages"].size(), 2U) << deleted;
      EXPECT_EQ(store_->load_kernel_messages(id).value(),
                (std::vector<Message>{Message::user("two"), Message::assistant("r2", {})}));
    }
    EXPECT_EQ(agents_->has_running_session(id), c.agent_stays);
  }
  // Only the deletions that passed the admission took their agent down.
  EXPECT_EQ(teardown_lines().size(), 2U);
}

// With an active goal and no turn running, both edits are refused before anything changes and
// the agent stays.
TEST_F(SessionCommandHandlersTest, BothEditsAreRefusedWhileTheSessionHasAnActiveGoal) {
  const fs::path dir = folder("app");
  const std::string id = two_turn_session(dir);
  {
    auto db = session_store::open(session_store::session_db_path().value());
    ASSERT_TRUE(db);
    session_store::SessionRow row = session_store::get_row(*db, id).value().value();
    Json body = Json::parse(row.body);
    body["goal"] = Json::parse(session_store::full_goal_text("active"));
    row.body = vintrel::json::dump(body);
    ASSERT_TRUE(session_store::write_row(*db, row));
  }
  install_agent(id, dir);
  const Json files{{"workingDir", dir.string()},
                   {"sessionId", id},
                   {"promptNumber", 2},
                   {"paths", Json::array({"a.txt"})},
                   {"conflictConfirmed", true}};
  EXPECT_EQ(failed("session_rewind_files", files), "请先暂停目标后再回退");
  EXPECT_EQ(failed("session_delete_turn", Json{{"workingDir", dir.string()},
                                               {"sessionId", id},
                                               {"messageIndex", 0},
                                               {"userOrdinal", 1}}),
            "请先暂停目标后再回退");
  EXPECT_TRUE(agents_->has_running_session(id));
  EXPECT_EQ(store_->load_kernel_messages(id).value().size(), 4U);
  EXPECT_TRUE(teardown_lines().empty());
}

TEST_F(SessionCommandHandlersTest, ARewindWithoutTheAgentRegistryIsNotManaged) {
  workspace_commands::testing::TestState other(workspace_);
  ipc::testing::GivenManagedState managed(&other);
  const ipc::DispatchContext context{handlers_, managed, runtime_};
  const ipc::Answer answer = ipc::testing::answer_of(context, runtime_, "session_rewind",
                                                     rewind_args(folder("a"), "s", "code"));
  EXPECT_FALSE(answer.ok);
  EXPECT_EQ(answer.value, ipc::not_managed_text("state", "session_rewind"));
}

}  // namespace
}  // namespace kelvane::session_commands
