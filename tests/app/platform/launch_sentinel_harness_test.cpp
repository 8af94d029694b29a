// The launch sentinel across real launches of the application (the JSON-lines harness on the
// headless platform) in one HOME: a launch killed with SIGKILL is reported by the next start as an
// unclean shutdown, a launch that exits cleanly removes its sentinel and is not, and each launch
// records its "open" event and the front end's reports in the application database.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/sqlite/sqlite.h"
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
using Rows = std::vector<std::string>;

class LaunchSentinelHarnessTest : public ::testing::Test {
 protected:
  LaunchSentinelHarnessTest() { env_ = kelvane::testing::quiet_harness_environment(dir_, home_); }

  // A launch whose loop runs: the start-up, its sentinel check included, is over.
  std::unique_ptr<Harness> launch() {
    auto harness =
        std::make_unique<Harness>(std::vector<std::string>{kIpcHarness}, env_, dir_.path());
    const auto ready = harness->next();
    EXPECT_TRUE(ready && ready->contains("ready"));
    return harness;
  }

  std::string sentinel() const {
    return stdfs::exists(data_ / "launch.sentinel")
               ? kelvane::testing::read_file(data_ / "launch.sentinel")
               : std::string("(none)");
  }

  // The queued events as "event key payload", in the order they were written.
  Rows events() const {
    auto db =
        kelvane::sqlite::Connection::open(data_ / "kelvane.db", kelvane::sqlite::kOpenReadOnly);
    EXPECT_TRUE(db) << db.error().message;
    if (!db) return {};
    auto rows = db->prepare("SELECT event_id || ' ' || dedup_key || ' ' || payload_json FROM "
                            "app_telemetry WHERE event_id <> 'open' ORDER BY rowid");
    EXPECT_TRUE(rows) << rows.error().message;
    Rows out;
    while (*rows->step()) out.push_back(*rows->text_at(0));
    return out;
  }

  Rows opened_launches() const {
    auto db =
        kelvane::sqlite::Connection::open(data_ / "kelvane.db", kelvane::sqlite::kOpenReadOnly);
    EXPECT_TRUE(db);
    if (!db) return {};
    auto rows = db->prepare("SELECT dedup_key FROM app_telemetry WHERE event_id = 'open' "
                            "ORDER BY rowid");
    Rows out;
    while (*rows->step()) out.push_back(*rows->text_at(0));
    return out;
  }

  TempDir dir_;
  const stdfs::path home_ = dir_.path() / "home";
  const stdfs::path data_ = home_ / ".config" / "kelvane";
  std::vector<std::string> env_;
};

TEST_F(LaunchSentinelHarnessTest, AKilledLaunchIsFoundByTheNextAndACleanExitLeavesNothing) {
  // The first launch holds its id in the sentinel while it runs, and dies without its exit.
  auto first = launch();
  const std::string killed = sentinel();
  ASSERT_EQ(killed.size(), 36u) << killed;
  first->kill();
  EXPECT_EQ(first->wait(), -1);
  EXPECT_EQ(sentinel(), killed);

  // The next launch reports it, takes the sentinel over, and takes a report of the front end.
  auto second = launch();
  const std::string clean = sentinel();
  ASSERT_EQ(clean.size(), 36u);
  EXPECT_NE(clean, killed);
  second->send(Json{
      {"id", 1},
      {"cmd", "telemetry_record_event"},
      {"args", {{"eventId", "chat_add_attach"}, {"payload", {{"kind", "image"}, {"count", 2}}}}}});
  const auto answered = second->next();
  ASSERT_TRUE(answered);
  EXPECT_EQ((*answered)["ok"], true) << *answered;
  stdfs::create_directories(dir_.path() / "project");
  second->send(Json{{"id", 2},
                    {"cmd", "workspace_open"},
                    {"args", {{"path", (dir_.path() / "project").string()}}}});
  for (auto line = second->next();; line = second->next()) {
    ASSERT_TRUE(line);
    if (line->value("id", 0) != 2) continue;  // an event
    EXPECT_EQ((*line)["ok"], true) << *line;
    break;
  }
  second->close_input();
  EXPECT_EQ(second->wait(), 0);
  EXPECT_EQ(sentinel(), "(none)") << "a clean exit removes it";

  // A launch after a clean exit finds nothing to report.
  auto third = launch();
  const std::string last = sentinel();
  third->close_input();
  EXPECT_EQ(third->wait(), 0);

  EXPECT_EQ(opened_launches(), (Rows{killed, clean, last}));
  const Rows rows = events();
  ASSERT_EQ(rows.size(), 3u) << ::testing::PrintToString(rows);
  EXPECT_EQ(rows[0], "unclean_shutdown unclean:" + killed +
                         " {\"had_inflight\":false,\"last_launch_id\":\"" + killed + "\"}");
  // The report is recorded after its answer, the project's opening before.
  const auto report = std::find_if(rows.begin(), rows.end(), [](const std::string& row) {
    return row.starts_with("chat_add_attach chat_add_attach:");
  });
  ASSERT_NE(report, rows.end()) << ::testing::PrintToString(rows);
  EXPECT_TRUE(report->ends_with(" {\"count\":2,\"kind\":\"image\"}")) << *report;
  const auto opened = std::find_if(rows.begin(), rows.end(), [](const std::string& row) {
    return row.starts_with("project_open project_open:");
  });
  ASSERT_NE(opened, rows.end()) << ::testing::PrintToString(rows);
  EXPECT_TRUE(opened->ends_with(
      ",\"folder_count\":1,\"git_repo_count\":0,\"is_multi_folder\":false,\"is_new\":true}"))
      << *opened;
}

}  // namespace
