// The session commands through the JSON-lines harness: the real start-up on the headless platform
// with a real session database in the case's own HOME. The test seeds a conversation and its
// rewind points through the store, as a finished turn would have left them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/lib/command_helpers/command_helpers.h"
#include "app/lib/command_helpers/continuity_provider.h"
#include "app/lib/ipc/arguments.h"
#include "app/sessions/session_service.h"
#include "app/sorbel/sorbel_service.h"
#include "app/terminal/terminal_manager.h"
#include "engine/kernel/message.h"
#include "engine/toolkit/base64.h"
#include "engine/toolkit/json.h"
#include "tests/support/harness_process.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_paths.h"

namespace {

namespace stdfs = std::filesystem;
using kelvane::test_paths::kIpcHarness;
using kelvane::testing::Harness;
using kelvane::testing::TempDir;
using vintrel::json::Json;
using vintrel::kernel::Message;

// The constructor starts the harness but leaves its ready line unread, so a test has to take that
// line with next() before its first call. call() accepts the very next line as the answer, and
// ok() and failed() unwrap it to the result or the error. store() reaches the same database from
// the test's side, which lets a test plant data that the running program then reads.
class SessionCommandsHarnessTest : public ::testing::Test {
 protected:
  SessionCommandsHarnessTest() {
    env_ = kelvane::testing::quiet_harness_environment(dir_, home_);
    // The folder has to exist before a test resolves it with canonical() or creates a session in
    // it.
    stdfs::create_directories(project_);
    harness_ = std::make_unique<Harness>(std::vector<std::string>{kIpcHarness}, env_, dir_.path());
  }

  // The answer of one call; fails the test when none comes.
  Json call(std::string_view command, Json args) {
    const int id = ++next_id_;
    harness_->send(Json{{"id", id}, {"cmd", command}, {"args", std::move(args)}});
    // Exactly one line is read, so an event arriving in between would fail the id check below.
    // Tests whose commands send events need a reader that skips them, as the terminal test has.
    const auto answer = harness_->next();
    EXPECT_TRUE(answer) << command;
    if (!answer) return Json(nullptr);
    EXPECT_EQ((*answer)["id"], id);
    return *answer;
  }
  // A wrong outcome is recorded with the full answer but does not stop the test. The caller still
  // gets the "result" value and goes on.
  Json ok(std::string_view command, Json args) {
    Json answer = call(command, std::move(args));
    EXPECT_EQ(answer["ok"], true) << command << ": " << vintrel::json::dump(answer);
    return answer["result"];
  }
  Json failed(std::string_view command, Json args) {
    Json answer = call(command, std::move(args));
    EXPECT_EQ(answer["ok"], false) << command << ": " << vintrel::json::dump(answer);
    return answer["error"];
  }

  // The windows as the headless platform recorded them.
  Json windows() {
    const int id = ++next_id_;
    // The key "harness" in place of "cmd" addresses the harness itself and not one of the
    // application's commands.
    harness_->send(Json{{"id", id}, {"harness", "windows"}});
    const auto answer = harness_->next();
    EXPECT_TRUE(answer);
    if (!answer) return Json::array();
    return (*answer)["result"];
  }
  Json window_call(std::string_view command, std::string_view window) {
    const int id = ++next_id_;
    // The extra "window" key names the window the call comes from, for commands that act on their
    // caller.
    harness_->send(
        Json{{"id", id}, {"cmd", command}, {"args", Json::object()}, {"window", window}});
    const auto answer = harness_->next();
    EXPECT_TRUE(answer) << command;
    return answer ? *answer : Json(nullptr);
  }

  // The store of the harness's home, as a finished turn writes it.
  kelvane::sessions::SessionService store() const {
    // Each call opens a service of its own on the database file that the running harness uses, so
    // what is written here is visible to the commands that follow.
    return kelvane::sessions::SessionService(home_ / ".config" / "kelvane" / "kelvane.db");
  }

