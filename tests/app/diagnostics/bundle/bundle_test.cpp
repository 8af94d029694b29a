/*
 * Exports diagnostics archives from temporary home folders and reads them back to check what they
 * hold, what was removed and what a failure leaves behind. Seeding puts a different canary string
 * into each source, and the main test searches every archive entry for all of them. Most tests go
 * through export_bundle, which finds its folders from the environment and needs the single
 * ExportSlot; others hand folders and time straight to build. With export_bundle, HOME must point
 * at the temporary folder before seeding, because the telemetry database is opened without a path.
 */
#include "app/diagnostics/bundle/bundle.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/ai_labels/office_zip.h"
#include "app/kernel_host/telemetry/database.h"
#include "app/session_store/database.h"
#include "app/sqlite/sqlite.h"
#include "engine/capabilities/digest.h"
#include "engine/toolkit/json.h"
#include "tests/support/scoped_env.h"
#include "tests/support/scoped_locale.h"
#include "tests/support/temp_dir.h"

namespace kelvane::diagnostics {
namespace {

namespace stdfs = std::filesystem;
using kelvane::testing::ScopedEnv;
using kelvane::testing::TempDir;
using vintrel::json::Json;

// One canary per place the bundle reads; none may reach the archive.
const std::vector<std::string> kCanaries = {
    "CanaryToml0WebSearch9Key",
    "CanaryTomlNestedAuth77",
    "CanaryProviderApiKey01",
    "CanaryProviderSecret02",
    "CanarySorbelApiKey03",
    "CanarySorbelSignKey04",
    "CanaryAuthAccess05",
    "CanaryAuthRefresh06",
    "Canary Ann Person",
    "CanaryMcpEnv07",
    "CanaryMcpHeader08",
    "CanaryMcpArg09x",
    "CanaryMcpInlineArg10x",
    "CanaryLogAssign11",
    "CanaryLogBearer12",
    "sk-CanaryLogOpenAi13aaaaaaaaaaaaaaaaaaaaaaaaaaaa",
    "CanaryCrashToken14x",
    "CanaryDebugToken15",
    "CanaryWorkspacePassword16",
    "CanaryImageData17",
    "CanaryBodyToken18ZzYyXx",
    "CanaryDisplayImage19",
    "CanaryProjectNote20QwErTy",
    "CanaryRunningTurn21XxYyZz",
    "CanaryInflightUser22QqWw",
    "CanaryBaseUrl23",
    "CanaryMcpUrl24",
    "c0ffee25c0ffee25c0ffee25c0ffee25",
    "zhipucanarysecret26",
};

struct Home {
  TempDir dir;
  // This must stay the folder export_bundle reads under HOME; if the two drift apart, the canaries
  // land where no export looks, and their absence proves nothing.
  stdfs::path data() const { return dir.path() / ".config" / "kelvane"; }
  void write(std::string_view relative, std::string_view content) const {
    dir.write((stdfs::path(".config") / "kelvane" / relative).string(), content);
  }
};

// A failed ASSERT returns from this function only: the failure is recorded, but the calling test
// goes on with a partly seeded home. Each new canary also needs an entry in kCanaries, or no test
// looks for it.
void seed_canaries(const Home& home) {
  home.write("config.toml", "model = \"m1\"\n[web_search]\napi_key = \"CanaryToml0WebSearch9Key\"\n"
                            "[providers.x]\nauth_header = \"CanaryTomlNestedAuth77\"\n");
  home.write("providers.json", R"({"providers":[{"id":"p","api_key":"CanaryProviderApiKey01",)"
                               R"("base_url":"https://api.example.com/v1?key=CanaryBaseUrl23",)"
                               R"("extra":{"clientSecret":"CanaryProviderSecret02"}}]})");
  home.write("sorbel.json",
             R"({"api_key":"CanarySorbelApiKey03","sign_key":"CanarySorbelSignKey04"})");
  // The user's id is no canary because the manifest is expected to keep it; the name beside it
  // must go.
  home.write("auth.json",
             R"({"access_token":"CanaryAuthAccess05","refresh_token":"CanaryAuthRefresh06",)"
             R"("user":{"id":"user-7","name":"Canary Ann Person","avatar":"a.png"}})");
  // The arguments carry a secret in both usual forms: as the value after its flag and joined to
  // the flag by "=". The first can only be recognised by looking at the argument before it.
  home.write("mcp.json",
             R"({"mcpServers":{"r":{"url":"https://mcp.example.com/sse?token=CanaryMcpUrl24"},)"
             R"("s":{"command":"srv","env":{"K":"CanaryMcpEnv07"},)"
             R"("headers":{"X":"CanaryMcpHeader08"},)"
             R"("args":["--api-key","CanaryMcpArg09x","--token=CanaryMcpInlineArg10x"]}}})");
  // Each line shows a secret in another form: an assignment, a bearer header, a key with a known
  // prefix and a bare pair joined by a dot. The pair counts as two canaries, so leaving either
  // half in the log fails the test.
  home.write("logs/app.log",
             "2026-12-19T10:00:00Z retry with api_key=CanaryLogAssign11\n"
             "2026-12-19T10:00:01Z Authorization: Bearer CanaryLogBearer12\n"
             "2026-12-19T10:00:02Z key sk-CanaryLogOpenAi13aaaaaaaaaaaaaaaaaaaaaaaaaaaa\n"
             "2026-12-19T10:00:03Z glm c0ffee25c0ffee25c0ffee25c0ffee25.zhipucanarysecret26\n");
  // An empty log must still get its entry in the archive.
  home.write("logs/empty.log", "");
  home.write("crash.log", "panic: secret_token=CanaryCrashToken14x\n---\n");
  home.write("debug.json", R"({"updater_channel":"beta","telemetry_token":"CanaryDebugToken15"})");
  home.write("device.json", R"({"device_id":"abcdef0123456789"})");
  home.write("projects.json", R"({"list":[{"note":"CanaryProjectNote20QwErTy"}]})");
  home.write("workspaces.json",
             R"({"list":[{"dir":"/w","password":"CanaryWorkspacePassword16"}]})");
  home.write("skills/one/SKILL.md", "# one");
  home.write("plugins/p/plugin.json", "{}");

  auto db = session_store::open(home.data() / "kelvane.db");
  ASSERT_TRUE(db.has_value());
  auto insert = db->prepare(
      "INSERT INTO sessions (id, kind, working_dir, name, created_at, updated_at, message_count, "
      "permission, model, body, display) VALUES (?1, 'chat', '/w', ?2, 1, ?3, 2, 'ask', 'm', ?4, "
      "?5)");
  ASSERT_TRUE(insert.has_value());
  struct Row {
    std::string_view id, name;
    std::int64_t updated;
    std::string_view body, display;
  };
  // One image lies in the body and one in the display column, which gives the count of two in the
  // manifest. The times 10 and 20 decide the order of the sessions there.
  const Row rows[] = {
      {"s-old", "old", 10,
       R"({"messages":[{"text":"use CanaryBodyToken18ZzYyXx","images":[{"data":"CanaryImageData17"}]}]})",
       R"([{"images":[{"data":"CanaryDisplayImage19"}]}])"},
      {"s-new", "new", 20, R"({"messages":[]})", "null"},
  };
  for (const Row& row : rows) {
    // SQLite refuses new values on a statement that has run and not been reset, so the reset must
    // come before the bindings.
    insert->reset();
    ASSERT_TRUE(insert->bind_text(1, row.id).has_value());
    ASSERT_TRUE(insert->bind_text(2, row.name).has_value());
    ASSERT_TRUE(insert->bind_int(3, row.updated).has_value());
    ASSERT_TRUE(insert->bind_text(4, row.body).has_value());
    ASSERT_TRUE(insert->bind_text(5, row.display).has_value());
    ASSERT_TRUE(insert->run().has_value());
  }
  // What a crash leaves in the database: the running turn's text and the in-flight prompt.
  ASSERT_TRUE(db->execute("INSERT INTO running_turn_text (session_id, turn_started_at, text, "
                          "updated_at) VALUES ('s-old', 1, 'wrote CanaryRunningTurn21XxYyZz', 2)")
                  .has_value());
  // The in-flight prompt goes into the telemetry database, not into the one opened above; it is
  // found through HOME.
  auto telemetry = telemetry::open_telemetry_db();
  ASSERT_TRUE(telemetry.has_value()) << telemetry.error().message;
  ASSERT_TRUE(telemetry
                  ->execute("INSERT INTO inflight_turn (session_id, user_text, started_at) "
                            "VALUES ('s-old', 'my key CanaryInflightUser22QqWw', 1)")
                  .has_value());
}

// The error code makes a missing folder give an empty list instead of an exception. A test that
// expects an existing but empty folder has to check separately that it is there.
std::vector<stdfs::path> files_in(const stdfs::path& folder) {
  std::vector<stdfs::path> found;
  std::error_code error;
  for (const auto& entry : stdfs::directory_iterator(folder, error)) found.push_back(entry.path());
  return found;
}

TEST(BundleTest, ABundleOfASeededHomeHoldsNoSecretAndASnapshotWithTheSessions) {
  Home home;
  ScopedEnv home_env("HOME", home.dir.path().string());
  ScopedEnv engine_home("VINTREL_HOME", std::nullopt);
  seed_canaries(home);

  auto exported = export_bundle(
      {.version = "2.4.5", .channel = "release", .vintrel_commit = std::string(40, 'a')});
  ASSERT_TRUE(exported.has_value()) << exported.error();
  const stdfs::path out_dir = home.dir.path() / "Documents" / "kelvane-desktop" / "日志导出";
  const std::vector<stdfs::path> left = files_in(out_dir);
  ASSERT_EQ(left.size(), 1u) << "the temporary folder is gone, the archive stays";
  EXPECT_EQ(left[0], stdfs::path(exported->path));
  const std::string archive_name = left[0].filename().string();
  EXPECT_TRUE(archive_name.starts_with("kelvane-logs-")) << archive_name;
  // The name ends with the first eight characters of the device id: "abcdef0123456789" gives
  // "abcdef01".
  EXPECT_TRUE(archive_name.ends_with("-abcdef01.zip")) << archive_name;
  struct stat mode {};
  ASSERT_EQ(::stat(left[0].c_str(), &mode), 0);
  // The mask drops the file-type bits that stat puts into the same field. What is left must let
  // only the owner read and write the archive.
  EXPECT_EQ(mode.st_mode & 0777, 0600u);
  EXPECT_EQ(exported->bytes, stdfs::file_size(left[0]));
  EXPECT_EQ(exported->bundle_id.size(), 36u);

  // Reading back is bounded to 64 MiB in total.
  auto entries = ai_labels::read_zip_entries(left[0], {.max_total_bytes = 64u << 20});
  ASSERT_TRUE(entries.has_value()) << entries.error().message;
  std::map<std::string, std::string> content;
  std::vector<std::string> names;
  // names keeps the order of the archive, which the map would lose by sorting; content serves the
  // lookups by name further down.
  for (const ai_labels::ZipEntry& entry : *entries) {
    names.push_back(entry.name);
    content[entry.name] = entry.content;
    // The search runs over raw bytes, kelvane.db included, so text that a deleted row left behind
    // in the database file would be found as well.
    for (const std::string& canary : kCanaries) {
      EXPECT_EQ(entry.content.find(canary), std::string::npos) << canary << " in " << entry.name;
    }
  }
  const std::vector<std::string> expected_names = {"logs/app.log",
                                                   "logs/empty.log",
                                                   "crash.log",
                                                   "config/debug.json",
                                                   "config/device.json",
                                                   "config/config.toml",
                                                   "config/workspaces.json",
                                                   "config/projects.json",
                                                   "config/redacted/auth.json",
                                                   "config/redacted/sorbel.json",
                                                   "config/redacted/providers.json",
                                                   "config/redacted/mcp.json",
                                                   "inventory/plugins.txt",
                                                   "inventory/skills.txt",
                                                   "inventory/mcps.txt",
                                                   "kelvane.db",
                                                   "about.txt",
                                                   "README.txt",
                                                   "manifest.json"};
  // Order matters here: the manifest comes last because it describes the entries before it.
  EXPECT_EQ(names, expected_names);

  const Json manifest = vintrel::json::parse_or_discarded(content["manifest.json"]);
  ASSERT_TRUE(manifest.is_object());
  EXPECT_EQ(manifest["schema_version"], 1);
  EXPECT_EQ(manifest["bundle_id"], exported->bundle_id);
  EXPECT_EQ(manifest["account"]["user_id"], "user-7");
  EXPECT_EQ(manifest["debug"]["updater_channel"], "beta");
  EXPECT_EQ(manifest["device_id"], "abcdef0123456789");
  const Json& files = manifest["files"];
  // The manifest does not list itself, since it cannot contain its own hash: 19 names give 18
  // files. The loop below relies on the manifest being the last name and so never reaches it.
  ASSERT_EQ(files.size(), expected_names.size() - 1);
  for (std::size_t i = 0; i < files.size(); ++i) {
    SCOPED_TRACE(expected_names[i]);
    EXPECT_EQ(files[i]["path"], expected_names[i]);
    EXPECT_EQ(files[i]["bytes"], content[expected_names[i]].size());
    // Size and hash are those of the bytes stored in the archive, after redaction, not those of
    // the source file.
    EXPECT_EQ(files[i]["sha256"], vintrel::capabilities::sha256_hex(content[expected_names[i]]));
  }
  // This is a lower bound, so a rule that finds more fields does not break the test. The image
  // count is exact.
  EXPECT_GE(manifest["redaction"]["credential_fields"].get<std::uint64_t>(), 12u);
  EXPECT_EQ(manifest["redaction"]["images_stripped"], 2);
  EXPECT_EQ(manifest["redaction"]["fts_dropped"], true);
  ASSERT_EQ(manifest["sessions"].size(), 2u);
  // The most recently updated session comes first: s-new with 20 before s-old with 10.
  EXPECT_EQ(manifest["sessions"][0]["id"], "s-new");
  // The insert sets no provider, and the manifest shows that as null instead of leaving the key
  // out.
  EXPECT_EQ(manifest["sessions"][1]["provider"], nullptr);
  EXPECT_NE(content["about.txt"].find("Sessions: 2\n"), std::string::npos);
  // The number after the tab is the size in bytes: "# one" has five. The folder for disabled
  // skills was never seeded and is marked as missing, not left out.
  EXPECT_NE(content["inventory/skills.txt"].find(
                "# skills\none/SKILL.md\t5\n\n# skills-disabled\n(missing)\n"),
            std::string::npos)
      << content["inventory/skills.txt"];

  // The snapshot opens and holds the sessions, without their full-text index.
  TempDir unpacked;
  // SQLite opens a file, not a buffer, so the entry is written out again first.
  const stdfs::path copy = unpacked.write("kelvane.db", content["kelvane.db"]);
  auto db = sqlite::Connection::open(copy, sqlite::kOpenReadOnly);
  ASSERT_TRUE(db.has_value());
  // The pattern matches the full-text table and also the helper tables SQLite keeps under the same
  // prefix; none of them may remain.
  auto count = db->prepare("SELECT (SELECT count(*) FROM sessions), "
                           "(SELECT count(*) FROM sqlite_master WHERE name LIKE 'sessions_fts%')");
  ASSERT_TRUE(count.has_value());
  ASSERT_TRUE(count->step().value_or(false));
  // A failed read turns into -1, which equals neither expected count and so cannot pass for a
  // result.
  EXPECT_EQ(count->int_at(0).value_or(-1), 2);
  EXPECT_EQ(count->int_at(1).value_or(-1), 0);
}

TEST(BundleTest, TheExportFolderIsNamedInTheInterfaceLanguage) {
  using vintrel::i18n::Locale;
  struct Case {
    Locale locale;
    std::string_view folder;
  };
  for (const Case& c : {Case{Locale::SimplifiedChinese, "日志导出"},
                        Case{Locale::English, "Diagnostics exports"}}) {
    SCOPED_TRACE(std::string(c.folder));
    const kelvane::testing::ScopedLocale locale(c.locale);
    // Each language gets a fresh home, so no export folder of the other language is there to be
    // found by mistake.
    Home home;
    ScopedEnv home_env("HOME", home.dir.path().string());
    ScopedEnv engine_home("VINTREL_HOME", std::nullopt);
    seed_canaries(home);
    auto exported = export_bundle({.version = "2.4.5", .channel = "release"});
    ASSERT_TRUE(exported.has_value()) << exported.error();
    EXPECT_EQ(stdfs::path(exported->path).parent_path(),
              home.dir.path() / "Documents" / "kelvane-desktop" / c.folder);
  }
}

TEST(BundleTest, AnExportWhileAnotherRunsIsRefusedAtOnceAndTouchesNothing) {
  Home home;
  ScopedEnv home_env("HOME", home.dir.path().string());
  ScopedEnv engine_home("VINTREL_HOME", std::nullopt);
  seed_canaries(home);
  const stdfs::path documents = home.dir.path() / "Documents";
  {
    // The slot is held for the length of this block. While it is, a second attempt to take it and
    // a whole export must both fail without waiting.
    std::optional<ExportSlot> running = ExportSlot::try_take();
    ASSERT_TRUE(running.has_value());
    EXPECT_FALSE(ExportSlot::try_take().has_value());
    auto refused = export_bundle({});
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), kBusyText);
    // No folder was created, so the refusal came before the export touched the disk.
    EXPECT_FALSE(stdfs::exists(documents));
  }
  // The block's end gave the slot back, so the same call now succeeds.
  auto exported = export_bundle({});
  ASSERT_TRUE(exported.has_value()) << exported.error();
  EXPECT_TRUE(ExportSlot::try_take().has_value()) << "the finished export gave the slot back";
}

