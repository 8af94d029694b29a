// The application commands through the real dispatcher, in the case's own HOME.
#include "app/lib/commands/app/app_commands.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <optional>
#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/lib/commands/built_handlers.h"
#include "app/lib/ipc/handler_registry.h"
#include "engine/toolkit/json.h"
#include "engine/toolkit/utf8.h"
#include "tests/support/ipc_calls.h"
#include "tests/support/scoped_env.h"
#include "tests/support/shell_handles.h"
#include "tests/support/temp_dir.h"

namespace kelvane::app_commands {
namespace {

namespace stdfs = std::filesystem;
using kelvane::testing::read_file;
using kelvane::testing::ScopedEnv;
using kelvane::testing::TempDir;
using vintrel::json::Json;

// An application handle whose file manager answers as the test says and remembers what it showed.
class TestAppHandle final : public ipc::AppHandle, public BundleRevealer {
 public:
  // The path is recorded before the failure is decided, so a failed reveal shows up in the list
  // too.
  vintrel::Result<void, std::string> reveal_path(std::string_view path) override {
    revealed.emplace_back(path);
    if (reveal_fails) return vintrel::Err(std::string("no file manager"));
    return {};
  }
  bool reveal_fails = false;
  std::vector<std::string> revealed;
};

class AppCommandsTest : public ::testing::Test {
 protected:
  // The registry of the program, or one whose neighbours the case gives.
  void use(AppCommandNeighbours neighbours) {
    // Replaces the whole registry, so afterwards only the application commands are registered,
    // with the given neighbours.
    handlers_ = std::make_unique<ipc::HandlerRegistry>();
    register_app_commands(*handlers_, std::move(neighbours));
  }
  ipc::Answer call(std::string_view command, Json payload = Json::object()) {
    // Built anew for each call, so it refers to the current registry even after use() has replaced
    // it.
    ipc::DispatchContext context{*handlers_, managed_, runtime_};
    return ipc::testing::answer_of(context, runtime_, command, std::move(payload));
  }
  // Only composes the path. Tests check whether it exists to see if a command wrote anything.
  stdfs::path data_dir() const { return home_.path() / ".config" / "kelvane"; }