  TempDir dir_;
  const stdfs::path home_ = dir_.path() / "home";
  const stdfs::path project_ = dir_.path() / "work" / "parser";
  std::vector<std::string> env_;
  std::unique_ptr<Harness> harness_;
  int next_id_ = 0;
};

// Keeps the order of the list, so ElementsAre on the result checks the order and rules out extra
// sessions.
std::vector<std::string> ids_of(const Json& list) {
  std::vector<std::string> ids;
  for (const Json& item : list) ids.push_back(item["id"].get<std::string>());
  return ids;
}

TEST_F(SessionCommandsHarnessTest, ASessionsLifeFromCreationToRewind) {
  ASSERT_TRUE(harness_->next());  // ready
  // The program answers with the resolved folder, so the expectations and the rows seeded through
  // the store use that form as well.
  const std::string folder = stdfs::canonical(project_).string();

  const Json project = ok("session_create_project",
                          Json{{"workingDir", project_.string()}, {"permissionMode", "default"}});
  EXPECT_EQ(project["working_dir"], folder);
  EXPECT_EQ(project["kind"], "project");
  // The mode comes back under another name than it was given: "default" as "accept_edits" here,
  // and "bypass" as "auto" for the general session below.
  EXPECT_EQ(project["permission_mode"], "accept_edits");
  EXPECT_EQ(project["project_id"], nullptr);
  const std::string id = project["id"].get<std::string>();

  const Json general = ok("session_create_general", Json{{"permissionMode", "bypass"}});
  EXPECT_EQ(general["kind"], "general");
  EXPECT_EQ(general["permission_mode"], "auto");
  const std::string general_id = general["id"].get<std::string>();

  // Two finished turns of the project session, each with its rewind point.
  const std::vector<Message> turns = {Message::user("fix the tokenizer"),
                                      Message::assistant("fixed", {}), Message::user("add tests"),
                                      Message::assistant("added", {})};
  // The messages go in before the two rewind points, one for each user message. The second point,
  // with the prompt "add tests", is the one the rewind further down takes back.
  ASSERT_TRUE(store().save_kernel_messages(id, folder, turns));
  ASSERT_TRUE(store().record_rewind_point(folder, id, 1, 1, "fix the tokenizer", 100));
  ASSERT_TRUE(store().record_rewind_point(folder, id, 2, 2, "add tests", 200));

  // The id is accepted with spaces around it, and the rewind below names the same message as
  // "c-2". An id of blanks alone counts as empty and is refused.
  EXPECT_EQ(ok("session_register_user_message", Json{{"workingDir", folder},
                                                     {"sessionId", id},
                                                     {"clientMessageId", "  c-2 "},
                                                     {"content", "add tests"}}),
            nullptr);
  EXPECT_EQ(failed("session_register_user_message", Json{{"workingDir", folder},
                                                         {"sessionId", id},
                                                         {"clientMessageId", " \t"},
                                                         {"content", "x"}}),
            "client_message_id 不能为空");
  EXPECT_EQ(failed("session_register_user_message", Json{{"workingDir", folder},
                                                         {"sessionId", "nobody"},
                                                         {"clientMessageId", "c"},
                                                         {"content", "x"}}),
            "会话不存在");

  // The two lists do not overlap: the folder's list holds the project session alone, and the
  // general list only the other one.
  EXPECT_THAT(ids_of(ok("session_list", Json{{"workingDir", project_.string()}})),
              ::testing::ElementsAre(id));
  EXPECT_THAT(ids_of(ok("session_list_general", Json::object())),
              ::testing::ElementsAre(general_id));
  const Json hits = ok("session_search", Json{{"query", "tokenizer"}});
  EXPECT_THAT(ids_of(hits), ::testing::ElementsAre(id));
  // A limit of 0 means no hits, not an unlimited search.
  EXPECT_EQ(ok("session_search", Json{{"query", "tokenizer"}, {"limit", 0}}), Json::array());

  // The folder is read but not used: the id alone finds the session.
  EXPECT_EQ(ok("session_load", Json{{"workingDir", "/nowhere"}, {"sessionId", id}})["id"], id);
  EXPECT_EQ(failed("session_load", Json{{"workingDir", folder}, {"sessionId", "nobody"}}),
            "会话不存在");
  EXPECT_EQ(
      ok("session_rename",
         Json{{"workingDir", "/nowhere"}, {"sessionId", id}, {"name", "Tokenizer work"}})["name"],
      "Tokenizer work");
  // The time of pinning is not known in advance, so the check is only that one was set.
  EXPECT_NE(
      ok("session_set_pinned", Json{{"sessionId", general_id}, {"pinned", true}})["pinned_at"],
      nullptr);
  EXPECT_THAT(ids_of(ok("session_list_pinned", Json::object())),
              ::testing::ElementsAre(general_id));

  // The fork asks for a worktree but lands in the same folder with is_worktree false, which fits
  // the answer below that no worktree is available for this session.
  const Json fork = ok("session_fork", Json{{"sessionId", id}, {"mode", "Worktree"}});
  EXPECT_EQ(fork["working_dir"], folder);
  EXPECT_EQ(fork["is_worktree"], false);
  EXPECT_EQ(ok("session_forked_from", Json{{"sessionId", fork["id"]}})["parent"]["id"], id);
  // The link runs one way: the fork names its parent, while the original has none and answers
  // null.
  EXPECT_EQ(ok("session_forked_from", Json{{"sessionId", id}}), nullptr);
  EXPECT_EQ(ok("session_worktree_available", Json{{"sessionId", id}}), false);
  EXPECT_EQ(ok("experts_list", Json::object()), Json::array());
  EXPECT_EQ(
      ok("session_project_scope", Json{{"workingDir", folder}, {"sessionId", id}})["task_root"],
      folder);

  const Json points = ok("session_rewind_points", Json{{"sessionId", id}});
  ASSERT_EQ(points["points"].size(), 2U);
  // The newest point comes first, so the second prompt is at index 0.
  EXPECT_EQ(points["points"][0]["prompt_number"], 2);

  const Json rewind_args =
      Json{{"workingDir", folder},      {"sessionId", id},          {"displayIndex", 2},
           {"userOrdinal", 2},          {"clientMessageId", "c-2"}, {"scope", "conversation"},
           {"conflictConfirmed", false}};
  // Only the scope differs from the valid arguments, so the refusal can come from nothing else. It
  // has to leave the rewind point alone, because the same request with the right scope must
  // succeed next.
  Json wrong_scope = rewind_args;
  wrong_scope["scope"] = "Code";
  EXPECT_EQ(failed("session_rewind", wrong_scope), "不支持的回退范围：Code");
  // The removed prompt is handed back in the answer. With the scope "conversation" no files are
  // restored, so that list is empty.
  EXPECT_EQ(ok("session_rewind", rewind_args),
            (Json{{"restored_prompt", "add tests"}, {"restored_files", Json::array()}}));
  EXPECT_EQ(ok("session_rewind_points", Json{{"sessionId", id}})["points"].size(), 1U);
  // The first rewind used up the point of turn 2, so repeating the same request finds none.
  EXPECT_EQ(failed("session_rewind", rewind_args), "未找到第 2 轮的回退点");

  const Json tail = ok("session_load_messages_tail",
                       Json{{"workingDir", folder}, {"sessionId", id}, {"limit", 0}});
  // Four messages were seeded and the rewind removed the last two. The total counts the whole
  // conversation, even when a limit of 0 returns no messages.
  EXPECT_EQ(tail["total"], 2);
  EXPECT_EQ(tail["messages"], Json::array());
  EXPECT_EQ(ok("session_load_messages", Json{{"workingDir", folder}, {"sessionId", id}}).size(),
            2U);

  // Closing the input is how the harness is asked to end; an exit code of 0 shows that it shut
  // down by itself.
  harness_->close_input();
  EXPECT_EQ(harness_->wait(), 0);
}

// Every argument error is the dispatcher's own text, and the command does nothing else.
TEST_F(SessionCommandsHarnessTest, ArgumentErrorsAreTheDispatchersText) {
  ASSERT_TRUE(harness_->next());  // ready
  struct Case {
    std::string_view command;
    Json args;
    std::string_view key;
    std::string_view reason;
  };
  // The values break on type, range or name before anything is looked up, so the session "s" and
  // the folder "/w" need not exist. Nothing is converted: "5" is not taken as a number, nor "yes"
  // as a boolean. A negative messageIndex is reported as out of range, not as a wrong type.
  const Case cases[] = {
      {"session_list", Json::object(), "workingDir",
       "command session_list missing required key workingDir"},
      {"session_search", Json{{"query", "x"}, {"limit", "5"}}, "limit",
       "invalid type at limit: expected a 64-bit integer, found string"},
      {"session_create_project", Json{{"workingDir", "/w"}, {"permissionMode", "Plan"}},
       "permissionMode",
       "unknown variant `Plan` at permissionMode, expected one of `plan`, `manual`, "
       "`accept_edits`, `auto_edit`, "
       "`default`, `auto`, `bypass`"},
      {"session_set_pinned", Json{{"sessionId", "s"}, {"pinned", "yes"}}, "pinned",
       "invalid type at pinned: expected a boolean, found string"},
      {"session_fork", Json{{"sessionId", "s"}, {"mode", "same"}, {"messageIndex", -1}},
       "messageIndex", "number out of range at messageIndex: expected an unsigned 64-bit integer"},
      {"session_rewind", Json{{"workingDir", "/w"}, {"sessionId", "s"}, {"displayIndex", 0}},
       "userOrdinal", "command session_rewind missing required key userOrdinal"},
      {"session_register_user_message",
       Json{{"workingDir", "/w"}, {"sessionId", "s"}, {"clientMessageId", 7}, {"content", "x"}},
       "clientMessageId", "invalid type at clientMessageId: expected a string, found integer"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    // The frame around each message comes from the program's own formatter, while the reason is
    // spelled out in the table. A change in the reason's wording therefore fails here, but a
    // change in the frame does not.
    EXPECT_EQ(failed(c.command, c.args),
              kelvane::ipc::invalid_args_text(c.command, c.key, c.reason));
  }
  // The harness still answers after the bad calls, and none of them left a general session behind.
  EXPECT_EQ(ok("session_list_general", Json::object()), Json::array());
}

// A session opens in one window of its own, made from the main window's template; asking again
// shows and focuses that window instead of making a second. The window minimises itself.
TEST_F(SessionCommandsHarnessTest, ASessionOpensInOneWindowOfItsOwn) {
  ASSERT_TRUE(harness_->next());  // ready
  const Json created = ok("session_create_project",
                          Json{{"workingDir", project_.string()}, {"permissionMode", "default"}});
  const std::string id = created["id"].get<std::string>();
  // The name is set first because the new window takes its title from it.
  ASSERT_EQ(ok("session_rename",
               Json{{"workingDir", ""}, {"sessionId", id}, {"name", "Parser work"}})["name"],
            "Parser work");
  // This is deliberately not the session's folder: the space and the ampersand show how the value
  // is encoded into the page address, where "/work/a b&c" becomes "%2Fwork%2Fa+b%26c".
  const Json open_args = Json{{"workingDir", "/work/a b&c"}, {"sessionId", id}};

  EXPECT_EQ(ok("session_open_in_new_window", open_args), nullptr);
  Json listed = windows();
  ASSERT_EQ(listed.size(), 2U) << vintrel::json::dump(listed);
  // The main window is listed first, so the session's window is at index 1 here and in the checks
  // below.
  const Json session = listed[1];
  const std::string label = kelvane::gui::session_window_label(id);
  EXPECT_EQ(session["label"], label);
  EXPECT_EQ(session["title"], "Parser work - Kelvane");
  // The projectId stays empty because a session created this way belongs to no project.
  EXPECT_EQ(session["page"],
            "index.html#/chat?sessionId=" + id + "&workingDir=%2Fwork%2Fa+b%26c&projectId=");
  EXPECT_EQ(session["center"], true);
  EXPECT_EQ(session["visible"], true);
  EXPECT_EQ(session["focused"], true);
  EXPECT_EQ(session["shows"], 1);
  EXPECT_EQ(session["focuses"], 1);

  EXPECT_EQ(ok("session_open_in_new_window", open_args), nullptr);
  listed = windows();
  ASSERT_EQ(listed.size(), 2U);
  // The counts rise from 1 to 2 while the list stays at two windows, so the existing one was shown
  // and focused again.
  EXPECT_EQ(listed[1]["shows"], 2);
  EXPECT_EQ(listed[1]["focuses"], 2);

  EXPECT_EQ(failed("session_open_in_new_window",
                   Json{{"workingDir", project_.string()}, {"sessionId", "nobody"}}),
            "会话不存在");
  // The unknown session is refused before any window is made for it.
  EXPECT_EQ(windows().size(), 2U);

  // Despite its name, the command minimises the window that calls it: the session's window goes
  // down and the main one stays up.
  EXPECT_EQ(window_call("minimize_main_window", label)["ok"], true);
  listed = windows();
  EXPECT_EQ(listed[0]["minimized"], false);
  EXPECT_EQ(listed[1]["minimized"], true);
}

// In the real start-up nobody is signed in, so the free slot has no key: naming a session fails
// with the provider resolution's text.
TEST_F(SessionCommandsHarnessTest, TheStandInsAnswerWhatTheCommandsCannotDo) {
  ASSERT_TRUE(harness_->next());  // ready
  const Json created = ok("session_create_project",
                          Json{{"workingDir", project_.string()}, {"permissionMode", "default"}});
  // The session exists, so the refusal can only be about the key and not about an unknown session.
  EXPECT_EQ(failed("session_auto_name",
                   Json{{"workingDir", project_.string()}, {"sessionId", created["id"]}}),
            kelvane::gui::kNoSorbelApiKey);
}

// A terminal through the commands of the real start-up: refused outside every folder the user
// works in, then opened in a project, typed into, resized and closed, its output and its end
// arriving as events.
TEST_F(SessionCommandsHarnessTest, ATerminalOpensOnlyWhereTheUserWorksAndRunsTheShell) {
  // The terminal's shell is bash with the machine's programs; a "node" on the path spares the
  // start-up its login-shell probe.
  dir_.write("bin/node", "");
  // SHELL is replaced, but PATH is only extended at its end, so the folders already on it are
  // still searched first.
  for (std::string& entry : env_) {
    if (entry.starts_with("SHELL=")) entry = "SHELL=/bin/bash";
    if (entry.starts_with("PATH=")) entry += ":/usr/bin:/bin";
  }
  harness_.reset();  // one instance at a time: a second would hand over to the first
  harness_ = std::make_unique<Harness>(std::vector<std::string>{kIpcHarness}, env_, dir_.path());
  ASSERT_TRUE(harness_->next());  // ready
  const Json terminal = Json{{"id", "t1"}, {"cols", 80}, {"rows", 24}};
  Json in_tmp = terminal;
  in_tmp["workingDir"] = "/tmp";
  // The folder is refused before a terminal is made, which the write below confirms: "t1" is not
  // found.
  EXPECT_EQ(failed("terminal_create", in_tmp), kelvane::gui::kTerminalOutOfScope);
  EXPECT_EQ(failed("terminal_write", Json{{"id", "t1"}, {"data", "ls\r"}}),
            kelvane::terminal::kTerminalNotFound);
  // Opening the project is what allows the terminal. Its subfolder src is then within reach
  // without being opened itself.
  ASSERT_EQ(ok("workspace_open", Json{{"path", project_.string()}})["path"],
            stdfs::canonical(project_).string());
  stdfs::create_directories(project_ / "src");
  Json in_project = terminal;
  in_project["workingDir"] = (project_ / "src").string();

  // Answers and events share the harness's output: each call's answer is found by its id, and
  // the terminal's output is gathered from the events on the way.
  std::string output;
  int exits = 0;
  // Unlike call(), this reads past events until the line with its id comes. On the way it counts
  // terminal exits and adds the decoded output to one string, so nothing the shell prints between
  // two calls is lost.
  const auto answer_of = [&](std::string_view command, Json args) {
    const int id = ++next_id_;
    harness_->send(Json{{"id", id}, {"cmd", command}, {"args", std::move(args)}});
    while (auto line = harness_->next()) {
      if (line->contains("event")) {
        if ((*line)["event"] == "terminal-exit") ++exits;
        if ((*line)["event"] == "terminal-output") {
          output += *vintrel::base64::decode((*line)["payload"]["data"].get<std::string>());
        }
        continue;
      }
      if ((*line)["id"] == id) return *line;
    }
    ADD_FAILURE() << command << ": no answer";
    return Json(nullptr);
  };
  // The text gathered so far is searched first, because answer_of may already have read the
  // awaited part. Chunks are joined before searching, so a match may span two of them. Exits read
  // here are not counted; only answer_of does that. The result is false when the output ends.
  const auto wait_for = [&](std::string_view part) {
    while (output.find(part) == std::string::npos) {
      auto line = harness_->next();
      if (!line) return false;
      if (line->contains("event") && (*line)["event"] == "terminal-output") {
        output += *vintrel::base64::decode((*line)["payload"]["data"].get<std::string>());
      }
    }
    return true;
  };
  EXPECT_EQ(answer_of("terminal_create", in_project)["result"], nullptr);
  EXPECT_EQ(answer_of("terminal_resize", Json{{"id", "t1"}, {"cols", 100}, {"rows", 30}})["ok"],
            true);
  // The terminal also echoes the typed line, but that still holds "$((6*7))", so only the shell's
  // own output can contain 42. stty prints rows before columns, so "30 100" proves that the resize
  // replaced the first size of 24 by 80. pwd -P prints the resolved folder.
  EXPECT_EQ(answer_of("terminal_write",
                      Json{{"id", "t1"},
                           {"data", "echo \"at:$(pwd -P):$(stty size):$((6*7))\"\r"}})["ok"],
            true);
  EXPECT_TRUE(wait_for("at:" + stdfs::canonical(project_ / "src").string() + ":30 100:42"))
      << output;
  EXPECT_EQ(answer_of("terminal_close", Json{{"id", "t1"}})["result"], nullptr);
  // Closing a terminal that is already gone is answered like the first close, and it adds no
  // second exit event.
  EXPECT_EQ(answer_of("terminal_close", Json{{"id", "t1"}})["result"], nullptr);
  EXPECT_EQ(exits, 1);
  EXPECT_EQ(answer_of("terminal_write", Json{{"id", "t1"}, {"data", "ls\r"}})["error"],
            kelvane::terminal::kTerminalNotFound);

  // A terminal left open with a job deaf to the hang-up: nothing of it outlives the program.
  EXPECT_EQ(answer_of("terminal_create", in_project)["result"], nullptr);
  // The background job ignores the hang-up signal, and sleep inherits that through exec, so
  // closing the terminal alone would not end it. "$$" is the shell's process id, used below as the
  // id of its session.
  EXPECT_EQ(
      answer_of("terminal_write",
                Json{{"id", "t1"},
                     {"data", "(trap '' HUP; exec sleep 1001) & echo \"sid:$$:end\"\r"}})["ok"],
      true);
  // In the echoed command a quote follows ":end", so waiting for the line break finds the printed
  // line and not the typed one.
  ASSERT_TRUE(wait_for(":end\r\n")) << output;
  // The echoed command contains "sid:" too, so the last occurrence is the printed one. For
  // "sid:4321:end" the number starts four characters on, and stoi stops at the colon, giving 4321.
  const std::size_t at = output.rfind("sid:");
  ASSERT_NE(at, std::string::npos);
  const int sid = std::stoi(output.substr(at + 4));
  // The session must have members now, or finding it empty after the exit would prove nothing.
  ASSERT_FALSE(kelvane::terminal::session_members(sid).empty());
  // The terminal is left open on purpose. The members are looked up only after wait() has
  // returned, when the program has ended and must have taken the job with it.
  harness_->close_input();
  EXPECT_EQ(harness_->wait(), 0);
  EXPECT_TRUE(kelvane::terminal::session_members(sid).empty());
}

// Nobody confirms the headless platform's dialog: resetting is cancelled and every file stays.
TEST_F(SessionCommandsHarnessTest, ACancelledResetChangesNothing) {
  ASSERT_TRUE(harness_->next());  // ready
  // The file is put where the application keeps its data, so a reset that went ahead without
  // consent would be noticed.
  const stdfs::path kept = dir_.write("home/.config/kelvane/settings.json", "{}");
  EXPECT_EQ(failed("reset_app_data", Json::object()), "用户已取消");
  EXPECT_TRUE(stdfs::exists(kept));
  // A path of blanks is refused as empty, before anything is opened.
  EXPECT_EQ(failed("deliverable_open_path", Json{{"path", "  "}}), "路径为空");
}

}  // namespace