TEST(BundleTest, APipeWhereASettingsFileBelongsIsLeftOut) {
  Home home;
  ScopedEnv home_env("HOME", home.dir.path().string());
  ScopedEnv engine_home("VINTREL_HOME", std::nullopt);
  seed_canaries(home);
  for (std::string_view name : {"auth.json", "mcp.json"}) {
    stdfs::remove(home.data() / name);
    // Opening a pipe for reading normally blocks until something opens it for writing, which
    // nothing does here: an export that opened it that way would hang. The regular file is removed
    // first because mkfifo fails on an existing name.
    ASSERT_EQ(::mkfifo((home.data() / name).c_str(), 0600), 0);
  }
  // The two pipes cost only their own entries; the export as a whole must succeed.
  auto exported = export_bundle({});
  ASSERT_TRUE(exported.has_value()) << exported.error();
  auto entries = ai_labels::read_zip_entries(exported->path, {.max_total_bytes = 64u << 20});
  ASSERT_TRUE(entries.has_value());
  for (const ai_labels::ZipEntry& entry : *entries) {
    EXPECT_NE(entry.name, "config/redacted/auth.json");
    EXPECT_NE(entry.name, "config/redacted/mcp.json");
  }
}

TEST(BundleTest, ASparseHomeGivesTheFixedEntriesAndLeavesOutWhatCannotBeRead) {
  TempDir dir;
  ExportInputs inputs;
  inputs.data_dir = dir.path() / "data";
  inputs.db_path = inputs.data_dir / "kelvane.db";
  inputs.output_dir = dir.path() / "out";
  inputs.device_id = "dev";
  inputs.at = vintrel::WallTime{std::chrono::seconds(1738310709)};
  // Two broken files are treated differently. debug.json is copied as it is and goes in with its
  // bad text, while providers.json has to be parsed for redaction and is left out when that fails.
  dir.write("data/debug.json", "{not json");
  // This creates a database without sessions; the connection is a temporary and is closed again
  // before the build reads the file.
  ASSERT_TRUE(session_store::open(inputs.db_path).has_value());
  dir.write("data/providers.json", "{not json either");

  auto built = build(inputs);
  ASSERT_TRUE(built.has_value()) << built.error();
  // The device id "dev" is shorter than eight characters and is used whole.
  EXPECT_EQ(stdfs::path(built->path).filename(), "kelvane-logs-20250131-080509-dev.zip");
  auto entries = ai_labels::read_zip_entries(built->path, {.max_total_bytes = 64u << 20});
  ASSERT_TRUE(entries.has_value());
  std::vector<std::string> names;
  std::map<std::string, std::string> content;
  for (const ai_labels::ZipEntry& entry : *entries) {
    names.push_back(entry.name);
    content[entry.name] = entry.content;
  }
  // No folder or settings file beyond these exists, so the inventories, the database, the two
  // texts and the manifest are what an archive holds even for an almost empty home.
  EXPECT_EQ(names,
            (std::vector<std::string>{"config/debug.json", "inventory/plugins.txt",
                                      "inventory/skills.txt", "inventory/mcps.txt", "kelvane.db",
                                      "about.txt", "README.txt", "manifest.json"}));
  EXPECT_EQ(content["config/debug.json"], "{not json");
  EXPECT_EQ(content["inventory/skills.txt"],
            "# skills\n(missing)\n\n# skills-disabled\n(missing)\n");
  const Json manifest = vintrel::json::parse_or_discarded(content["manifest.json"]);
  // The text was copied, but it could not be parsed, so the manifest gives null for it.
  EXPECT_EQ(manifest["debug"], nullptr);
  EXPECT_EQ(manifest["created_at"], "2025-01-31T08:05:09Z");
  EXPECT_EQ(manifest["sessions"], Json::array());
  EXPECT_NE(content["about.txt"].find("User ID: unknown\n"), std::string::npos);
  // inputs.version is empty, which leaves the gap after the word for version; the time comes from
  // inputs.at.
  EXPECT_TRUE(content["README.txt"].starts_with(
      "Kelvane 日志导出包（版本 ，导出时间 2025-01-31T08:05:09Z）\n"))
      << content["README.txt"];
}