  // Member order matters: HOME is set from this directory's path, and the handlers are registered
  // after that. Destruction runs in reverse, so the HOME override ends before the directory object
  // does.
  TempDir home_;
  ScopedEnv home_env_{"HOME", home_.path().string()};
  std::unique_ptr<ipc::HandlerRegistry> handlers_ = [] {
    auto built = std::make_unique<ipc::HandlerRegistry>();
    commands::register_built_handlers(*built);
    return built;
  }();
  TestAppHandle app_;
  // There is no application state here, only the handle, so the commands tested below must answer
  // without one.
  ipc::testing::GivenManagedState managed_{nullptr, &app_};
  ipc::testing::QueuedRuntime runtime_;
};

TEST_F(AppCommandsTest, TheFactsOfTheApplicationNeitherCreateNorNeedItsFolder) {
  const std::string folder = data_dir().string();
  struct Case {
    std::string_view command;
    std::string answer;  // as written, members in order
  };
  const Case cases[] = {
      {"app_status", R"({"version":"2.4.5","vintrel_home":")" + folder + R"(","mock_mode":true})"},
      {"app_data_path", "\"" + folder + "\""},
      {"app_build_channel", R"("release")"},
      {"macos_major_version", "null"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    const ipc::Answer answer = call(c.command);
    ASSERT_TRUE(answer.ok) << answer.value;
    EXPECT_EQ(vintrel::json::dump(answer.value), c.answer);
  }
  // Checked after all the cases, so none of these commands may have created the folder.
  EXPECT_FALSE(stdfs::exists(data_dir()));
}

TEST_F(AppCommandsTest, EngineInfoIsTheCommitAndTheVersionInKeyOrder) {
  const ipc::Answer answer = call("vintrel_info");
  ASSERT_TRUE(answer.ok) << answer.value;
  // An assertion, since the lines below read the first member and look up others by name.
  ASSERT_EQ(answer.value.size(), 2U);
  EXPECT_EQ(answer.value.begin().key(), "commit");
  // regex_match must cover the whole text: exactly 40 lowercase hexadecimal digits, whatever the
  // commit is.
  EXPECT_TRUE(
      std::regex_match(answer.value["commit"].get<std::string>(), std::regex("[0-9a-f]{40}")))
      << answer.value;
  EXPECT_EQ(answer.value["version"], "5.2.3");
}

TEST_F(AppCommandsTest, TheDeviceIdIsMadeOnceAndKept) {
  const ipc::Answer first = call("device_id_get");
  ASSERT_TRUE(first.ok) << first.value;
  EXPECT_EQ(first.value.get<std::string>().size(), 36U);
  // The repeated call must give the same id, and the file read next must hold it too.
  EXPECT_EQ(call("device_id_get").value, first.value);
  const Json stored = vintrel::json::parse_strict(read_file(data_dir() / "device.json")).value();
  EXPECT_EQ(stored["device_id"], first.value);
}

TEST_F(AppCommandsTest, WebviewErrorsAreOneEscapedLineEach) {
  const stdfs::path log = data_dir() / "logs" / "webview-errors.log";
  const ipc::Answer refused = call("webview_error_log", Json::object());
  EXPECT_FALSE(refused.ok);
  EXPECT_TRUE(refused.value.get<std::string>().starts_with(
      "invalid args `line` for command `webview_error_log`: "));
  // The missing argument is refused before the log or its folder is touched.
  EXPECT_FALSE(stdfs::exists(log));

  // The third report holds line breaks followed by text that looks like an entry of its own; the
  // empty one must still produce an entry.
  for (std::string_view line :
       {"TypeError: x is undefined", "", "forged\n2026-01-01T00:00:00+00:00 admin\r\nok",
        R"(path C:\n\x)"}) {
    const ipc::Answer answer = call("webview_error_log", Json{{"line", line}});
    ASSERT_TRUE(answer.ok) << answer.value;
    EXPECT_EQ(answer.value, nullptr);
  }
  // Each backslash is escaped once for C++ and once for the regex, so four in the source match one
  // in the log. The eight before the n in the last line match two, the doubled form of the single
  // backslash in the report. The first entry checks the time stamp's form, the others just skip
  // it, and the full match rules out extra lines.
  const std::regex written(
      "\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d(\\.\\d+)?\\+00:00 TypeError: x is undefined\n"
      "\\S+ \n"
      "\\S+ forged\\\\n2026-01-01T00:00:00\\+00:00 admin\\\\r\\\\nok\n"
      "\\S+ path C:\\\\\\\\n\\\\\\\\x\n");
  const std::string text = read_file(log);
  EXPECT_TRUE(std::regex_match(text, written)) << text;
}

TEST_F(AppCommandsTest, ControlsAndLineSeparatorsAreEscapedAndEveryOtherCharacterKept) {
  using namespace std::string_view_literals;
  struct Case {
    std::string_view line;
    std::string_view escaped;
  };
  // A backslash is itself doubled, so a real line break and a typed backslash with n stay distinct
  // in the log. U+0085 is written by its code point, not by its two bytes. Bytes that are not
  // valid UTF-8 are written singly: C3 would need a continuation byte, "(" is not one, so C3 is
  // escaped and "(" is kept. The sv suffix keeps the text after the zero byte, where a plain
  // literal would end.
  const Case cases[] = {
      {"plain 文字 \u00A0nbsp", "plain 文字 \u00A0nbsp"},
      {"a\nb", R"(a\nb)"},
      {"a\r\nb", R"(a\r\nb)"},
      {"tab\there", R"(tab\there)"},
      {R"(a\nb)", R"(a\\nb)"},
      {"", ""},
      {"\x1B[31mred\x1B]0;title\x07", R"(\x1B[31mred\x1B]0;title\x07)"},
      {"nul\0del\x7F"sv, R"(nul\x00del\x7F)"},
      {"next\u0085line csi\u009B", R"(next\u0085line csi\u009B)"},
      {"line\u2028para\u2029", R"(line\u2028para\u2029)"},
      {"bad \xFF\xC3( byte", R"(bad \xFF\xC3( byte)"},
  };
  for (const Case& c : cases) EXPECT_EQ(escape_log_line(c.line), c.escaped) << c.line;
}

TEST_F(AppCommandsTest, AnOverlongReportIsCutBeforeItIsWritten) {
  struct Case {
    std::string_view name;
    std::string unit;  // repeated past the bound
    std::string_view escaped_unit;
  };
  // The units differ in size before and after escaping: 1 byte stays 1, 3 stay 3, and the 2 bytes
  // of U+0085 become 6.
  const Case cases[] = {
      {"ascii", "x", "x"},
      {"three-byte characters", "文", "文"},
      {"escaped controls", "\u0085", R"(\u0085)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string line;
    while (line.size() < kMaxLogEntryBytes * 2) line += c.unit;
    const std::string entry = escape_log_line(line);
    // The bound covers the finished entry, with escapes and the cut marker included.
    ASSERT_LE(entry.size(), kMaxLogEntryBytes);
    EXPECT_TRUE(vintrel::utf8::is_valid(entry));
    const std::size_t marker = entry.rfind(" [cut: ");
    ASSERT_NE(marker, std::string::npos) << entry.substr(entry.size() - 40);
    const std::string kept = entry.substr(0, marker);
    // A remainder would mean that the cut fell inside a unit.
    EXPECT_EQ(kept.size() % c.escaped_unit.size(), 0U) << "an escape or a character was split";
    const std::size_t kept_units = kept.size() / c.escaped_unit.size();
    // The marker counts bytes of the report, not of the escaped text. If 60 escaped bytes of
    // U+0085 were kept, that is 10 units, so 20 bytes are taken off the report's length.
    EXPECT_EQ(entry.substr(marker),
              " [cut: " + std::to_string(line.size() - kept_units * c.unit.size()) +
                  " more bytes]");
  }
  // The bound is inclusive: an entry of exactly this size is left uncut and gets no marker.
  std::string fits(kMaxLogEntryBytes, 'y');
  EXPECT_EQ(escape_log_line(fits), fits);

  // A 40 MiB report through the command: the log holds the cut entry, never the report.
  const std::string huge(40U * 1024U * 1024U, 'z');
  ASSERT_TRUE(call("webview_error_log", Json{{"line", huge}}).ok);
  const std::string text = read_file(data_dir() / "logs" / "webview-errors.log");
  // The 64 bytes leave room for what surrounds the entry: the time stamp, the space and the line
  // break.
  EXPECT_LT(text.size(), kMaxLogEntryBytes + 64);
  EXPECT_NE(text.find(" [cut: "), std::string::npos);
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1);
}

TEST_F(AppCommandsTest, WithoutItsNeighbourTheExportSaysSoAndChangesNothing) {
  // The export neighbour is left empty, which must give an error answer, not a call to an empty
  // function.
  use({});
  const ipc::Answer exported = call("diagnostics_export_bundle");
  EXPECT_FALSE(exported.ok);
  EXPECT_EQ(exported.value, "此版本不支持导出诊断包");
  EXPECT_FALSE(stdfs::exists(data_dir()));
  EXPECT_TRUE(app_.revealed.empty());
}

TEST_F(AppCommandsTest, DebugSettingsAreReadAndStoredInDebugJsonOnlyWithAllSixValues) {
  const ipc::Answer defaults = call("debug_config_get");
  ASSERT_TRUE(defaults.ok) << defaults.value;
  EXPECT_EQ(defaults.value["updater_channel"], "release");
  // The answer has more members than the six a caller may set; the channel switch members checked
  // below are among them.
  EXPECT_EQ(defaults.value.size(), 9U);
  EXPECT_FALSE(stdfs::exists(data_dir()));

  Json payload = {{"signEnabled", false},     {"sorbelEnv", " Local "},
                  {"telemetryEnv", "test"},   {"telemetrySign", false},
                  {"updaterChannel", "beta"}, {"vintrelMarketEnabled", true}};
  const ipc::Answer saved = call("debug_config_set", payload);
  ASSERT_TRUE(saved.ok) << saved.value;
  // The value is answered and stored just as sent, spaces included. Only the later read differs,
  // giving "test" for this member.
  EXPECT_EQ(saved.value["sorbel_env"], " Local ");
  // The channel goes from release to beta here, which records the running version and marks a
  // reinstall as pending.
  EXPECT_EQ(saved.value["channel_switch_app_version"], "2.4.5");
  EXPECT_EQ(saved.value["channel_reinstall_pending"], true);
  EXPECT_EQ(Json::parse(read_file(data_dir() / "debug.json")), saved.value);
  Json read_back = saved.value;
  read_back["sorbel_env"] = "test";
  EXPECT_EQ(call("debug_config_get").value, read_back);
  // What the process applied goes back to where a process starts.
  ASSERT_TRUE(call("debug_config_set", {{"signEnabled", true},
                                        {"sorbelEnv", "prod"},
                                        {"telemetryEnv", "prod"},
                                        {"telemetrySign", true},
                                        {"updaterChannel", "beta"},
                                        {"vintrelMarketEnabled", true}})
                  .ok);

  // The first bad argument in the declared order is reported, and nothing is stored.
  const std::string before = read_file(data_dir() / "debug.json");
  // Two arguments are now bad, one missing and one of the wrong type. sorbelEnv is declared
  // earlier, so it is the one named.
  payload.erase("vintrelMarketEnabled");
  payload["sorbelEnv"] = 1;
  const ipc::Answer refused = call("debug_config_set", payload);
  EXPECT_FALSE(refused.ok);
  EXPECT_TRUE(refused.value.get<std::string>().starts_with(
      "invalid args `sorbelEnv` for command `debug_config_set`: "))
      << refused.value;
  EXPECT_EQ(read_file(data_dir() / "debug.json"), before);
}

TEST_F(AppCommandsTest, AFailedSaveOfTheDebugSettingsIsAnError) {
  (void)home_.write(".config", "a file where the folder must be");
  // All six values are good; the save fails because .config is a plain file and no folder can be
  // made below it.
  const ipc::Answer refused = call("debug_config_set", {{"signEnabled", true},
                                                        {"sorbelEnv", "pre"},
                                                        {"telemetryEnv", "test"},
                                                        {"telemetrySign", true},
                                                        {"updaterChannel", "beta"},
                                                        {"vintrelMarketEnabled", false}});
  EXPECT_FALSE(refused.ok);
  EXPECT_FALSE(refused.value.get<std::string>().empty());
}

TEST_F(AppCommandsTest, TheInterfacePreferencesAreLoadedAndPatchedThroughTheirCommands) {
  const ipc::Answer defaults = call("ui_preferences_load");
  ASSERT_TRUE(defaults.ok) << defaults.value;
  EXPECT_EQ(defaults.value.size(), 23U);
  // Null while no preferences file exists. After the first patch the same member loads as 100,
  // although the patch did not set it.
  EXPECT_EQ(defaults.value["interface_zoom_percent"], nullptr);
  EXPECT_EQ(defaults.value["worktree_limit"], 0);
  EXPECT_FALSE(stdfs::exists(data_dir()));

  const ipc::Answer saved =
      call("ui_preferences_patch", {{"patch", {{"theme", "dark"}, {"sidebar_width", 300}}}});
  ASSERT_TRUE(saved.ok) << saved.value;
  EXPECT_EQ(saved.value["theme"], "dark");
  const ipc::Answer loaded = call("ui_preferences_load");
  EXPECT_EQ(loaded.value["sidebar_width"], 300);
  EXPECT_EQ(loaded.value["interface_zoom_percent"], 100);

  // A rule's text, and a patch that does not read, are the answers; the file stays.
  const std::string before = read_file(data_dir() / "ui_preferences.json");
  // Theme names are case-sensitive: "dark" was accepted above. This refusal is a rule's own text,
  // while the negative width below fails earlier, as an argument that cannot be read.
  const ipc::Answer ruled = call("ui_preferences_patch", {{"patch", {{"theme", "Dark"}}}});
  EXPECT_FALSE(ruled.ok);
  EXPECT_EQ(ruled.value, "无效主题：Dark");
  const ipc::Answer unread = call("ui_preferences_patch", {{"patch", {{"sidebar_width", -1}}}});
  EXPECT_FALSE(unread.ok);
  EXPECT_TRUE(unread.value.get<std::string>().starts_with(
      "invalid args `patch` for command `ui_preferences_patch`: "))
      << unread.value;
  // Compares the whole file, so neither refused patch may have rewritten it.
  EXPECT_EQ(read_file(data_dir() / "ui_preferences.json"), before);
}

TEST_F(AppCommandsTest, AnExportIsRevealedAndAFailedRevealOnlyClearsTheFlag) {
  const stdfs::path zip = home_.write("bundle.zip", "PK");
  // Captures the path by reference, which holds because the export is called only while this
  // test's locals are alive.
  use({.export_bundle = [&zip]() -> vintrel::Result<ExportResult, std::string> {
    return ExportResult{zip.string(), "b-1", 2};
  }});
  // The same export runs with a working and a failing file manager. The answer stays ok in both
  // and only the revealed member changes.
  for (const bool fails : {false, true}) {
    SCOPED_TRACE(fails);
    app_.reveal_fails = fails;
    const ipc::Answer answer = call("diagnostics_export_bundle");
    ASSERT_TRUE(answer.ok) << answer.value;
    EXPECT_EQ(vintrel::json::dump(answer.value), R"({"bundle_id":"b-1","bytes":2,"path":")" +
                                                     zip.string() + R"(","revealed":)" +
                                                     (fails ? "false" : "true") + "}");
  }
  // Two entries: the failed attempt was made as well, with the same path.
  EXPECT_EQ(app_.revealed, (std::vector<std::string>{zip.string(), zip.string()}));
}

TEST_F(AppCommandsTest, AFailedExportIsAnsweredAndNothingIsRevealed) {
  struct Case {
    std::string_view name;
    std::function<vintrel::Result<ExportResult, std::string>()> export_bundle;
    std::string_view error;
  };
  // The first export returns its error, which is answered unchanged. The second throws; the
  // exception must become an answer with a prefix before its text, not escape the command.
  const Case cases[] = {
      {"the export's own error",
       []() -> vintrel::Result<ExportResult, std::string> {
         return vintrel::Err(std::string("磁盘已满"));
       },
       "磁盘已满"},
      {"the job failed",
       []() -> vintrel::Result<ExportResult, std::string> {
         throw std::runtime_error("zip writer crashed");
       },
       "导出任务异常：zip writer crashed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    use({.export_bundle = c.export_bundle});
    const ipc::Answer answer = call("diagnostics_export_bundle");
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.value, c.error);
  }
  // Covers both cases, since the handle outlives the registries that use() replaces.
  EXPECT_TRUE(app_.revealed.empty());
}

}  // namespace
}  // namespace kelvane::app_commands
