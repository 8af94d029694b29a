// The application, account and telemetry commands through the JSON-lines harness: the real
// start-up on the headless platform, with this build's signed-out account service, in the case's
// own HOME.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/lib/commands/account/account_commands.h"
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

// Each case gets its own temporary folder and its own harness process. Members are destroyed in
// reverse order of declaration, so harness_ goes before dir_, the folder it was started with.
class AppCommandsHarnessTest : public ::testing::Test {
 protected:
  // The body runs after the member initialisers, so home_ is already derived from dir_ here. The
  // harness is held by pointer because it can be built only once env_ is filled.
  AppCommandsHarnessTest() {
    env_ = kelvane::testing::quiet_harness_environment(dir_, home_);
    harness_ = std::make_unique<Harness>(std::vector<std::string>{kIpcHarness}, env_, dir_.path());
  }

  // The answer line of one call; events emitted meanwhile are skipped.
  Json call(std::string_view command, Json args = Json::object()) {
    // Ids start at 1 and never repeat within a case, so a line left over from an earlier call
    // can't be taken for this one's answer.
    const int id = ++next_id_;
    harness_->send(Json{{"id", id}, {"cmd", command}, {"args", std::move(args)}});
    for (;;) {
      const auto line = harness_->next();
      // A non-fatal check, because a fatal one can't be used in a function that returns a value.
      // The null answer below then ends the loop when no line comes.
      EXPECT_TRUE(line) << command;
      if (!line) return Json(nullptr);
      if (line->contains("id") && (*line)["id"] == id) return *line;
    }
  }
  // What the call answered, or failed with: {"ok": bool, "value": ...}.
  Json answer(std::string_view command, Json args = Json::object()) {
    Json line = call(command, std::move(args));
    const bool ok = line["ok"] == true;
    // Both outcomes get the same shape, so one comparison covers success and failure:
    // {"id":5,"ok":false,"error":"x"} becomes {"ok":false,"value":"x"}.
    return Json{{"ok", ok}, {"value", line[ok ? "result" : "error"]}};
  }

  TempDir dir_;
  // Initialised from dir_, and data_ from this, so the three must stay declared in this order.
  const stdfs::path home_ = dir_.path() / "home";
  const stdfs::path data_ = home_ / ".config" / "kelvane";
  std::vector<std::string> env_;
  std::unique_ptr<Harness> harness_;
  int next_id_ = 0;
};