TEST(BundleTest, AFailedBuildLeavesNeitherArchiveNorTemporaryFolder) {
  TempDir dir;
  ExportInputs inputs;
  inputs.data_dir = dir.path() / "data";
  inputs.db_path = dir.path() / "no-such.db";
  inputs.output_dir = dir.path() / "out";
  inputs.device_id = "dev";
  auto built = build(inputs);
  ASSERT_FALSE(built.has_value());
  EXPECT_TRUE(built.error().starts_with("打开会话库失败：")) << built.error();
  // The output folder is created before the database is opened, so it stays after the failure, but
  // nothing may be left inside.
  EXPECT_TRUE(stdfs::is_directory(inputs.output_dir));
  EXPECT_TRUE(files_in(inputs.output_dir).empty());
  // SQLite can create a missing file when it opens a database; a failed export must not leave such
  // an empty one behind.
  EXPECT_FALSE(stdfs::exists(inputs.db_path));
}

// A failed export says why in the interface's language: the page shows the text as it comes.
TEST(BundleTest, AFailedExportSaysWhyInTheInterfaceLanguage) {
  using vintrel::i18n::Locale;
  // The loop changes the locale with set_locale, so this guard keeps the one in force at the start
  // for the tests that follow.
  const kelvane::testing::ScopedLocale restored(vintrel::i18n::current_locale());
  struct Case {
    std::string_view name;
    Locale locale;
    std::string_view busy;
    std::string_view no_folder;  // the export folder lies under a file
    std::string_view no_database;
  };
  const Case cases[] = {
      {"Chinese", Locale::SimplifiedChinese, "正在导出，请稍候", "创建导出目录失败：",
       "打开会话库失败："},
      {"English", Locale::English, "An export is running; please wait",
       "The export folder could not be created: ", "The session database could not be opened: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    vintrel::i18n::set_locale(c.locale);
    TempDir dir;
    dir.write("a-file", "x");
    ExportInputs inputs;
    inputs.data_dir = dir.path() / "data";
    inputs.db_path = dir.path() / "no-such.db";
    // A folder cannot be created below a regular file, which makes this step fail whatever rights
    // the user running the test has.
    inputs.output_dir = dir.path() / "a-file" / "out";
    inputs.device_id = "dev";
    auto built = build(inputs);
    ASSERT_FALSE(built.has_value());
    EXPECT_TRUE(built.error().starts_with(c.no_folder)) << built.error();
    // With a usable folder the same inputs get one step further and fail at the missing database
    // instead.
    inputs.output_dir = dir.path() / "out";
    built = build(inputs);
    ASSERT_FALSE(built.has_value());
    EXPECT_TRUE(built.error().starts_with(c.no_database)) << built.error();
    // The slot is released at the end of each round; held any longer, it could not be taken in the
    // next one.
    const std::optional<ExportSlot> running = ExportSlot::try_take();
    ASSERT_TRUE(running.has_value());
    auto refused = export_bundle({});
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), c.busy);
  }
}

