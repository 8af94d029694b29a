// The session commands through the real dispatcher, against the real session database, project
// registry and agent registry of the case's own HOME: where a new project session goes, the user
// message's client id, the display tail and the in-flight record of an interrupted turn.
#include "app/lib/commands/sessions/session_commands.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "app/kernel_host/telemetry/inflight.h"
#include "app/session_store/database.h"
#include "app/session_store/rows.h"
#include "tests/app/lib/commands/sessions/session_commands_fixture.h"

namespace kelvane::session_commands {
namespace {

namespace fs = std::filesystem;
using testing::SessionCommandHandlersTest;
using vintrel::json::Json;

TEST_F(SessionCommandHandlersTest, AProjectSessionGoesWhereItsProjectSays) {
  const fs::path primary = folder("primary");
  const fs::path elsewhere = folder("elsewhere");
  auto project = workspace_->open(primary.string());
  ASSERT_TRUE(project) << project.error().display();
  const fs::path gone = folder("gone");
  auto lost = workspace_->open(gone.string());
  ASSERT_TRUE(lost) << lost.error().display();
  // Removed only after the project was opened, so the registry still knows an id whose primary
  // folder no longer exists.
  fs::remove_all(gone);

  struct Case {
    std::string_view name;
    Json project_id;
    fs::path working_dir;
    std::string expected_dir;
    Json expected_project;
  };
  // The given folder and the expected one differ only in the first case, which shows that a known
  // id wins over the folder. No project has `elsewhere` as its primary folder, so the blank id
  // ends with a null project.
  const Case cases[] = {
      {"a known project: its primary folder, whatever the folder says", Json(project->id),
       elsewhere, primary.string(), Json(project->id)},
      {"an unknown id: the folder and the project whose primary path it is", Json("no-such-id"),
       primary, primary.string(), Json(project->id)},
      {"a blank id counts as none", Json("  "), elsewhere, elsewhere.string(), Json(nullptr)},
      {"no id", Json(nullptr), primary, primary.string(), Json(project->id)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Json meta = ok("session_create_project", Json{{"workingDir", c.working_dir.string()},
                                                        {"permissionMode", "manual"},
                                                        {"projectId", c.project_id}});
    EXPECT_EQ(meta["working_dir"], c.expected_dir);
    EXPECT_EQ(meta["project_id"], c.expected_project);
    EXPECT_EQ(meta["permission_mode"], "manual");
  }

  // A known project with a missing folder is refused even though `workingDir` exists; only an
  // unknown or absent id falls back to the folder.
  EXPECT_EQ(failed("session_create_project", Json{{"workingDir", primary.string()},
                                                  {"permissionMode", "plan"},
                                                  {"projectId", lost->id}}),
            "项目主文件夹当前不可用，请在项目设置里换一个可用的主文件夹");
  // Three of the four cases landed in `primary`, the blank-id one in `elsewhere`, and the refused
  // creation left no session behind.
  EXPECT_EQ(ok("session_list", Json{{"workingDir", primary.string()}}).size(), 3U);

  // Anchoring asks the installed capabilities, none of which this home has added.
  EXPECT_EQ(failed("session_create_project", Json{{"workingDir", primary.string()},
                                                  {"permissionMode", "plan"},
                                                  {"capabilityId", "m/p/c"}}),
            "[capability_not_found] 该能力尚未添加，请先在能力市场添加");
  // A capability id of white space only counts as none, so the call that was refused with a real
  // id now succeeds without an anchor.
  const Json plain = ok(
      "session_create_project",
      Json{{"workingDir", primary.string()}, {"permissionMode", "auto"}, {"capabilityId", " \t"}});
  EXPECT_EQ(plain["anchor_capability_id"], nullptr);
  EXPECT_EQ(failed("session_create_project", Json{{"workingDir", (primary / "missing").string()},
                                                  {"permissionMode", "auto"}}),
            "工作区路径无效或不是目录");

  // The plain creation looks up no project: `primary` is a project's main folder, yet the id stays
  // null. The permission mode and model are the defaults for arguments left out.
  const Json made = ok("session_create", Json{{"workingDir", primary.string()}});
  EXPECT_EQ(made["permission_mode"], "accept_edits");
  EXPECT_EQ(made["model"], nullptr);
  EXPECT_EQ(made["project_id"], nullptr);
}

// The id names no registered project, yet the refusal is about the missing git repository.
TEST_F(SessionCommandHandlersTest, AWorktreeSessionKeepsAGivenProjectIdAndNeedsGit) {
  const fs::path plain = folder("plain");
  EXPECT_EQ(failed("session_create_project_worktree", Json{{"workingDir", plain.string()},
                                                           {"permissionMode", "auto"},
                                                           {"projectId", "unknown-project"}}),
            "当前目录不是 git 仓库，无法新建工作树");
}

TEST_F(SessionCommandHandlersTest, TheUserMessageIdIsTrimmedAndReplacesItsContent) {
  const fs::path dir = folder("app");
  const std::string id = two_turn_session(dir);
  // Returns the whole answer, not just its value, because the cases below include a refusal. The
  // folder is not the session's own: the session is found by its id alone.
  const auto register_message = [&](std::string_view client_id, std::string_view content) {
    return call("session_register_user_message", Json{{"workingDir", "/unused"},
                                                      {"sessionId", id},
                                                      {"clientMessageId", client_id},
                                                      {"content", content}});
  };
  // " m-1 " and "m-1" are one id after trimming, so the second call replaces the first content.
  // The content itself is not trimmed: " again " keeps its spaces.
  EXPECT_TRUE(register_message(" m-1 ", "first").ok);
  EXPECT_TRUE(register_message("m-1", " again ").ok);
  EXPECT_TRUE(register_message("m-2", "second").ok);
  // U+3000 is the ideographic space; the trimming must know it as white space, or this id would
  // pass as non-empty.
  const ipc::Answer blank = register_message(" \u3000 ", "x");
  EXPECT_FALSE(blank.ok);
  EXPECT_EQ(blank.value, "client_message_id 不能为空");

  // Reads the stored row past the commands. The first `value()` unwraps the query, the second the
  // row it found; the lambda closes the database again before the checks.
  const session_store::SessionRow row = [&] {
    auto db = session_store::open(session_store::session_db_path().value());
    return session_store::get_row(*db, id).value().value();
  }();
  const Json display = Json::parse(row.display.value());
  EXPECT_EQ(display["version"], 1);
  // The replaced message keeps its place: "m-1" still comes before "m-2", in order of first
  // registration.
  EXPECT_EQ(display["user_messages"],
            Json::parse(R"([{"id":"m-1","content":" again "},{"id":"m-2","content":"second"}])"));
}

TEST_F(SessionCommandHandlersTest, TheTailCountsTheWholeConversation) {
  const fs::path dir = folder("app");
  const std::string id = two_turn_session(dir);
  struct Case {
    std::uint64_t limit;
    std::size_t shown;
  };
  // The limit cuts only the messages, never the total: 0 shows none of the four, and 9 shows four,
  // since there are no more.
  for (const Case c : {Case{0, 0}, Case{1, 1}, Case{4, 4}, Case{9, 4}}) {
    SCOPED_TRACE(c.limit);
    const Json tail = ok("session_load_messages_tail",
                         Json{{"workingDir", "/unused"}, {"sessionId", id}, {"limit", c.limit}});
    EXPECT_EQ(tail["total"], 4);
    EXPECT_EQ(tail["messages"].size(), c.shown);
  }
  // An unknown session is an error, not an empty conversation.
  EXPECT_EQ(failed("session_load_messages", Json{{"workingDir", "/w"}, {"sessionId", "nobody"}}),
            "会话不存在");
}

// The in-flight record a turn leaves until its end, read back with whether a turn runs now.
TEST_F(SessionCommandHandlersTest, TheInterruptedTurnIsTheInFlightRecordWithWhetherATurnRuns) {
  const fs::path dir = folder("app");
  const std::string id = two_turn_session(dir);
  // Turns that were stored as finished leave no in-flight record, so the answer is null, not an
  // error.
  EXPECT_EQ(ok("session_get_interrupted", Json{{"sessionId", id}}), nullptr);

  telemetry::mark_inflight(id, "fix the login", std::string("0123abcd"), true, clock_);
  // The start time is read back from the record, so the expected JSON does not depend on what the
  // test clock shows.
  const std::int64_t started = telemetry::read_inflight(id).value().started_at;
  // The expected answer, where only `running` varies. The dirty flag was recorded as `true` but is
  // answered as the number 1.
  const auto record = [&](bool running) {
    return Json{{"userText", "fix the login"},
                {"startedAt", started},
                {"preTurnGitSha", "0123abcd"},
                {"preTurnDirty", 1},
                {"running", running}};
  };
  // A record without a running agent is what an interrupted turn looks like after a restart: the
  // data is there, and `running` is false.
  EXPECT_EQ(ok("session_get_interrupted", Json{{"sessionId", id}}), record(false));
  // The record is untouched from here on; only the registry changes, which shows that `running` is
  // asked of it at the time of the call.
  install_agent(id, dir);
  (void)agents_->mark_turn_in_flight(id);
  EXPECT_EQ(ok("session_get_interrupted", Json{{"sessionId", id}}), record(true));

  // Records are kept per session: the one written above does not show up under another id.
  EXPECT_EQ(ok("session_get_interrupted", Json{{"sessionId", "another"}}), nullptr);
  // A missing argument is refused with the dispatcher's text, which names both the key and the
  // command, unlike an unknown id, which answers null.
  EXPECT_EQ(failed("session_get_interrupted", Json::object()),
            "invalid args `sessionId` for command `session_get_interrupted`: command "
            "session_get_interrupted missing required key sessionId");
}

}  // namespace
}  // namespace kelvane::session_commands