TEST_F(AppCommandsHarnessTest, TheShellsOwnCommandsAnswerThroughTheRealStartUp) {
  // Taken before the first command, so a start-up that fails ends the case here and not once in
  // every row.
  ASSERT_TRUE(harness_->next());  // ready
  struct Case {
    std::string_view command;
    Json args;
    Json expected;  // {"ok", "value"}
  };
  const Json signed_out = {{"logged_in", false}, {"user", nullptr}};
  // The rows share one process and run in order, so sign-in state carries over. auth_mock_login
  // may sign a user in, depending on the build, and auth_logout must follow it: the
  // auth_try_refresh row and the second auth_status row expect the signed-out state again. In the
  // feedback row, -0.0 equals zero as a number but is still refused as an integer.
  const Case cases[] = {
      {"app_status", Json::object(),
       Json{{"ok", true},
            {"value",
             {{"version", "2.4.5"}, {"vintrel_home", data_.string()}, {"mock_mode", true}}}}},
      {"app_build_channel", Json::object(), Json{{"ok", true}, {"value", "release"}}},
      {"macos_major_version", Json::object(), Json{{"ok", true}, {"value", nullptr}}},
      {"auth_status", Json::object(), Json{{"ok", true}, {"value", signed_out}}},
      {"auth_mock_login", Json::object(),
       kelvane::account_commands::mock_login_available()
           ? Json{{"ok", true},
                  {"value",
                   {{"logged_in", true},
                    {"user",
                     {{"id", "mock-user"},
                      {"name", "Dravik 开发者 (Mock)"},
                      {"avatar", nullptr}}}}}}
           : Json{{"ok", false}, {"value", "模拟登录仅在开发版本中可用"}}},
      {"auth_register_login", Json{{"sid", "not-a-uuid"}}, Json{{"ok", true}, {"value", nullptr}}},
      {"auth_handle_deep_link", Json{{"url", "kelvane://open?path=/tmp"}},
       Json{{"ok", false}, {"value", "无法解析登录回调：kelvane://open?path=/tmp"}}},
      {"auth_logout", Json::object(), Json{{"ok", true}, {"value", nullptr}}},
      // A session this process never registered is refused without asking the service; with
      // nobody signed in there is nothing to renew.
      {"auth_login_complete", Json{{"sid", "6f1c2b9e-3f0a-4c1d-9a8b-7e6d5c4b3a21"}},
       Json{{"ok", true},
            {"value",
             {{"status", "error"}, {"auth", nullptr}, {"message", "登录会话无效，请重新发起登录"}}}}},
      {"auth_try_refresh", Json::object(),
       Json{{"ok", true},
            {"value", {{"auth", signed_out}, {"refreshed", false}, {"logged_out", false}}}}},
      {"auth_status", Json::object(), Json{{"ok", true}, {"value", signed_out}}},
      {"telemetry_record_event",
       Json{{"eventId", "chat_add_attach"}, {"payload", {{"kind", "image"}, {"count", 2}}}},
       Json{{"ok", true}, {"value", nullptr}}},
      {"telemetry_record_event",
       Json{{"eventId", "settings_page_about"}, {"payload", Json::object()}},
       Json{{"ok", false}, {"value", "settings_page_about payload 须为空"}}},
      {"telemetry_record_event",
       Json{{"eventId", "chat_message_feedback_like"},
            {"payload", {{"sessionId", "s"}, {"turnIndex", -0.0}}}},
       Json{{"ok", false}, {"value", "payload.turnIndex 须为非负整数"}}},
      {"webview_error_log", Json{{"line", "boom\nforged line"}},
       Json{{"ok", true}, {"value", nullptr}}},
      {"debug_config_get", Json::object(),
       Json{{"ok", true},
            {"value",
             {{"sign_enabled", true},
              {"sorbel_env", "prod"},
              {"telemetry_env", "prod"},
              {"telemetry_sign", true},
              {"updater_channel", "release"},
              {"installed_updater_channel", nullptr},
              {"channel_reinstall_pending", false},
              {"channel_switch_app_version", nullptr},
              {"vintrel_market_enabled", false}}}}},
  };
  for (const Case& c : cases) {
    // The arguments are part of the trace because telemetry_record_event appears in three rows
    // that differ only in them.
    SCOPED_TRACE(std::string(c.command) + " " + vintrel::json::dump(c.args));
    EXPECT_EQ(answer(c.command, c.args), c.expected);
  }

  // The program's own export: a bundle in the Documents folder, shown in the file manager.
  const Json exported = answer("diagnostics_export_bundle");
  // Fatal, since the lines below read fields of the value, and a failed call puts its error there
  // instead.
  ASSERT_EQ(exported["ok"], true) << exported;
  const std::string bundle = exported["value"]["path"].get<std::string>();
  EXPECT_TRUE(std::filesystem::is_regular_file(bundle)) << bundle;
  EXPECT_EQ(std::filesystem::file_size(bundle), exported["value"]["bytes"].get<std::uint64_t>());
  EXPECT_EQ(exported["value"]["revealed"], true);

  const Json info = answer("vintrel_info")["value"];
  EXPECT_EQ(info["version"], "5.2.3");
  EXPECT_EQ(info["commit"].get<std::string>().size(), 40U);
  const Json device = answer("device_id_get")["value"];
  // A second call must give the same id, so it can't be made afresh for each request.
  EXPECT_EQ(answer("device_id_get")["value"], device);
  EXPECT_EQ(device.get<std::string>().size(), 36U);

  // Input is closed before waiting, because the harness reads its commands from there and the end
  // of input is what tells it to finish. The log is read only after the exit, when nothing more
  // can be written to it.
  harness_->close_input();
  EXPECT_EQ(harness_->wait(), 0);
  const std::string log = kelvane::testing::read_file(data_ / "logs" / "webview-errors.log");
  // The webview_error_log row sent a real line break. The log must hold it as a backslash and the
  // letter n, so text from the page can't start a log line of its own. Only the end is compared,
  // as other text comes before the message.
  EXPECT_TRUE(log.ends_with(" boom\\nforged line\n")) << log;
  // One line break in the whole file means one entry, and that the break inside the message was
  // not written as such.
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1);
}

}  // namespace
