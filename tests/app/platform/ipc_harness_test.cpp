// The JSON-lines harness as a whole process: the real start-up on the headless platform.
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <regex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/lib/ipc/catalogue.h"
#include "app/lib/ipc/command_dispatcher.h"
#include "app/providers/providers.h"
#include "app/session_store/database.h"
#include "app/session_store/rows.h"
#include "engine/toolkit/json.h"
#include "tests/support/child_program.h"
#include "tests/support/harness_process.h"
#include "tests/support/loopback_http_server.h"
#include "tests/support/openai_stream.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_paths.h"

namespace {

namespace stdfs = std::filesystem;
using kelvane::test_paths::kIpcHarness;
using kelvane::testing::Harness;
using kelvane::testing::TempDir;
using vintrel::json::Json;

// "%XX" for every byte that is not a letter, a digit or "/".
std::string percent_encoded(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (std::isalnum(byte) != 0 || c == '/') {
      out += c;
      continue;
    }
    out += '%';
    out += kHex[byte >> 4];
    out += kHex[byte & 0x0F];
  }
  return out;
}

// Each case gets its own home and a login shell that prints no variable, so nothing of the
// machine's profile takes part and the probe answers at once.
class IpcHarnessTest : public ::testing::Test {
 protected:
  IpcHarnessTest() { env_ = kelvane::testing::quiet_harness_environment(dir_, home_); }

  // One call and what it must answer: its result, or an error that begins with `error_prefix`.
  struct CallCase {
    std::string_view name;
    std::string_view cmd;
    Json args;
    bool ok;
    Json result;               // when it succeeds
    std::string error_prefix;  // when it fails
    // The events the call sends to the windows before its answer.
    std::vector<Json> events{};
  };
  // Sends each case's call in turn and checks the events before its answer, then the answer.
  static void expect_answers(Harness& harness, std::span<const CallCase> cases) {
    int id = 1000;
    for (const CallCase& c : cases) {
      SCOPED_TRACE(c.name);
      harness.send(Json{{"id", ++id}, {"cmd", c.cmd}, {"args", c.args}});
      auto answer = harness.next();
      std::vector<Json> events;
      while (answer && answer->contains("event")) {
        events.push_back(std::move(*answer));
        answer = harness.next();
      }
      EXPECT_EQ(events, c.events);
      ASSERT_TRUE(answer);
      if (c.ok) {
        EXPECT_EQ(*answer, (Json{{"id", id}, {"ok", true}, {"result", c.result}}));
        continue;
      }
      ASSERT_EQ((*answer)["ok"], false) << *answer;
      EXPECT_TRUE((*answer)["error"].get<std::string>().starts_with(c.error_prefix)) << *answer;
    }
  }

  TempDir dir_;
  const stdfs::path home_ = dir_.path() / "home";
  std::vector<std::string> env_;
};

// A command of the catalogue that this build has no handler for and that takes no argument.
// A call of a catalogue command this build has no handler for, with text for each of its
// arguments (they are read before the handler is looked for); none once every command is built.
std::optional<Json> pending_call(int id) {
  for (const std::string_view name : kelvane::ipc::pending_commands()) {
    const kelvane::ipc::CommandSpec* spec = kelvane::ipc::find_command(name);
    Json args = Json::object();
    bool all_text = true;
    for (const kelvane::ipc::ArgSpec& arg : spec->args) {
      all_text = all_text && arg.type == kelvane::ipc::ArgType::Text;
      args[std::string(arg.key)] = "x";
    }
    if (all_text) return Json{{"id", id}, {"cmd", name}, {"args", std::move(args)}};
  }
  return std::nullopt;
}