TEST(BundleTest, ALogIsStoredWholeUpToTheLimitAndCutToWholeLinesPastIt) {
  struct Case {
    std::string_view name;
    std::string content;
    std::string expected;
    bool truncated;
  };
  // With a limit of 10, the 11 bytes "ab\ncdef\nghi" keep the tail "b\ncdef\nghi". Its first line
  // is only a remainder, so everything up to the first line feed goes and 8 bytes stay. Without a
  // line feed in the tail that cut would leave nothing, so all 10 bytes are kept.
  const Case cases[] = {
      {"exactly the limit", "0123456789", "0123456789", false},
      {"one byte more, cut after the first line feed", "ab\ncdef\nghi",
       "[truncated: kept last 8 of 11 bytes]\ncdef\nghi", true},
      {"no line feed in the tail keeps all of it", "abcdefghijk",
       "[truncated: kept last 10 of 11 bytes]\nbcdefghijk", true},
  };
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto tail = read_log_tail(dir.write("log.txt", c.content), 10);
    ASSERT_TRUE(tail.has_value());
    // The limit applies to the kept part of the log; the notice in front comes on top, so the
    // result can be longer than 10 bytes.
    EXPECT_EQ(tail->bytes, c.expected);
    EXPECT_EQ(tail->source_bytes, c.content.size());
    EXPECT_EQ(tail->truncated, c.truncated);
  }
  EXPECT_FALSE(read_log_tail(dir.path() / "missing.log", 10).has_value());
}