TEST_F(IpcHarnessTest, AnswersCallsThroughTheRealStartUp) {
  Harness harness({kIpcHarness}, env_, dir_.path());
  const auto ready = harness.next();
  ASSERT_TRUE(ready);
  EXPECT_EQ((*ready)["ready"]["windows"], Json::array({"main"}));

  struct Case {
    std::string_view name;
    Json call;
    Json answer;
  };
  const std::string app_dir = (home_ / ".config" / "kelvane").string();
  const Case cases[] = {
      {"a registered command", Json{{"id", 1}, {"cmd", "app_data_path"}},
       Json{{"id", 1}, {"ok", true}, {"result", app_dir}}},
      {"a name that differs only in case", Json{{"id", 3}, {"cmd", "Session_list"}},
       Json{{"id", 3}, {"ok", false}, {"error", "Command Session_list not found"}}},
      {"a missing argument",
       Json{{"id", 4}, {"cmd", "revision_author_set"}, {"args", Json::object()}},
       Json{{"id", 4},
            {"ok", false},
            {"error", "invalid args `author` for command `revision_author_set`: command "
                      "revision_author_set missing required key author"}}},
      {"a window that does not exist",
       Json{{"id", 5}, {"cmd", "app_data_path"}, {"window", "session-1"}},
       Json{{"id", 5}, {"ok", false}, {"error", "harness: no window labelled session-1"}}},
      {"a line without a command", Json{{"id", 6}},
       Json{{"id", 6}, {"ok", false}, {"error", "harness: a call needs \"cmd\" as a string"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    harness.send(c.call);
    const auto answer = harness.next();
    ASSERT_TRUE(answer);
    EXPECT_EQ(*answer, c.answer);
  }
  if (const std::optional<Json> call = pending_call(2)) {
    SCOPED_TRACE("a catalogue command with no handler in this build");
    harness.send(*call);
    const auto answer = harness.next();
    ASSERT_TRUE(answer);
    const std::string name = (*call)["cmd"].get<std::string>();
    EXPECT_EQ(*answer,
              (Json{{"id", 2}, {"ok", false}, {"error", kelvane::ipc::not_available_text(name)}}));
  }
  harness.close_input();
  EXPECT_EQ(harness.wait(), 0);
}

TEST_F(IpcHarnessTest, TheOpenerOpensWhatItsScopesAllowAndTheAppTellsItsNameAndVersion) {
  const stdfs::path docs = dir_.path() / "docs";
  stdfs::create_directories(docs);
  const stdfs::path report = dir_.write("docs/report.pdf", "%PDF-1.4");
  const stdfs::path script = dir_.write("docs/run.pdf", "#!/bin/sh\n");
  stdfs::permissions(script, stdfs::perms::owner_all);
  Harness harness({kIpcHarness}, env_, dir_.path());
  ASSERT_TRUE(harness.next());  // ready

  constexpr std::string_view kUrl = "plugin:opener|open_url";
  constexpr std::string_view kPath = "plugin:opener|open_path";
  const CallCase cases[] = {
      {"the product's name", "plugin:app|name", Json::object(), true, "Kelvane", {}},
      {"the product's version", "plugin:app|version", Json::object(), true, "2.4.5", {}},
      {"a web page", kUrl, Json{{"url", "https://example.com/a?b=c"}}, true, nullptr, {}},
      {"a mail address", kUrl, Json{{"url", "mailto:ada@example.com"}}, true, nullptr, {}},
      {"the system settings",
       kUrl,
       Json{{"url", "x-apple.systempreferences:com.apple.preference"}},
       true,
       nullptr,
       {}},
      {"a local file by URL",
       kUrl,
       Json{{"url", "file:///etc/passwd"}},
       false,
       {},
       "Not allowed to open url file:///etc/passwd"},
      {"a script URL",
       kUrl,
       Json{{"url", "javascript:alert(1)"}},
       false,
       {},
       "Not allowed to open url javascript:alert(1)"},
      {"a URL with a line break",
       kUrl,
       Json{{"url", "https://example.com/\n--help"}},
       false,
       {},
       "Not allowed to open url"},
      {"a chosen application",
       kUrl,
       Json{{"url", "https://example.com/"}, {"with", "firefox"}},
       false,
       {},
       "opening with a chosen application is not supported"},
      {"no URL", kUrl, Json::object(), false, {}, "opener argument url must be a string"},
      {"a folder", kPath, Json{{"path", docs.string()}}, true, nullptr, {}},
      {"a document", kPath, Json{{"path", report.string()}}, true, nullptr, {}},
      {"an executable file",
       kPath,
       Json{{"path", script.string()}},
       false,
       {},
       "Not allowed to open path"},
      {"a relative path",
       kPath,
       Json{{"path", "docs"}},
       false,
       {},
       "Not allowed to open path docs: not an absolute path"},
      {"a path that does not exist",
       kPath,
       Json{{"path", (docs / "gone").string()}},
       false,
       {},
       "Not allowed to open path"},
  };
  expect_answers(harness, cases);

  // Only what was allowed reached the opener, in order, the paths as they really are.
  harness.send(Json{{"id", 1}, {"harness", "opened"}});
  const auto opened = harness.next();
  ASSERT_TRUE(opened);
  const auto open = [](const std::string& target) {
    return Json{{"kind", "open"}, {"path", target}};
  };
  EXPECT_EQ((*opened)["result"],
            Json::array({open("https://example.com/a?b=c"), open("mailto:ada@example.com"),
                         open("x-apple.systempreferences:com.apple.preference"),
                         open(stdfs::canonical(docs).string()),
                         open(stdfs::canonical(report).string())}));
  harness.close_input();
  EXPECT_EQ(harness.wait(), 0);
}

// An export is written only where the user chose in the save dialog, once per choice: the page's
// own path is refused, a cancelled dialog answers null, and a chosen path takes one export.
TEST_F(IpcHarnessTest, AnExportIsSavedOnlyWhereTheSaveDialogChose) {
  const std::string chosen = (dir_.path() / "exports" / "对话.md").string();
  const std::string elsewhere = (dir_.path() / "elsewhere.md").string();
  Harness harness({kIpcHarness}, env_, dir_.path());
  ASSERT_TRUE(harness.next());  // ready
  const Json dialog{{"options", {{"title", "导出对话"}, {"defaultPath", "对话.md"}}}};
  const auto save = [](const std::string& path, std::string_view contents) {
    return Json{{"path", path}, {"contents", contents}};
  };
  const std::string refusal = "只能导出到在保存对话框中选择的位置";
  const CallCase before[] = {
      {"a path the page names", "export_save_file", save(elsewhere, "x"), false, {}, refusal},
      {"a dialog the user cancels", "plugin:dialog|save", dialog, true, nullptr, {}},
  };
  expect_answers(harness, before);

  harness.send(Json{{"id", 1}, {"harness", "save_as"}, {"path", chosen}});
  ASSERT_TRUE(harness.next());
  const CallCase after[] = {
      {"the path the user chose", "plugin:dialog|save", dialog, true, chosen, {}},
      {"the export there", "export_save_file", save(chosen, "# 对话\n"), true, nullptr, {}},
      {"a second export on the same choice",
       "export_save_file",
       save(chosen, "again"),
       false,
       {},
       refusal},
  };
  expect_answers(harness, after);
  EXPECT_EQ(kelvane::testing::read_file(chosen), "# 对话\n");
  EXPECT_FALSE(stdfs::exists(elsewhere));
  harness.close_input();
  EXPECT_EQ(harness.wait(), 0);
}

// The first harness prints the hand-over and then what its handler did: the main window comes up
// and the folder the launch names goes to every page as "open-workspace".
TEST_F(IpcHarnessTest, ASecondLaunchHandsOverAndTheFirstEmitsTheFolderItNames) {
  const stdfs::path project = dir_.path() / "my project";
  stdfs::create_directories(project);
  const std::string canonical_project = stdfs::canonical(project).string();
  struct Case {
    std::string_view name;
    std::vector<std::string> args;
    std::optional<std::string> opened;
  };
  const Case cases[] = {
      {"a relative --open folder", {kIpcHarness, "--open", "my project"}, canonical_project},
      {"an open link of a relative path", {kIpcHarness, "kelvane://open?path=x"}, std::nullopt},
      {"an encoded open link",
       {kIpcHarness, "kelvane://open?path=" + percent_encoded(canonical_project)},
       canonical_project},
      {"an option only", {kIpcHarness, "--verbose"}, std::nullopt},
  };
  Harness first({kIpcHarness}, env_, dir_.path());
  ASSERT_TRUE(first.next()) << "the first harness runs";
  int id = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto second = kelvane::testing::run_program(c.args, env_, "", dir_.path());
    EXPECT_EQ(second.exit_code, 0) << second.err;
    EXPECT_EQ(second.out, "") << "the second harness ran no loop of its own";

    const auto handed = first.next();
    ASSERT_TRUE(handed);
    EXPECT_EQ(*handed,
              (Json{{"second_launch",
                     {{"args", c.args}, {"cwd", stdfs::canonical(dir_.path()).string()}}}}));
    if (c.opened) {
      const auto event = first.next();
      ASSERT_TRUE(event);
      EXPECT_EQ(*event, (Json{{"event", "open-workspace"},
                              {"payload", {{"path", *c.opened}}},
                              {"window", nullptr}}));
      // A page that missed the event finds the folder once.
      for (const Json& pending : {Json(*c.opened), Json(nullptr)}) {
        first.send(Json{{"id", ++id}, {"cmd", "take_pending_open_workspace"}});
        const auto answer = first.next();
        ASSERT_TRUE(answer);
        EXPECT_EQ(*answer, (Json{{"id", id}, {"ok", true}, {"result", pending}}));
      }
    }
    // A call after the launch answers next: no other event was emitted in between.
    first.send(Json{{"id", ++id}, {"cmd", "app_data_path"}});
    const auto answer = first.next();
    ASSERT_TRUE(answer);
    EXPECT_EQ((*answer)["id"], id);
    EXPECT_EQ((*answer)["ok"], true);
  }
  first.close_input();
  EXPECT_EQ(first.wait(), 0);
}

// A folder named on the first launch's own command line waits in the slot for the page.
TEST_F(IpcHarnessTest, TheFolderOfTheCommandLineIsTakenOnce) {
  stdfs::create_directories(dir_.path() / "rel");
  Harness harness({kIpcHarness, "--open", "rel"}, env_, dir_.path());
  const std::string folder = stdfs::canonical(dir_.path() / "rel").string();
  // Emitted while the window is built, before any page listens.
  const auto event = harness.next();
  ASSERT_TRUE(event);
  EXPECT_EQ(
      *event,
      (Json{{"event", "open-workspace"}, {"payload", {{"path", folder}}}, {"window", nullptr}}));
  ASSERT_TRUE(harness.next()) << "the harness runs";
  int id = 0;
  for (const Json& pending : {Json(folder), Json(nullptr)}) {
    harness.send(Json{{"id", ++id}, {"cmd", "take_pending_open_workspace"}});
    const auto answer = harness.next();
    ASSERT_TRUE(answer);
    EXPECT_EQ(*answer, (Json{{"id", id}, {"ok", true}, {"result", pending}}));
  }
  harness.close_input();
  EXPECT_EQ(harness.wait(), 0);
}

// The interface language decides the language of the shell's own texts: a failed command answers
// in Chinese until the page says English, then in English, and in Chinese again when told so.
TEST_F(IpcHarnessTest, TheInterfaceLanguageDecidesTheLanguageOfAFailedCommandsError) {
  const std::string missing = (dir_.path() / "gone").string();
  Harness harness({kIpcHarness}, env_, dir_.path());
  ASSERT_TRUE(harness.next()) << "the harness runs";
  const Json open_missing{{"cmd", "workspace_open"}, {"args", {{"path", missing}}}};
  const auto language = [](std::string_view code) {
    return Json{{"cmd", "interface_language_set"}, {"args", {{"language", code}}}};
  };
  struct Case {
    std::string_view name;
    Json call;
    bool ok;
    Json answer;
  };
  const Case cases[] = {
      {"Chinese by default", open_missing, false, "打开项目失败：目录不存在或已被移动"},
      {"an unknown language", language("fr"), false, "不支持的界面语言：fr"},
      {"English chosen", language("en"), true, Json()},
      {"the error in English", open_missing, false,
       "Could not open the project: the folder does not exist or has been moved"},
      {"Chinese chosen again", language("zh"), true, Json()},
      {"the error in Chinese again", open_missing, false, "打开项目失败：目录不存在或已被移动"},
  };
  int id = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Json call = c.call;
    call["id"] = ++id;
    harness.send(call);
    const auto answer = harness.next();
    ASSERT_TRUE(answer);
    EXPECT_EQ(*answer, (Json{{"id", id}, {"ok", c.ok}, {c.ok ? "result" : "error", c.answer}}));
  }
  harness.close_input();
  EXPECT_EQ(harness.wait(), 0);
}

}  // namespace