TEST(BundleTest, AListingNamesEveryFileOnceAndMarksMissingFolders) {
  TempDir dir;
  dir.write("a/z.txt", "zz");
  dir.write("a/sub/b.txt", "b");
  stdfs::create_directories(dir.path() / "empty");
  // The link leads back to the folder that contains it. A walk that followed it would list the
  // same files again at ever deeper paths.
  stdfs::create_directory_symlink(dir.path() / "a", dir.path() / "a" / "sub" / "loop");
  const std::string text = write_dir_inventory(
      {{"a", dir.path() / "a"}, {"gone", dir.path() / "gone"}, {"empty", dir.path() / "empty"}});
  // An existing folder without files shows its heading alone, which sets it apart from a missing
  // one. Paths are relative to the listed folder and sorted, so the text does not depend on the
  // order the file system gives.
  EXPECT_EQ(text, "# a\nsub/b.txt\t1\nz.txt\t2\n\n# gone\n(missing)\n\n# empty\n");
}

TEST(BundleTest, TheTimeStampHasWholeSecondsInUtc) {
  // The 900 milliseconds are cut off, not rounded: rounding would give second 10 instead of 09.
  const vintrel::WallTime at{std::chrono::seconds(1738310709) + std::chrono::milliseconds(900)};
  EXPECT_EQ(rfc3339_seconds(at), "2025-01-31T08:05:09Z");
}

}  // namespace
}  // namespace kelvane::diagnostics