namespace {

// The setup hook registered the managed state: the agent commands reach the registry, the menu
// command the application handle. The end of the input ends the loop, and the exit sequence then
// writes exit.log and removes the launch sentinel.
TEST_F(IpcHarnessTest, TheManagedStateAnswersAndTheEndOfTheLoopRunsTheExitSequence) {
  const stdfs::path app_dir = home_ / ".config" / "kelvane";
  stdfs::create_directories(app_dir);
  const stdfs::path sentinel = dir_.write("home/.config/kelvane/launch.sentinel", "earlier");
  Harness harness({kIpcHarness}, env_, dir_.path());
  ASSERT_TRUE(harness.next()) << "the harness runs";
  struct Case {
    std::string_view name;
    Json call;
    Json result;
  };
  const Case cases[] = {
      {"the agent registry", Json{{"id", 1}, {"cmd", "agents_running_any"}}, Json(false)},
      {"the update label",
       Json{{"id", 2}, {"cmd", "menu_set_update_available"}, {"args", {{"available", true}}}},
       Json()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    harness.send(c.call);
    const auto answer = harness.next();
    ASSERT_TRUE(answer);
    EXPECT_EQ(*answer, (Json{{"id", c.call["id"]}, {"ok", true}, {"result", c.result}}));
  }
  harness.close_input();
  EXPECT_EQ(harness.wait(), 0);
  const std::string log = kelvane::testing::read_file(app_dir / "logs" / "exit.log");
  const std::regex lines(
      "[0-9T:.+-]+ 退出开始\n[0-9T:.+-]+ 清理结束 dev=true agents=true 耗时=[0-9]+ms\n");
  EXPECT_TRUE(std::regex_match(log, lines)) << log;
  EXPECT_FALSE(stdfs::exists(sentinel));
}

// The setup hook manages the dev-server manager, so the dev-server commands read their arguments
// and answer for themselves: a status and a stop of a session that has no preview, and starts
// refused for a folder that is no place of work.
TEST_F(IpcHarnessTest, TheDevServerCommandsFindTheirManagerAndAnswerForThemselves) {
  Harness harness({kIpcHarness}, env_, dir_.path());
  ASSERT_TRUE(harness.next()) << "the harness runs";
  const std::string folder = dir_.path().string();
  const CallCase cases[] = {
      {"the status of a session without a preview",
       "dev_status",
       Json{{"sessionId", "s1"}},
       true,
       Json{{"status", "stopped"},
            {"url", nullptr},
            {"message", nullptr},
            {"cmd", nullptr},
            {"working_dir", nullptr},
            {"session_id", "s1"}},
       {}},
      {"a status without its session",
       "dev_status",
       Json::object(),
       false,
       {},
       "invalid args `sessionId` for command `dev_status`: command dev_status missing required "
       "key sessionId"},
      {"stopping a session without a preview",
       "dev_stop",
       Json{{"sessionId", "s1"}},
       true,
       nullptr,
       {},
       // The panel is shown the session's stopped state all the same.
       {Json{{"event", "dev-status"},
             {"payload", Json{{"status", "stopped"},
                              {"url", nullptr},
                              {"message", nullptr},
                              {"cmd", nullptr},
                              {"working_dir", nullptr},
                              {"session_id", "s1"}}},
             {"window", nullptr}}}},
      // The rest of the text is the JSON reader's; what matters is whose answer it is.
      {"a stop with a session id of the wrong kind",
       "dev_stop",
       Json{{"sessionId", 7}},
       false,
       {},
       "invalid args `sessionId` for command `dev_stop`: "},
      {"a start without its folder",
       "dev_run",
       Json{{"sessionId", "s1"}},
       false,
       {},
       "invalid args `workingDir` for command `dev_run`: command dev_run missing required key "
       "workingDir"},
      {"a start in a folder that is no place of work",
       "dev_run",
       Json{{"sessionId", "s1"}, {"workingDir", folder}},
       false,
       {},
       "仅允许在已打开的项目或普通对话目录内运行 dev 脚本"},
      {"a file preview in a folder that is no place of work",
       "dev_preview_file",
       Json{{"sessionId", "s1"}, {"workingDir", folder}, {"path", "index.html"}},
       false,
       {},
       "仅允许在已打开的项目或普通对话目录内预览"},
      {"a file preview without its path",
       "dev_preview_file",
       Json{{"sessionId", "s1"}, {"workingDir", folder}},
       false,
       {},
       "invalid args `path` for command `dev_preview_file`: command dev_preview_file missing "
       "required key path"},
  };
  expect_answers(harness, cases);
  harness.close_input();
  EXPECT_EQ(harness.wait(), 0);
}

// The real start-up gives the agent commands what starting a session's agent takes: a stored
// session on the user's own provider (a loopback OpenAI-compatible service) answers a turn.
// Stores, in the home of `home`, the user's own provider over the loopback model at `model_url`
// and the project session "s1" in `project` on it.
void store_session_on_own_provider(const stdfs::path& home, const std::string& model_url,
                                   const stdfs::path& project) {
  stdfs::create_directories(project);
  kelvane::testing::ScopedEnv home_env("HOME", home.string());
  kelvane::providers::ProvidersConfigDto config;
  kelvane::providers::ProviderDto mine;
  mine.type = "openai";
  mine.base_url = model_url;
  mine.api_key = "sk-own-key";
  mine.models = {{"own-model"}};
  config.providers["mine"] = mine;
  ASSERT_TRUE(kelvane::providers::save(config));
  auto db = kelvane::session_store::open_db();
  ASSERT_TRUE(db) << db.error().display();
  kelvane::session_store::StoredSession session;
  session.id = "s1";
  session.name = "demo";
  session.working_dir = project.string();
  auto stored = kelvane::session_store::store_new_session(
      *db, session, kelvane::session_settings::SessionKind::Project, std::string("own-model"),
      kelvane::session_settings::PermissionMode::AcceptEdits, std::string("mine"), std::nullopt,
      std::nullopt, std::nullopt);
  ASSERT_TRUE(stored) << stored.error().display();
}

// The call that starts a turn of "s1" in `project` with the user's `prompt`.
Json start_turn(int id, const stdfs::path& project, std::string_view prompt) {
  return Json{{"id", id},
              {"cmd", "agent_start"},
              {"args",
               {{"sessionId", "s1"},
                {"workingDir", project.string()},
                {"messages", Json::array({Json{{"role", "user"}, {"content", prompt}}})}}}};
}

// What a harness wrote while a turn ran: the start's answer, the events' names in order and the
// streamed text.
struct TurnLines {
  std::optional<Json> answer;
  std::vector<std::string> events;
  std::string text;

  // Takes one line of the harness.
  void take(const Json& line) {
    if (line.contains("id")) {
      answer = line;
      return;
    }
    if (!line.contains("event")) return;
    events.push_back(line["event"].get<std::string>());
    const Json& payload = line["payload"];
    if (events.back() == "agent-text-delta" && payload.contains("text")) {
      text += payload["text"].get<std::string>();
    }
  }
  // The start's answer and the turn's end have both come, in either order: a short turn can end
  // (and its idle phase follow) before the start is answered.
  [[nodiscard]] bool completed() const {
    return answer && std::find(events.begin(), events.end(), "agent-turn-complete") != events.end();
  }
};

// Reads the harness's lines until `done` holds of what they told; a harness that ends first
// fails the test.
template <class Done>
TurnLines read_turn(Harness& harness, Done done) {
  TurnLines turn;
  while (!done(turn)) {
    const auto line = harness.next();
    if (!line) {
      ADD_FAILURE() << "the harness ended after " << turn.events.size() << " events";
      break;
    }
    turn.take(*line);
  }
  return turn;
}

bool completed(const TurnLines& turn) {
  return turn.completed();
}

// Sends `call` and returns its answer, passing over the events written before it; null when the
// harness ends first.
Json answer_to(Harness& harness, const Json& call) {
  harness.send(call);
  for (;;) {
    const auto line = harness.next();
    if (!line) return Json(nullptr);
    if (line->contains("id") && (*line)["id"] == call["id"]) return *line;
  }
}

TEST_F(IpcHarnessTest, ATurnRunsOnAStoredSessionThroughTheRealStartUp) {
  kelvane::testing::LoopbackHttpServer model;
  model.push(kelvane::testing::says("你好"));
  const stdfs::path project = dir_.path() / "project";
  store_session_on_own_provider(home_, model.url("/v1"), project);

  Harness harness({kIpcHarness}, env_, dir_.path());
  ASSERT_TRUE(harness.next()) << "the harness runs";
  harness.send(start_turn(1, project, "hi"));
  const TurnLines turn = read_turn(harness, completed);
  ASSERT_TRUE(turn.answer);
  EXPECT_EQ(*turn.answer, (Json{{"id", 1}, {"ok", true}, {"result", nullptr}}));
  EXPECT_NE(std::find(turn.events.begin(), turn.events.end(), "agent-started"), turn.events.end());
  EXPECT_EQ(turn.text, "你好");
  harness.close_input();
  EXPECT_EQ(harness.wait(), 0);
}

// A turn whose model stream stops half-way is ended by SIGKILL. Started again, the program
// reports the turn as interrupted, and resuming the session runs a new turn whose history, and
// then the stored conversation, keep the reply streamed before the kill.
TEST_F(IpcHarnessTest, ATurnKilledMidStreamIsReportedAfterTheRestartAndResumedWithItsReply) {
  kelvane::testing::LoopbackHttpServer model;
  // Enough characters that the running text is stored with the delta that brings them.
  std::string partial;
  for (int i = 0; i < 400; ++i) partial += "写到一半";
  const auto stall = std::make_shared<kelvane::testing::Gate>();
  model.push(kelvane::testing::ConnectionScript()
                 .read_request()
                 .head(200, {{"content-type", "text/event-stream"}})
                 .chunk(kelvane::testing::sse_text(partial))
                 .wait(stall));
  model.push(kelvane::testing::says("接着写完了"));
  const stdfs::path project = dir_.path() / "project";
  store_session_on_own_provider(home_, model.url("/v1"), project);
  const std::string prompt = "写一个很长的故事";

  {
    Harness crashed({kIpcHarness}, env_, dir_.path());
    ASSERT_TRUE(crashed.next()) << "the harness runs";
    crashed.send(start_turn(1, project, prompt));
    const TurnLines turn = read_turn(
        crashed, [&](const TurnLines& lines) { return lines.text.size() >= partial.size(); });
    EXPECT_EQ(turn.text, partial);
    crashed.kill();
    EXPECT_EQ(crashed.wait(), -1);
  }

  Harness restarted({kIpcHarness}, env_, dir_.path());
  ASSERT_TRUE(restarted.next()) << "the harness runs again";
  const Json interrupted = answer_to(
      restarted,
      Json{{"id", 2}, {"cmd", "session_get_interrupted"}, {"args", {{"sessionId", "s1"}}}});
  ASSERT_EQ(interrupted["ok"], true) << interrupted;
  const Json& record = interrupted["result"];
  EXPECT_EQ(record["userText"], prompt);
  EXPECT_EQ(record["running"], false);
  EXPECT_TRUE(record["startedAt"].is_number_integer()) << record;

  restarted.send(start_turn(3, project, "继续"));
  const TurnLines resumed = read_turn(restarted, completed);
  EXPECT_EQ(resumed.text, "接着写完了");
  // The model was shown the cut-off reply as its answer to the prompt before the new one.
  ASSERT_TRUE(model.wait_for_requests(2));
  const Json sent = Json::parse(model.requests()[1].body);
  // Texts as "role: text", the long reply named so that a failure stays readable.
  const auto line_of = [&](const Json& role, const Json& content) {
    std::string text =
        content.is_string() ? content.get<std::string>() : vintrel::json::dump(content);
    if (text == partial) text = "(the reply streamed before the kill)";
    return role.get<std::string>() + ": " + text;
  };
  std::vector<std::string> history;
  for (const Json& message : sent["messages"]) {
    if (message["role"] != "system")
      history.push_back(line_of(message["role"], message["content"]));
  }
  const std::string kept = "assistant: (the reply streamed before the kill)";
  // The new prompt goes last, with what the host adds to the model's copy of it.
  ASSERT_EQ(history.size(), 3U);
  EXPECT_TRUE(history[2].starts_with("user: 继续")) << history[2];
  history.pop_back();
  EXPECT_EQ(history, (std::vector<std::string>{"user: " + prompt, kept}));

  // The resumed turn ended: no turn is in flight any more, and the conversation keeps the reply.
  EXPECT_EQ(answer_to(restarted, Json{{"id", 4},
                                      {"cmd", "session_get_interrupted"},
                                      {"args", {{"sessionId", "s1"}}}}),
            (Json{{"id", 4}, {"ok", true}, {"result", nullptr}}));
  const Json shown =
      answer_to(restarted, Json{{"id", 5},
                                {"cmd", "session_load_messages"},
                                {"args", {{"sessionId", "s1"}, {"workingDir", project.string()}}}});
  std::vector<std::string> contents;
  for (const Json& message : shown["result"]) {
    contents.push_back(line_of(message["role"], message.value("content", Json(""))));
  }
  EXPECT_EQ(contents, (std::vector<std::string>{"user: " + prompt, kept, "user: 继续",
                                                "assistant: 接着写完了"}));
  restarted.close_input();
  EXPECT_EQ(restarted.wait(), 0);
}

}  // namespace
